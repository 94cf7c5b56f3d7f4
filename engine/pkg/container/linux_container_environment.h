// The answers of a Linux container to the path and context queries of an
// execution environment.
// The queries only read: any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "support/context/context.h"
#include "support/value/value.h"

namespace vellicor::container {

// No state: usable as a bare value, and the queries that a Docker container
// handle forwards to.
struct LinuxContainerEnvironmentExtensions {
  // The cleaned absolute path: a container sees host paths under their own
  // names. Empty (with an error on the process log) when the current
  // directory cannot be read for a relative path.
  std::string ToContainerPath(const std::string& path) const;
  std::string GetOxaPath() const { return "/var/run/oxa"; }
  std::string GetPathVariableName() const { return "PATH"; }
  std::string DefaultPathVariable() const { return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"; }
  // The paths joined by ":", empty entries kept.
  std::string JoinPathVariable(const std::vector<std::string>& paths) const;
  bool IsEnvironmentCaseInsensitive() const { return false; }
  // "os" Linux, "arch" the Docker host's (RunnerArch), "temp" /tmp,
  // "tool_cache" /opt/hostedtoolcache.
  support::Value::Object GetRunnerContext(const support::Context& ctx) const;
};

// Joins search-path entries with the separator, keeping empty ones.
std::string JoinPathList(const std::vector<std::string>& paths, char sep);

}  // namespace vellicor::container
