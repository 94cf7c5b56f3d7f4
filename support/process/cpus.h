// How many processors this process may keep busy at once: the ones its
// affinity mask lets it run on, fewer where a CPU quota of its control
// group (cpu.max of the unified hierarchy, here or in a group above)
// allows less time than that.
// May be called from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace vellicor::support::process {

// At least 1.
int UsableCPUs();

namespace detail {
// The processors a cpu.max text ("max 100000", "150000 100000") allows,
// rounded up; none when it sets no quota or cannot be read.
std::optional<int> CPUsOfQuota(std::string_view cpuMax);
}  // namespace detail

}  // namespace vellicor::support::process
