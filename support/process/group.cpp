#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <thread>
#include <utility>

#include "support/process/proc_stat.h"
#include "support/process/process.h"

namespace vellicor::support::process {

using detail::ProcInfo;

GroupLeftovers::GroupLeftovers(GroupLeftovers&& o) noexcept
    : group_(std::exchange(o.group_, 0)), members_(std::exchange(o.members_, {})) {}

GroupLeftovers& GroupLeftovers::operator=(GroupLeftovers&& o) noexcept {
  if (this != &o) {
    for (const member& m : members_) ::close(m.pidfd);
    group_ = std::exchange(o.group_, 0);
    members_ = std::exchange(o.members_, {});
  }
  return *this;
}

GroupLeftovers::~GroupLeftovers() {
  for (const member& m : members_) ::close(m.pidfd);
}

bool GroupLeftovers::Ended() const {
  return std::all_of(members_.begin(), members_.end(), [](const member& m) {
    pollfd p{m.pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;  // readable once the process has exited
  });
}

bool GroupLeftovers::holds(int pid) const {
  return std::any_of(members_.begin(), members_.end(), [pid](const member& m) { return m.pid == pid; });
}

void GroupLeftovers::add(int pid, unsigned long long start) {
  ProcInfo now;
  int fd = detail::OpenPidfd(pid, start, &now);
  if (fd < 0) return;
  if (now.pgrp != group_ || now.zombie) {
    ::close(fd);
    return;
  }
  members_.push_back({fd, pid, start});
}

namespace {

// Whether the member, alive, is in the group now: then the group's id is
// still the one it had when the member was taken.
bool livesIn(int group, int pid, unsigned long long start) {
  auto now = detail::ReadStat(pid);
  return now && now->start == start && now->pgrp == group && !now->zombie;
}

bool signal(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// The live processes below this process when it is a subreaper: only what
// descends from it can be in a group of its child once the child has
// ended, since its orphans come to this process and a process joins a
// group only from its own session, of its own accord or by its parent.
// Elsewhere every process is looked at. `reaped` is a child known to have
// ended and not to be wanted.
std::vector<ProcInfo> candidates(int reaped) {
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper) {
    if (auto below = detail::ListDescendants(reaped)) return std::move(*below);
  }
  return detail::ListProcesses();
}

}  // namespace

const GroupLeftovers::member* GroupLeftovers::proof() const {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [this](const member& m) { return livesIn(group_, m.pid, m.start); });
  return it == members_.end() ? nullptr : &*it;
}

int GroupLeftovers::Kill() {
  if (!proof()) return 0;
  // Stopped, the members held start nothing more, and stay to prove the
  // group while the others are killed. The kernel may end them meanwhile
  // (a group left without a parent in its session gets SIGHUP and SIGCONT
  // once one of its members is stopped), and one that survives that is
  // stopped again at each round.
  std::vector<bool> signalledHeld(members_.size(), false);  // stopped or killed here
  auto stopHeld = [&] {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const member& m = members_[i];
      if (livesIn(group_, m.pid, m.start) && signal(m.pidfd, SIGSTOP)) signalledHeld[i] = true;
    }
  };
  stopHeld();
  int signalled = 0;
  std::set<std::pair<int, unsigned long long>> seen;  // pid and start time of those killed
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < giveUp) {
    const member* before = proof();
    if (!before) break;
    const member anchor = *before;
    std::vector<ProcInfo> found;
    for (const ProcInfo& p : candidates(group_)) {
      if (p.pgrp == group_ && p.pid != group_ && !p.zombie && !holds(p.pid)) found.push_back(p);
    }
    // Alive in the group before and after the look, the member kept the
    // group's id the child's all along: who was in the group then was the
    // child's.
    if (found.empty() || !livesIn(group_, anchor.pid, anchor.start)) break;
    bool fresh = false;
    for (const ProcInfo& p : found) {
      ProcInfo now;
      int fd = detail::OpenPidfd(p.pid, p.start, &now);
      if (fd < 0) continue;
      if (now.pgrp == group_ && !now.zombie && signal(fd, SIGKILL)) {
        if (seen.emplace(p.pid, p.start).second) {
          ++signalled;
          fresh = true;
        }
      }
      ::close(fd);
    }
    stopHeld();
    // The killed take a moment to end; the next look finds those they
    // started before.
    if (!fresh) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const member& m = members_[i];
    // One that has left the group (a new session of its own) is no longer
    // what the child left in it: others see to it, with its descendants.
    if (livesIn(group_, m.pid, m.start) && signal(m.pidfd, SIGKILL)) signalledHeld[i] = true;
  }
  return signalled + static_cast<int>(std::count(signalledHeld.begin(), signalledHeld.end(), true));
}

GroupLeftovers takeGroupLeftovers(int group) {
  GroupLeftovers left;
  left.group_ = group;
  for (const ProcInfo& p : candidates(group)) {
    if (left.members_.size() >= GroupLeftovers::kHeld) break;
    if (p.pgrp == group && p.pid != group && !p.zombie) left.add(p.pid, p.start);
  }
  return left;
}

}  // namespace vellicor::support::process
