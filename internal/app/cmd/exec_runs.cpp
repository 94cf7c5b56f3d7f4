#include "internal/app/cmd/exec_runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "engine/pkg/runner/action_cache_dir.h"

namespace vellicor::cmd {

namespace {

std::string runsDir(const std::string& cacheDir) { return (std::filesystem::path(cacheDir) / kExecRunsDir).string(); }

}  // namespace

support::Result<execRun> execRun::Claim(const std::string& cacheDir) {
  auto lock = container::RunLock::Claim(runsDir(cacheDir), "");
  if (!lock) return support::Fail(lock.error());
  return execRun(std::move(*lock));
}

namespace {

// The number that a folder's name is, or none.
std::optional<std::uint64_t> runNumber(const std::string& name) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (name.empty() || ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  return n;
}

}  // namespace

support::Result<artifactRun> artifactRun::Next(const std::string& artifactDir, bool reserve) {
  artifactRun run;
  auto root = support::safefs::OpenRoot(artifactDir);
  if (!root) {
    if (!support::Is(root.error(), support::NotExist)) return support::Fail(root.error());
    run.number_ = std::to_string(1);  // (assigning a literal trips a false -Wrestrict of g++ 12)
    return run;
  }
  auto names = support::safefs::Names(*root);
  if (!names) return support::Fail(names.error());
  std::uint64_t next = 1;
  for (const std::string& name : *names) {
    auto n = runNumber(name);
    if (!n) continue;
    if (*n == std::numeric_limits<std::uint64_t>::max())
      return support::Fail(support::Error::New(root->Shown(name) + ": no run number is left past it"));
    next = std::max(next, *n + 1);
  }
  for (int attempt = 0; reserve && attempt < 100; ++attempt, ++next) {
    if (::mkdirat(root->fd(), std::to_string(next).c_str(), 0777) == 0) {
      run.reserved_ = true;
      break;
    }
    if (errno != EEXIST) return support::Fail(support::PathError("mkdir", root->Shown(std::to_string(next)), errno));
  }
  if (reserve && !run.reserved_)
    return support::Fail(support::Error::New(root->Shown(std::to_string(next)) + ": no free run number"));
  run.number_ = std::to_string(next);
  run.root_ = std::move(*root);
  return run;
}

artifactRun::artifactRun(artifactRun&& o) noexcept
    : root_(std::move(o.root_)), number_(std::move(o.number_)), reserved_(std::exchange(o.reserved_, false)) {}

artifactRun::~artifactRun() {
  if (reserved_) (void)::unlinkat(root_.fd(), number_.c_str(), AT_REMOVEDIR);  // one that holds anything stays
}

void removeLeftoversOfDeadRuns(const support::Context& ctx, const std::string& cacheDir) {
  container::RemoveLeftoversOfDeadRuns(ctx, runsDir(cacheDir), "");
  runner::RemoveDeadWorkflowDirs(ctx, cacheDir);
}

}  // namespace vellicor::cmd
