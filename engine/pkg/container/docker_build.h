// Packing a directory into the tar stream of an image build, honouring
// its .dockerignore file.
// The functions may be called from any thread; a matcher, once made, may be
// read by several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

}  // namespace vellicor::container
