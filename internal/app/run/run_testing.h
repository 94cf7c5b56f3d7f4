// Test access to a Runner's state.
// For tests only; the same threads rules as Runner.
#pragma once

#include <map>
#include <string>

#include "internal/app/run/runner.h"
#include "internal/pkg/report/reporter.h"

namespace vellicor::run {

struct RunnerTesting {
  // Scales the waits between the final report's attempts and the bound of
  // each call to the instance for every Runner of the process (0 or less:
  // the reporter's own); set before tasks run.
  static void ScaleReportWaits(double scale) { Runner::reportWaitScale.store(scale); }
  // The reporter's settings of a task under the jobs context.
  static report::Options ReportOptions(const Runner& r, const support::Context& jobs) { return r.reportOptions(jobs); }
  static void MarkRunning(Runner& r, int64_t id) {
    std::lock_guard lock(r.runningMu);
    r.runningTasks.insert(id);
  }
  static const std::map<std::string, std::string>& Envs(const Runner& r) { return r.envs; }
  static std::string DefaultActionsURL(const Runner& r, const ::runner::v1::Task& task) {
    return r.getDefaultActionsURL(task);
  }
};

}  // namespace vellicor::run
