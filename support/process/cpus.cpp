#include "support/process/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/io/io.h"
#include "support/process/cgroup.h"

namespace vellicor::support::process {

namespace detail {

std::optional<int> CPUsOfQuota(std::string_view cpuMax) {
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota = cpuMax.substr(0, space);
  std::string_view period = cpuMax.substr(space + 1);
  while (!period.empty() && (period.back() == '\n' || period.back() == ' ')) period.remove_suffix(1);
  if (quota == "max") return std::nullopt;
  unsigned long long q = 0, p = 0;
  auto [qe, qerr] = std::from_chars(quota.data(), quota.data() + quota.size(), q);
  auto [pe, perr] = std::from_chars(period.data(), period.data() + period.size(), p);
  if (qerr != std::errc() || perr != std::errc() || qe != quota.data() + quota.size() ||
      pe != period.data() + period.size() || p == 0 || q == 0)
    return std::nullopt;
  const unsigned long long n = (q + p - 1) / p;
  return static_cast<int>(std::min<unsigned long long>(n, 1u << 20));
}

}  // namespace detail

namespace {

// The processors of the affinity mask; none when the system does not say.
std::optional<int> affinityCPUs() {
  // A mask as large as the kernel's: machines with more than 1,024
  // processors need more than cpu_set_t holds.
  for (std::size_t n = 1024; n <= (1u << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? std::optional<int>(count) : std::nullopt;
    }
    CPU_FREE(set);
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// The smallest quota on the way from this process's group to the
// hierarchy's root.
std::optional<int> quotaCPUs() {
  auto root = UnifiedHierarchy();
  auto own = OwnCgroup();
  if (!root || !own) return std::nullopt;
  std::optional<int> least;
  std::string group = *own;
  while (true) {
    if (group != "/") {
      if (auto text = ReadFile(*root + group + "/cpu.max")) {
        if (auto n = detail::CPUsOfQuota(*text); n && (!least || *n < *least)) least = n;
      }
    }
    const std::size_t slash = group.rfind('/');
    if (slash == std::string::npos || group == "/") break;
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
  return least;
}

}  // namespace

int UsableCPUs() {
  int n = 0;
  if (auto a = affinityCPUs()) {
    n = *a;
  } else {
    n = static_cast<int>(std::thread::hardware_concurrency());
  }
  if (auto q = quotaCPUs()) n = std::min(n, *q);
  return std::max(1, n);
}

}  // namespace vellicor::support::process
