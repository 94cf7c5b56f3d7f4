// Set-up of the process logger for the long-running commands.
// Called from the main thread before other threads start.
#pragma once

#include "internal/pkg/config/config.h"

namespace vellicor::cmd {

// Sets the process logger's format (colours only when standard output is
// a terminal, full timestamps, caller as [function] and [file:line]) and
// its level from log.level; at debug and trace each line names its caller.
// An invalid level is logged and the logger stays at info.
void initLogging(const config::Config& cfg);

}  // namespace vellicor::cmd
