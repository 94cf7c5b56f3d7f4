// Child processes: started with posix_spawn (or, in a control group, born
// in it: group_start.h) in a process group of their own, with every
// inherited descriptor closed, and killed as a group when the context ends.
// Run, Capture, StartChild and ReapChild may be called from any thread; the
// context ending on another thread stops the child.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::support::process {

class Cgroup;

// The kind of the error of a child that ran and did not exit with status 0.
extern const ErrorKind ExitError;
// The kind of the error of a child that could not be started.
extern const ErrorKind StartError;
// The kind of the cause of a StartError when the child's control group
// took no process: the group is gone, or the kernel killed the child as it
// was born there (as one kernel does in every group once killed through
// cgroup.kill). A group made afresh takes processes again.
extern const ErrorKind GroupRefused;

// How a child ended; carried by ExitError errors (find it with As<ExitStatus>).
struct ExitStatus {
  int Code = -1;   // exit code, or -1 when a signal ended the child
  int Signal = 0;  // the ending signal, or 0
};

// What a child left in its process group when it ended: the group's id and
// a few of its members, each known by a descriptor (a pidfd) taken while
// the child, not yet reaped, kept the group's id from being given to any
// other process. A member held that still lives in the group proves that
// the group is still the child's, so that every process in it then is the
// child's to end, however many there are; a signal sent through a
// descriptor reaches that process or none, never one that took its id later.
// One thread at a time may use a GroupLeftovers.
class GroupLeftovers {
 public:
  // How many members are held (as proof; the rest are found when Kill runs).
  static constexpr std::size_t kHeld = 4;

  GroupLeftovers() = default;
  GroupLeftovers(GroupLeftovers&& o) noexcept;
  GroupLeftovers& operator=(GroupLeftovers&& o) noexcept;
  ~GroupLeftovers();

  int Group() const { return group_; }
  std::size_t Size() const { return members_.size(); }
  // Whether every member held has ended: nothing proves the group then.
  bool Ended() const;
  // Kills every process in the group, in rounds until none is left, as
  // long as a member held still lives in it: the members held are stopped
  // first, so that they start no more, and killed last. Gives the number
  // of processes signalled.
  int Kill();

 private:
  friend GroupLeftovers takeGroupLeftovers(int group);
  struct member {
    int pidfd;
    int pid;
    unsigned long long start;
  };
  bool holds(int pid) const;
  // Adds the process (seen with this start time) when it is still in the
  // group once a descriptor names it.
  void add(int pid, unsigned long long start);
  // A member held that lives in the group now, or none.
  const member* proof() const;
  int group_ = 0;
  std::vector<member> members_;
};

struct Command {
  // The program. A name without "/" is looked up in the runner's own PATH
  // when SearchPath is set; otherwise it is used as it is (relative to Dir).
  std::string Path{};
  bool SearchPath = false;
  // The argument list, the program's own name first. Empty: {Path}.
  std::vector<std::string> Args{};
  // Exactly the child's environment ("NAME=value"); none: the runner's own.
  std::optional<std::vector<std::string>> Env{};
  // The working directory; empty: the runner's own.
  std::string Dir{};
  // Fed to standard input; none: standard input reads /dev/null.
  std::optional<std::string> Stdin{};
  // Standard output, and standard error on the same pipe unless Stderr is
  // set. Null writers discard.
  Writer* Stdout = nullptr;
  Writer* Stderr = nullptr;
  // How long output is still read once the child has exited: a background
  // job of the child may hold the pipe open for ever.
  std::chrono::milliseconds WaitDelay{2000};
  // The control group the child starts in (cgroup.h), before it runs its
  // program; none: the runner's own.
  const ::vellicor::support::process::Cgroup* Cgroup = nullptr;
  // How long a child started in a control group may take to run its
  // program (one in a frozen group runs nothing); past it the child is
  // killed and the start fails.
  std::chrono::milliseconds StartWait{10000};
  // Called once the child has ended, before it is reaped, with the
  // processes it left in its group, when there are any (on the calling
  // thread).
  std::function<void(GroupLeftovers)> Left{};
};

// Runs the command to its end. Returns success for exit status 0, an
// ExitError ("exit status 3", "signal: killed") otherwise, a StartError when
// it cannot be started, or a writer's error. When the context ends the whole
// process group is killed and the error's cause is the context's error.
Error Run(const Context& ctx, const Command& cmd);

struct Captured {
  std::string Stdout;
  std::string Stderr;
  Error Err;  // as Run reports it
};

// Runs the command with its standard output and standard error collected
// apart (the command's writers are not used).
Captured Capture(const Context& ctx, Command cmd);

// Every child this process starts is entered in one table from its start to
// its reaping, so that reaping inherited orphans (orphans.h) never takes the
// exit status of a child that some thread waits for. Run uses these two;
// code that starts children of its own must use them too.
//
// Runs `spawn`, which starts one child and returns its pid (or a value of 0
// or less when it fails), under the table's lock, and enters the pid.
int StartChild(const std::function<int()>& spawn);
// Waits for a child that StartChild started to end, reaps it and takes it
// out of the table. Returns its wait status, or -1 when it cannot be waited
// for.
int ReapChild(int pid);

// Raises this process's soft limit of open descriptors to its hard limit,
// so that its servers keep accepting while the machine has descriptors;
// the children started through Run and Capture from then on get the limit
// the process had before, as they would have. For start-up, before any
// thread starts a child.
void RaiseDescriptorLimit();

}  // namespace vellicor::support::process
