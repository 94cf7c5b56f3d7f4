// Building images: packing a directory into the tar stream of an image
// build, honouring its .dockerignore file, and the executor that builds.
// The functions may be called from any thread; a matcher, once made, may be
// read by several threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/common/executor.h"
#include "support/context/context.h"
#include "support/docker/client.h"
#include "support/errors/errors.h"

namespace vellicor::container {

// The uncompressed tar of contextDir without what .dockerignore excludes;
// .dockerignore and the Dockerfile (a path relative to contextDir) are
// always sent. Paths that lead out of contextDir are never packed.
support::Result<std::unique_ptr<support::docker::ReadCloser>> createBuildContext(const support::Context& ctx,
                                                                                 const std::string& contextDir,
                                                                                 const std::string& relDockerfile);

// The patterns of a .dockerignore text: comments and blank lines dropped,
// each pattern cleaned, leading "/" removed, "!" kept in front.
std::vector<std::string> ReadDockerignore(const std::string& text);

// .dockerignore matching: the last pattern that matches a path or one of
// its parent directories decides; "!" patterns re-include. "*" and "?" stay
// inside one path element, "**" spans any number of them.
class DockerignoreMatcher {
 public:
  static support::Result<DockerignoreMatcher> New(const std::vector<std::string>& patterns);
  ~DockerignoreMatcher();
  DockerignoreMatcher(DockerignoreMatcher&&) noexcept;
  DockerignoreMatcher& operator=(DockerignoreMatcher&&) noexcept;

  // Whether the "/"-separated relative path is excluded.
  bool MatchesOrParentMatches(const std::string& path) const;
  bool HasExclusions() const;
  // The patterns after "!" (cleaned), for deciding whether an excluded
  // directory must still be walked.
  std::vector<std::string> ExclusionPatterns() const;

 private:
  struct Impl;
  DockerignoreMatcher();
  std::unique_ptr<Impl> impl_;
};

// What an image build needs.
struct NewDockerBuildExecutorInput {
  std::string ContextDir{};  // the build context directory
  std::string Dockerfile{};  // relative to ContextDir
  // A ready tar stream of the context, owned by the caller and left open;
  // null: ContextDir is packed.
  std::shared_ptr<support::Reader> BuildContext{};
  std::string ImageTag{};
  std::string Platform{};  // "os/arch", empty for the engine's default
  // Labels given to the built image.
  std::map<std::string, std::string> Labels{};
};

// Builds the image (nothing in dry-run mode); the engine's progress goes
// to the log, and an error the build reports fails the executor.
common::Executor NewDockerBuildExecutor(NewDockerBuildExecutorInput input);

}  // namespace vellicor::container
