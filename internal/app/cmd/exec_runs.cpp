#include "internal/app/cmd/exec_runs.h"

#include <filesystem>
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

void removeLeftoversOfDeadRuns(const support::Context& ctx, const std::string& cacheDir) {
  container::RemoveLeftoversOfDeadRuns(ctx, runsDir(cacheDir), "");
  runner::RemoveDeadWorkflowDirs(ctx, cacheDir);
}

}  // namespace vellicor::cmd
