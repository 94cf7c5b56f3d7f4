// What /proc tells of the processes of this machine. Internal to this
// package; any thread may call the functions.
#pragma once

#include <optional>
#include <vector>

namespace vellicor::support::process::detail {

struct ProcInfo {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  bool zombie = false;
  unsigned long long start = 0;  // start time: with the pid, names the process
};

// The process's entry, or none when it has ended.
std::optional<ProcInfo> ReadStat(int pid);

// Every process of the system, as /proc shows it at this moment.
std::vector<ProcInfo> ListProcesses();

// The processes below this one (the children of each of its threads, and
// theirs), as /proc shows them at this moment; none where the kernel does
// not list children. Far fewer reads than ListProcesses where this process
// is a subreaper, so that what its descendants leave stays below it.
// `zombie`, a child known to have ended and not to be wanted, is passed by.
std::optional<std::vector<ProcInfo>> ListDescendants(int zombie = 0);

// The children of this process (of each of its threads), as /proc shows
// them at this moment; none where the kernel does not list children.
std::optional<std::vector<int>> ListChildren();

// A descriptor naming the process `pid` seen with start time `start`, or
// -1 when that process has ended (also when another one took its pid).
// `now`, when given, receives the process's entry as read once the
// descriptor was taken.
int OpenPidfd(int pid, unsigned long long start, ProcInfo* now = nullptr);

}  // namespace vellicor::support::process::detail

namespace vellicor::support::process {

class GroupLeftovers;
// The members of process group `group` other than its leader, which has
// ended and is not yet reaped.
GroupLeftovers takeGroupLeftovers(int group);

}  // namespace vellicor::support::process
