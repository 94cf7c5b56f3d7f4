// What the end-to-end tests of host jobs share: where the runner makes
// control groups for its jobs here, the ways it tracks their processes,
// and the jobs' private directories. Plain functions: any thread may call
// them.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process/cgroup.h"

namespace e2etest {

// The unified control group hierarchy where the runner looks for one, when
// the runner makes control groups for its host jobs there: it may write it.
inline std::optional<std::string> HostCgroupRoot() {
  if (::geteuid() != 0) return std::nullopt;
  auto root = vellicor::support::process::UnifiedHierarchy();
  if (!root || ::access(root->c_str(), W_OK) != 0) return std::nullopt;
  return root;
}

// How the runner finds what a host job started: its control group, or the
// sweep of process groups and marked processes (the tests' switch turns
// the groups off).
struct HostMode {
  std::string name;
  std::vector<std::string> env;
  bool cgroup;
};

inline std::vector<HostMode> HostModesHere() {
  std::vector<HostMode> modes;
  if (HostCgroupRoot()) modes.push_back({"control group", {}, true});
  modes.push_back({"sweep", {"VELLICOR_TESTING_CGROUPS=off"}, false});
  return modes;
}

// The jobs' private directories below the action cache directory.
inline std::vector<std::filesystem::path> JobDirs(const std::filesystem::path& cache) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace e2etest
