// The start of a child in a control group: born there through clone3 where
// the kernel can (no migration, which waits for the kernel to let every
// reader of the process's old group go), else entered by the child itself
// before it runs its program. The start is waited for within a bound and
// for as long as the context lives: a child in a frozen group runs nothing.
// Internal to this package; any thread may start children at once.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>

#include "support/context/context.h"

namespace vellicor::support::process::detail {

// What the child gets, all of it made before it is started: it shares this
// process's memory until it runs its program.
struct GroupStart {
  int group = -1;                   // the group's directory; -1: none, the child stays in this process's
  int in = -1, out = -1, err = -1;  // its descriptors 0, 1 and 2
  const char* dir = nullptr;        // its working directory; null: this process's
  char** paths = nullptr;           // the programs to try in turn, ending in null
  char** argv = nullptr;
  char** envp = nullptr;
  const rlimit* nofile = nullptr;  // its limit of open descriptors; null: this process's
};

// The limit of open descriptors that children get, or null when it is this
// process's (RaiseDescriptorLimit).
const rlimit* ChildDescriptorLimit();

struct Started {
  // KilledAtBirth: the kernel killed the child before it ran anything (as
  // one kernel does to every child born in a group once killed through
  // cgroup.kill).
  enum Outcome { Running, Failed, Late, Cancelled, KilledAtBirth };
  Outcome outcome = Failed;
  pid_t pid = -1;        // Running: the child, entered in the table of children
  int err = 0;           // Failed: the errno of what failed
  bool atClone = false;  // Failed: the child was not made (the kernel refused the clone)
};

// Starts the child and waits until it runs its program, for `wait` at most
// and while `ctx` lives; one that does not by then is killed and reaped.
Started StartInGroup(const Context& ctx, const GroupStart& start, std::chrono::milliseconds wait);

// Whether children enter their group themselves, as on kernels that cannot
// start one in it: a hook for tests of that way.
void SetStartByMigration(bool on);

}  // namespace vellicor::support::process::detail
