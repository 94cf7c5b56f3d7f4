// The container options by which a workflow would give its containers more
// of the runner machine than their own: the host's namespaces (or another
// container's), its devices, capabilities that act beyond the container,
// and a lifted confinement (seccomp, AppArmor, SELinux, masked system
// paths). Options a runner's operator gives are not checked here; those of
// a workflow are, against what the runner's configuration allows.
// Plain functions: any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::container {

// Refuses the first of these in `options` (`docker run` flag syntax) whose
// flag `allowed` does not name ("--pid" or "pid"; "*" names every one):
//   --pid, --ipc      host, or container:<name>
//   --uts, --userns, --cgroupns   host
//   --device, --device-cgroup-rule, --gpus   any
//   --cap-add         a capability outside Docker's default set and
//                     SYS_PTRACE, IPC_LOCK, IPC_OWNER, NET_ADMIN,
//                     NET_BROADCAST (ALL included)
//   --security-opt    anything but no-new-privileges and a named AppArmor
//                     profile other than unconfined
// The error names the option as written and what it would give. Text that
// does not split or parse passes: creating the container reports it.
support::Error RefuseHostOptions(const std::string& options, const std::vector<std::string>& allowed);

}  // namespace vellicor::container
