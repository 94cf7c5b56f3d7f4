// Test access to a Runner's state.
// For tests only; the same threads rules as Runner.
#pragma once

#include <map>
#include <string>

#include "internal/app/run/runner.h"

namespace vellicor::run {

struct RunnerTesting {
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
