// Signals as context cancellation.
// Call it from the main thread before other threads start; the context it
// gives may be used from any thread.
#pragma once

#include <utility>
#include <vector>

#include "support/context/context.h"

namespace vellicor::cmd {

// A child of parent that is cancelled when the process receives one of the
// signals. Until stop is called, every later one of these signals is
// absorbed as well (it cancels the already cancelled context) instead of
// taking its default action. stop cancels the context and gives the signals
// back the handling they had before; calling it again does nothing. Several
// contexts may watch the same signal: each of them is cancelled by it.
std::pair<support::Context, support::CancelFunc> NotifyContext(const support::Context& parent,
                                                               const std::vector<int>& signals);

// The signals that end a command as a termination does: SIGINT, SIGTERM,
// SIGQUIT (Ctrl+\ in a terminal: the run's clean-up still runs, no core is
// dumped) and SIGHUP (the hang-up a terminal sends when it closes, as when
// an SSH session drops), except SIGHUP when the process was started with it
// ignored (nohup).
std::vector<int> EndSignals();

}  // namespace vellicor::cmd
