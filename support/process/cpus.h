// How many processors this process may keep busy at once: the ones its
// affinity mask lets it run on, fewer where a CPU quota of its control
// group allows less time than that (cpu.max of the unified hierarchy, or
// cpu.cfs_quota_us over cpu.cfs_period_us where a version 1 hierarchy holds
// the cpu controller; here or in a group above).
// May be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellicor::support::process {

// At least 1.
int UsableCPUs();

namespace detail {
// The processors a cpu.max text ("max 100000", "150000 100000") allows,
// rounded up; none when it sets no quota or cannot be read.
std::optional<int> CPUsOfQuota(std::string_view cpuMax);

// The processors the smallest quota of the version 1 cpu controller allows
// on the way from this process's group up to the hierarchy's root, rounded
// up; none without a quota, or when the mount table (/proc/self/mountinfo)
// names no such hierarchy or the group list (/proc/self/cgroup) no group
// of it.
std::optional<int> CPUsOfV1Quota(std::string_view mountinfo, std::string_view cgroups);
}  // namespace detail

}  // namespace vellicor::support::process
