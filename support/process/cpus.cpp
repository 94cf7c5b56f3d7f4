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

namespace {

// The processors a quota of q microseconds in each period of p allows,
// rounded up; none for a quota of nothing.
std::optional<int> cpusOf(unsigned long long q, unsigned long long p) {
  if (p == 0 || q == 0) return std::nullopt;
  return static_cast<int>(std::min<unsigned long long>((q + p - 1) / p, 1u << 20));
}

std::optional<unsigned long long> wholeNumber(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  unsigned long long n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<int> CPUsOfQuota(std::string_view cpuMax) {
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto q = wholeNumber(cpuMax.substr(0, space));
  auto p = wholeNumber(cpuMax.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return cpusOf(*q, *p);
}

namespace {

// The fields of a line split at blanks.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return out;
}

// Whether a comma-separated list holds the word.
bool listHolds(std::string_view list, std::string_view word) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == word) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// A mount table's path with its escapes (\040 for a blank) undone.
std::string unescapeMountPath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
        text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Each line of a text in turn.
template <typename F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::optional<int> CPUsOfV1Quota(std::string_view mountinfo, std::string_view cgroups) {
  // The hierarchy's mount: "id parent dev root mount-point options ... -
  // cgroup source super-options", the controller among the super-options.
  std::optional<std::string> mountRoot, mountPoint;
  eachLine(mountinfo, [&](std::string_view line) {
    if (mountPoint) return;
    const auto f = fields(line);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 3 >= f.size() || f[dash + 1] != "cgroup" || !listHolds(f[dash + 3], "cpu")) return;
    mountRoot = unescapeMountPath(f[3]);
    mountPoint = unescapeMountPath(f[4]);
  });
  if (!mountPoint) return std::nullopt;
  // The group: "id:controllers:path".
  std::optional<std::string> group;
  eachLine(cgroups, [&](std::string_view line) {
    if (group) return;
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) return;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return;
    if (listHolds(line.substr(first + 1, second - first - 1), "cpu")) group = std::string(line.substr(second + 1));
  });
  if (!group || !group->starts_with('/')) return std::nullopt;
  // A mount of a group below the root (a container's view) shows that
  // group's tree: the path is then taken below it.
  std::string below = *group;
  if (*mountRoot != "/") {
    if (below == *mountRoot) {
      below = "/";
    } else if (below.starts_with(*mountRoot + "/")) {
      below = below.substr(mountRoot->size());
    }
  }
  std::optional<int> least;
  while (true) {
    const std::string dir = *mountPoint + (below == "/" ? "" : below);
    auto quota = ReadFile(dir + "/cpu.cfs_quota_us");
    auto period = ReadFile(dir + "/cpu.cfs_period_us");
    // No quota reads -1, which is no whole number.
    if (quota && period) {
      auto q = wholeNumber(*quota);
      auto p = wholeNumber(*period);
      if (auto n = q && p ? cpusOf(*q, *p) : std::nullopt; n && (!least || *n < *least)) least = n;
    }
    if (below == "/") break;
    const std::size_t slash = below.rfind('/');
    below = slash == 0 ? "/" : below.substr(0, slash);
  }
  return least;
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
  auto mountinfo = ReadFile("/proc/self/mountinfo");
  auto cgroups = ReadFile("/proc/self/cgroup");
  if (mountinfo && cgroups) {
    if (auto q = detail::CPUsOfV1Quota(*mountinfo, *cgroups)) n = std::min(n, *q);
  }
  return std::max(1, n);
}

}  // namespace vellicor::support::process
