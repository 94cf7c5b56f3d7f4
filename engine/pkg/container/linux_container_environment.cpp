/*
 * Answers a Linux container's path queries: host paths pass through as cleaned absolute paths,
 * search paths join with colons, and the runner context gives fixed Linux locations with the
 * architecture from RunnerArch.
 */
#include "engine/pkg/container/linux_container_environment.h"

#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/filecollector/paths.h"
#include "support/log/log.h"

namespace vellicor::container {

std::string LinuxContainerEnvironmentExtensions::ToContainerPath(const std::string& path) const {
  auto abs = filecollector::AbsPath(path);
  if (!abs) {
    support::log::Std().Errorf("%v", abs.error());
    return "";
  }
  return *abs;
}

std::string JoinPathList(const std::vector<std::string>& paths, char sep) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The separator goes before every entry but the first, so {"a","","b"} gives "a::b" and an
    // empty list gives an empty string.
    if (i) out += sep;
    out += paths[i];
  }
  return out;
}

std::string LinuxContainerEnvironmentExtensions::JoinPathVariable(const std::vector<std::string>& paths) const {
  return JoinPathList(paths, ':');
}

support::Value::Object LinuxContainerEnvironmentExtensions::GetRunnerContext(const support::Context& ctx) const {
  return support::Value::Object{
      {"os", "Linux"}, {"arch", RunnerArch(ctx)}, {"temp", "/tmp"}, {"tool_cache", "/opt/hostedtoolcache"}};
}

}  // namespace vellicor::container
