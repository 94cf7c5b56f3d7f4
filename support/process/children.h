// The table of the children this process started itself, shared by the
// code that starts and reaps them and the reaper of inherited orphans.
// Internal to this package.
#pragma once

#include <mutex>

namespace vellicor::support::process::detail {

// Held while a child is started and entered, while one is reaped and taken
// out, and while an orphan is reaped.
std::mutex& ChildrenMu();
// Whether pid is a child started through StartChild and not yet reaped.
// Call with ChildrenMu held.
bool IsOwnChild(int pid);

}  // namespace vellicor::support::process::detail
