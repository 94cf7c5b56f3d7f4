// Orphans of this process's descendants: this process can become their
// reaper (a child subreaper), so that a process that left its parent's
// session or group still stays among its descendants, and it can end the
// descendants that carry a given environment entry.
// Every function may be called from any thread; they reap only children
// that no thread started through StartChild (process.h).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::support::process {

// Makes this process the reaper of every orphan among its descendants. Once
// is enough; later calls do nothing.
Error BecomeSubreaper();

// Ends every live descendant of this process whose environment holds the
// entry `entry` ("NAME=value"), and the descendants of those (also ones
// that dropped the entry): SIGTERM first, SIGKILL to those still there after
// `grace`; orphans it inherited are reaped. Gives up on those that still
// live 5 seconds after that (stuck in the kernel, or frozen).
struct MarkedEnded {
  std::vector<int> Ended;   // signalled, and gone
  std::vector<int> Living;  // signalled, and still there when it gave up
};
MarkedEnded EndMarkedDescendants(const std::string& entry, std::chrono::milliseconds grace);

// Reaps every exited child that this process did not start itself: orphans
// it inherited as a subreaper. Reads this process's children, not every
// process of the machine (but where the kernel does not list children).
void ReapOrphans();

}  // namespace vellicor::support::process
