// What tasks of a daemon that died (was killed) left on this machine,
// removed when the daemon starts, before it takes a task of its own.
// The daemon's start calls it on its own thread.
#pragma once

#include "internal/pkg/config/config.h"
#include "support/context/context.h"

namespace vellicor::cmd {

// Removes the leftovers of dead tasks of daemons that share this
// configuration's directories: the private directories of their host jobs
// below host.workdir_parent (each with its control group and what still
// runs in it). Tasks that live, of this daemon's or another's, are left
// alone. Problems are logged, never returned: they must not stop a start.
void removeLeftoversOfDeadTasks(const support::Context& ctx, const config::Config& cfg);

}  // namespace vellicor::cmd
