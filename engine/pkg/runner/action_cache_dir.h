// Where remote actions and called workflows are cloned, also for callers
// that have settings but no job. Any thread may call these.
#pragma once

#include <string>

#include "support/context/context.h"

namespace vellicor::runner {

struct Config;

// The action cache directory of runs with these settings (none: the
// default one), as RunContext::ActionCacheDir gives it.
std::string ActionCacheDirOf(const Config* config);

// Removes the directories below the action cache directory `dir` that job
// containers shared with a runner that died (a live runner holds a lock
// on each of its own), with their nodev mounts.
void RemoveDeadWorkflowDirs(const support::Context& ctx, const std::string& dir);

}  // namespace vellicor::runner
