#include "support/process/orphans.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "support/io/io.h"
#include "support/process/children.h"
#include "support/process/proc_stat.h"

namespace vellicor::support::process {

namespace {

using detail::ListProcesses;
using detail::ProcInfo;

// The descendants of this process, parents before their children.
std::vector<ProcInfo> descendants(const std::vector<ProcInfo>& all) {
  std::unordered_multimap<int, const ProcInfo*> byParent;
  for (const ProcInfo& p : all) byParent.emplace(p.ppid, &p);
  std::vector<ProcInfo> out;
  std::vector<int> queue{static_cast<int>(::getpid())};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto [b, e] = byParent.equal_range(queue[i]);
    for (auto it = b; it != e; ++it) {
      out.push_back(*it->second);
      queue.push_back(it->second->pid);
    }
  }
  return out;
}

bool hasEntry(int pid, std::string_view entry) {
  auto env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return false;
  std::string_view rest = *env;
  while (!rest.empty()) {
    std::size_t nul = rest.find('\0');
    if (rest.substr(0, nul) == entry) return true;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return false;
}

void reapOrphans(const std::vector<ProcInfo>& all) {
  const int self = static_cast<int>(::getpid());
  std::lock_guard lock(detail::ChildrenMu());
  for (const ProcInfo& p : all) {
    if (!p.zombie || p.ppid != self || detail::IsOwnChild(p.pid)) continue;
    int status = 0;
    (void)::waitpid(p.pid, &status, WNOHANG);  // an orphan's status tells no one anything
  }
}

// A process signalled once, known by a descriptor that stays with it even
// when its pid is taken by another process later.
struct Signalled {
  int pidfd = -1;
  bool ended() const {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
};

}  // namespace

Error BecomeSubreaper() {
  static const Error result = [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
      return Error::New("become the reaper of orphans: " + ErrnoText(errno));
    return Error();
  }();
  return result;
}

// Only this process's own children are read, not the machine's processes:
// the cost of ending a job does not grow with what else runs here.
void ReapOrphans() {
  auto children = detail::ListChildren();
  if (!children) {
    reapOrphans(ListProcesses());
    return;
  }
  std::lock_guard lock(detail::ChildrenMu());
  for (int pid : *children) {
    if (detail::IsOwnChild(pid)) continue;
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);  // one still running is left; an orphan's status tells no one anything
  }
}

MarkedEnded EndMarkedDescendants(const std::string& entry, std::chrono::milliseconds grace) {
  using clock = std::chrono::steady_clock;
  const auto killFrom = clock::now() + grace;
  // A process that cannot die (stuck in the kernel) must not hold the job.
  const auto giveUp = killFrom + std::chrono::seconds(5);
  std::vector<int> ended;
  std::map<int, Signalled> signalled;
  std::unordered_set<int> owned;
  while (true) {
    const bool kill = clock::now() >= killFrom;
    std::vector<ProcInfo> all = ListProcesses();
    bool left = false;
    // A child of one of the job's processes is the job's too, also when it
    // dropped the entry; one signalled stays the job's after its parent
    // ended and it passed to this process.
    owned.clear();
    for (const ProcInfo& p : descendants(all)) {
      auto it = signalled.find(p.pid);
      const bool known = it != signalled.end() && !it->second.ended();
      if (p.zombie || !(known || owned.contains(p.ppid) || hasEntry(p.pid, entry))) continue;
      owned.insert(p.pid);
      left = true;
      if (known) {
        // The descriptor still names the process signalled before.
        if (kill) (void)::syscall(SYS_pidfd_send_signal, it->second.pidfd, SIGKILL, nullptr, 0);
        continue;
      }
      // The signal cannot reach a process that took the pid meanwhile.
      int fd = detail::OpenPidfd(p.pid, p.start);
      if (fd < 0) continue;
      if (::syscall(SYS_pidfd_send_signal, fd, kill ? SIGKILL : SIGTERM, nullptr, 0) != 0) {
        ::close(fd);
        continue;
      }
      if (it == signalled.end()) {
        ended.push_back(p.pid);
      } else {
        ::close(it->second.pidfd);  // an ended process whose pid another one took
      }
      signalled[p.pid] = Signalled{fd};
    }
    reapOrphans(all);
    if (!left || clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& [pid, s] : signalled) ::close(s.pidfd);
  ReapOrphans();
  MarkedEnded out;
  for (int pid : ended) (owned.contains(pid) ? out.Living : out.Ended).push_back(pid);
  return out;
}

}  // namespace vellicor::support::process
