// Where remote actions and called workflows are cloned, also for callers
// that have settings but no job. Any thread may call it.
#pragma once

#include <string>

namespace vellicor::runner {

struct Config;

// The action cache directory of runs with these settings (none: the
// default one), as RunContext::ActionCacheDir gives it.
std::string ActionCacheDirOf(const Config* config);

}  // namespace vellicor::runner
