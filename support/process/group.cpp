#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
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

}  // namespace

int GroupLeftovers::Kill() {
  auto anchor = std::find_if(members_.begin(), members_.end(),
                             [this](const member& m) { return livesIn(group_, m.pid, m.start); });
  if (anchor != members_.end()) {
    const member proof = *anchor;
    const std::size_t held = members_.size();
    for (const ProcInfo& p : detail::ListProcesses()) {
      if (members_.size() >= kMaxMembers) break;
      if (p.pgrp == group_ && p.pid != group_ && !p.zombie && !holds(p.pid)) add(p.pid, p.start);
    }
    // A member seen alive in the group before and after the look kept the
    // group's id the job's all along: who was in the group then was the
    // job's. Otherwise the newcomers prove nothing and are let go.
    if (!livesIn(group_, proof.pid, proof.start)) {
      for (std::size_t i = held; i < members_.size(); ++i) ::close(members_[i].pidfd);
      members_.resize(held);
    }
  }
  int signalled = 0;
  for (const member& m : members_) {
    // One that has left the group (a new session of its own) is no longer
    // what the child left in it: others see to it, with its descendants.
    if (!livesIn(group_, m.pid, m.start)) continue;
    if (::syscall(SYS_pidfd_send_signal, m.pidfd, SIGKILL, nullptr, 0) == 0) ++signalled;
  }
  return signalled;
}

GroupLeftovers takeGroupLeftovers(int group) {
  GroupLeftovers left;
  left.group_ = group;
  // Only what descends from this process can be in the child's group once
  // the child has ended: its orphans come to this process when it is a
  // subreaper, and a process joins a group only from its own session, of its
  // own accord or by its parent. Elsewhere every process is looked at.
  int subreaper = 0;
  std::optional<std::vector<ProcInfo>> below;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper) below = detail::ListDescendants(group);
  const std::vector<ProcInfo> procs = below ? std::move(*below) : detail::ListProcesses();
  for (const ProcInfo& p : procs) {
    if (left.members_.size() >= GroupLeftovers::kMaxMembers) break;
    if (p.pgrp == group && p.pid != group && !p.zombie) left.add(p.pid, p.start);
  }
  return left;
}

}  // namespace vellicor::support::process
