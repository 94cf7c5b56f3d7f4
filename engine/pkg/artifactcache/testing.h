// Test hooks of the step cache server; only tests and test programs use
// them.
//
// Threads: set hooks before the server starts.
#pragma once

#include <cstdint>
#include <functional>

namespace vellicor::artifactcache::testing {

// Called during every commit once the chunks were found to join, before
// the archive is synced and renamed, with its length; empty removes the
// hook.
void SetCommitHook(std::function<void(std::uint64_t id, std::int64_t written)> hook);

// Called before each sync of an archive while its chunks arrive; a non-zero
// errno value is that sync's failure. Empty removes the hook.
void SetEarlySyncHook(std::function<int(std::uint64_t id)> hook);

}  // namespace vellicor::artifactcache::testing
