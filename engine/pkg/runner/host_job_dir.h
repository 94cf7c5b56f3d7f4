// The private directory of a host job below the action cache directory,
// and the control group its processes run in. The directory holds a lock
// file that the job's runner holds while the job lives, so that a later
// start can tell the directory of a job whose runner was killed (its step
// scripts hold the job's secrets in clear) from one that a live job uses,
// and remove it, together with the job's control group and whatever still
// runs in it.
// Where the machine has a unified control group hierarchy that the runner
// may write, every host job's processes run in a group of their own,
// job-<job id> below the group the runner was started in
// (HostJobGroupsParent), whose path the lock file records; elsewhere a job
// has none, and its processes are found by their process groups and their
// environment.
// A HostJobDir belongs to its job; RemoveDeadHostJobDirs may be called from
// any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/errors/errors.h"
#include "support/process/cgroup.h"
#include "support/safefs/safefs.h"

namespace vellicor::runner {

class HostJobDir {
 public:
  // A new directory <cacheDir>/<16 lower-case hexadecimal digits> (mode
  // 0700, its missing parents made), locked, and the job's control group
  // where the machine allows one.
  static support::Result<std::shared_ptr<HostJobDir>> Claim(const std::string& cacheDir);
  HostJobDir(const HostJobDir&) = delete;
  HostJobDir& operator=(const HostJobDir&) = delete;
  // Ends what still runs in the job's control group, when it was not taken,
  // and removes the group, then gives up the lock; a directory not removed
  // stays for a later start to remove.
  ~HostJobDir();

  const std::string& Path() const { return path_; }
  // Hands the job's control group to whoever runs the job's processes, who
  // removes it before the directory goes; null where the machine allows
  // none.
  std::unique_ptr<support::process::Cgroup> TakeGroup() { return std::move(group_); }
  // Removes the control group when it was not taken (ending what still
  // runs in it) and the directory with everything in it, then gives up the
  // lock. Errors are logged: nothing waits for them.
  void Remove();

 private:
  HostJobDir() = default;
  void removeGroup();
  std::string path_;
  std::unique_ptr<support::process::Cgroup> group_;
  support::safefs::Fd lock_;
};

// Removes the directories below `cacheDir` of host jobs whose runner has
// died (their lock is free), each after ending what runs in the job's
// control group, wherever its lock says it was made (SIGTERM, then SIGKILL
// after a grace time), and removing the group. Directories of live jobs,
// and directories without a lock (not made by this runner), are left
// alone. Problems are logged, never returned: they must not stop a start.
void RemoveDeadHostJobDirs(const std::string& cacheDir);

// Where host jobs' control groups are made: below the group the runner was
// started in (which it leaves for its leaf "runner" beside them), or,
// where it was started in the hierarchy's root, <hierarchy>/vellicor-runner.
// None where the machine has no unified hierarchy the runner may write, or
// when the environment variable VELLICOR_TESTING_CGROUPS is "off" (a hook
// for tests of the other way). The first call settles it for the process.
std::optional<std::string> HostJobGroupsParent();

}  // namespace vellicor::runner
