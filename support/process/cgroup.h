// Control groups of the unified (version 2) hierarchy: where it is
// mounted, making and removing a group, and ending every process in one.
// A child started in a group (Command::Cgroup, process.h) is in it before
// it runs its program, and neither it nor anything it starts can leave it
// by a new session, a new process group, a double fork or a changed
// environment: ending the group ends all of them.
// A Cgroup holds one descriptor (its directory) and may be used from any
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/errors/errors.h"
#include "support/safefs/safefs.h"

namespace vellicor::support::process {

class Cgroup;
namespace detail {
// The group's directory, open: a child is started in the group through it.
// Internal to this package.
int DirFd(const Cgroup& group);
}  // namespace detail

// Where the unified hierarchy is mounted: /sys/fs/cgroup when it is mounted
// there alone, /sys/fs/cgroup/unified when it is mounted beside the
// version 1 controllers; none when it is at neither.
std::optional<std::string> UnifiedHierarchy();

// The group of the unified hierarchy this process is in, as a path below
// the hierarchy's root ("/a/b"); none when the system does not tell.
std::optional<std::string> OwnCgroup();

// Makes room for groups of the processes this one starts below its own
// group, so that they stay within the limits and the accounting set on it,
// and gives the group (a path of the hierarchy `root`) below which they are
// to be made. In the hierarchy's root that is <root>/<rootDir>, which gets
// every controller the root hands on. Elsewhere it is the own group itself:
// this process moves into its leaf <own>/<leaf> (a group with processes of
// its own may hand no controller on), and the controllers the own group has
// are enabled for the groups below it only where whoever made that group
// handed it on (the mark a service manager sets on a delegated group):
// anywhere else they would make the kernel refuse every process its owner
// starts in it later. An error when the own group is not known, or the
// root's group for them cannot be made.
// Call it once, before any group is made; any thread may.
Result<std::string> PrepareGroupsBelowOwn(const std::string& root, const std::string& rootDir, const std::string& leaf);

class Cgroup {
 public:
  // Makes the group `path` (its parent must exist), or takes the one that
  // is there already.
  static Result<std::unique_ptr<Cgroup>> Make(const std::string& path);
  // Takes the group `path`; an error of kind NotExist when it is not
  // there.
  static Result<std::unique_ptr<Cgroup>> Open(const std::string& path);
  Cgroup(const Cgroup&) = delete;
  Cgroup& operator=(const Cgroup&) = delete;
  ~Cgroup();  // the group itself stays

  const std::string& Path() const { return path_; }
  // The processes in the group now.
  std::vector<int> Processes() const;
  // Whether some process is in the group (or in a group below it).
  bool Populated() const;
  // Whether the group is frozen (cgroup.freeze): its processes, and one
  // started in it, run nothing until it is thawed.
  bool Frozen() const;
  // Lets the group's processes run again when someone froze it. A kernel
  // without the freezer has nothing to thaw.
  Error Thaw();
  // Moves this process out of the group (or a group below it) when one of
  // its processes moved it in, back into the group PrepareGroupsBelowOwn
  // placed it in (without that, the hierarchy's root): true when it was in.
  // An error when it could not leave; End, Kill and Renew then end nothing.
  Result<bool> LeaveIfHeld() const;
  // Ends every process in the group and in the groups below it: SIGTERM to
  // each (the groups thawed first, so that a frozen one may act on it, and
  // each process signalled once, also one that starts meanwhile), then,
  // when some are still there after `grace`, Kill.
  Error End(std::chrono::milliseconds grace, std::chrono::milliseconds limit);
  // Ends every process in the group at once, also those that start
  // meanwhile: cgroup.kill where the kernel has it, else the group is
  // frozen and each member killed. Then waits until the group is empty, for
  // `limit` at most (a process stuck in the kernel cannot die at once); an
  // error tells that some are left.
  Error Kill(std::chrono::milliseconds limit);
  // Removes the group, after the groups below it, which must all be empty.
  // A group already gone is fine.
  Error Remove();
  // Makes the group afresh at its path, for one that takes no process any
  // more (removed, or killed through cgroup.kill on a kernel that then
  // kills every child born in it): once what is in it has ended (within
  // `limit`), it is removed with the groups below it, made again and
  // opened. Not while another thread starts a child in it.
  Error Renew(std::chrono::milliseconds limit);

 private:
  friend class CgroupTesting;
  friend int detail::DirFd(const Cgroup& group);
  Cgroup() = default;
  Error killFrozen();
  Error waitEmpty(std::chrono::milliseconds limit) const;
  std::string path_;
  safefs::Fd dir_;  // the group's directory
};

}  // namespace vellicor::support::process
