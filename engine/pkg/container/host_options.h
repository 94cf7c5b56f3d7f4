// The container options by which a workflow would give its containers more
// of the runner machine than their own: the host's namespaces (or another
// container's), its devices, capabilities that act beyond the container,
// a lifted confinement (seccomp, AppArmor, SELinux, masked system paths),
// host paths and volumes the engine makes with driver options, the
// engine's log drivers (which connect from the host's network to any
// address), and the container's place among the host's control groups,
// runtimes and out-of-memory victims. Options a runner's operator gives
// are not checked here; those of a workflow are, against what the runner's
// configuration allows.
// Plain functions: any thread may call them.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::container {

// What the options of one container may use.
struct HostOptionRules {
  // The configuration's allowed flags ("--pid" or "pid"; "*" names every
  // one).
  std::vector<std::string> Allowed;
  // The operator's valid volumes: a bind of a host path they list is no
  // refusal.
  std::vector<std::string> ValidVolumes;
  // Volumes of the runner that the container may not name: for a service,
  // the job's own volumes and the shared ones (--volumes-from of a
  // container of one of these names is refused too). Empty for a job
  // container.
  std::set<std::string> RunnerVolumes;
  // Whether the Docker engine runs where the runner cannot see its files
  // (another machine, another file system view), asked at the first bind
  // of a host path; null: it runs on this machine. Every bind of a host
  // path is then refused unless Allowed names --volume.
  std::function<bool()> EngineElsewhere;
};

// Refuses the first of these in `options` (`docker run` flag syntax) whose
// flag rules.Allowed does not name:
//   --pid, --ipc      host, or container:<name>
//   --uts, --userns, --cgroupns   host
//   --device, --device-cgroup-rule, --gpus   any
//   --cap-add         a capability outside Docker's default set and
//                     SYS_PTRACE, IPC_LOCK, IPC_OWNER, NET_ADMIN,
//                     NET_BROADCAST (ALL included)
//   --security-opt    anything but no-new-privileges and a named AppArmor
//                     profile other than unconfined
//   --mount           any volume-opt; a bind of a host path outside
//                     rules.ValidVolumes; a volume of rules.RunnerVolumes
//   --volume          a bind of a host path outside rules.ValidVolumes;
//                     a named volume of rules.RunnerVolumes
//   --volumes-from    a container named in rules.RunnerVolumes
//   --log-driver, --log-opt, --cgroup-parent, --runtime   any
//   --oom-score-adj   below 0
// A host path is judged where it leads on this machine, its links
// followed (validVolumes::Bind); a file that a job could change before the
// engine mounts it is refused too (only folders are handed on as checked),
// and with an engine elsewhere every host path is. The text is read by the
// parser container
// creation uses (parseOptionFlags); text it cannot read is refused with
// its error. The error names the option as written and what it would give.
support::Error RefuseHostOptions(const std::string& options, const HostOptionRules& rules);

// Refuses a bind of `volumes` (a container's `volumes` entries: one
// without a colon or with an absolute source is a bind) that --volume would
// be refused for, naming the entry as written, unless rules.Allowed names
// --volume.
support::Error RefuseBinds(const std::vector<std::string>& volumes, const HostOptionRules& rules);

// Refuses a named volume of `mounts` (volume name -> path in the
// container, a service's `volumes` entries) that rules.RunnerVolumes holds,
// unless rules.Allowed names --volume.
support::Error RefuseRunnerVolumes(const std::map<std::string, std::string>& mounts, const HostOptionRules& rules);

}  // namespace vellicor::container
