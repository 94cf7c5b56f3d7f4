/*
 * Judges Docker container options and volume lists by what they would let a job reach on the
 * runner's host, and refuses what container.allowed_host_options does not list. reaches gathers
 * reach records, one per reaching option, in a fixed order: namespace modes, devices and
 * privileges, volumes, then placement on the host. Each record names the flag, its value and what
 * it gives. RefuseHostOptions returns the refusal of the first record whose flag is not allowed.
 * RefuseBinds and RefuseRunnerVolumes apply the same checks to a container's volumes entries and
 * runner-volume mounts, and check nothing when --volume is allowed. Within one call, validOnDemand
 * compiles the valid volumes lazily, at most once.
 */
#include "engine/pkg/container/host_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "engine/pkg/container/docker_cli.h"
#include "engine/pkg/container/docker_merge.h"
#include "support/flags/flags.h"
#include "support/gofmt/gofmt.h"
#include "support/text/ascii.h"

namespace vellicor::container {

namespace {

// Capabilities that act on the container's own processes, files and
// namespaces only: Docker's default set, and a few more of that kind.
constexpr std::array<std::string_view, 19> kContainedCapabilities = {
    "AUDIT_WRITE",      "CHOWN",    "DAC_OVERRIDE", "FOWNER",    "FSETID",       "KILL",   "MKNOD",
    "NET_BIND_SERVICE", "NET_RAW",  "SETFCAP",      "SETGID",    "SETPCAP",      "SETUID", "SYS_CHROOT",
    "SYS_PTRACE",       "IPC_LOCK", "IPC_OWNER",    "NET_ADMIN", "NET_BROADCAST"};

// The match ignores case and an optional CAP_ prefix: "cap_net_admin" becomes "NET_ADMIN", which
// is listed.
bool containedCapability(const std::string& cap) {
  std::string name = support::text::ToUpperASCII(cap);
  if (name.starts_with("CAP_")) name.erase(0, 4);
  return std::find(kContainedCapabilities.begin(), kContainedCapabilities.end(), name) != kContainedCapabilities.end();
}

// Security options that keep the engine's confinement.
bool confined(const std::string& opt) {
  // The key ends at the first "=" or ":", so "apparmor=p" and "apparmor:p" read alike.
  // no-new-privileges counts as confined with any value; apparmor only with a non-empty profile
  // other than "unconfined"; every other key, such as seccomp, does not.
  const std::size_t sep = opt.find_first_of("=:");
  const std::string key = opt.substr(0, sep);
  const std::string value = sep == std::string::npos ? std::string() : opt.substr(sep + 1);
  if (key == "no-new-privileges") return true;
  return key == "apparmor" && !value.empty() && value != "unconfined";
}

// One option that reaches the machine: its flag, its value, what it gives.
struct reach {
  std::string flag;
  std::string value;
  std::string gives;
  bool entry = false;  // a `volumes` entry of the container, not an option
};

// "host" is reported for every namespace; "container:..." only where containerToo is set, which
// here is PID and IPC.
void namespaceMode(std::vector<reach>& out, const char* flag, const std::string& mode, const char* name,
                   bool containerToo) {
  if (mode == "host") {
    out.push_back({flag, mode, support::gofmt::Sprintf("the host's %s namespace", name)});
  } else if (containerToo && mode.starts_with("container:")) {
    out.push_back({flag, mode, support::gofmt::Sprintf("the %s namespace of another container", name)});
  }
}

void namespaces(std::vector<reach>& out, const containerOptions& o) {
  namespaceMode(out, "--pid", o.pidMode, "PID", true);
  namespaceMode(out, "--ipc", o.ipcMode, "IPC", true);
  namespaceMode(out, "--uts", o.utsMode, "UTS", false);
  namespaceMode(out, "--userns", o.usernsMode, "user", false);
  namespaceMode(out, "--cgroupns", o.cgroupnsMode, "cgroup", false);
}

void devicesAndPrivileges(std::vector<reach>& out, const support::flags::FlagSet& flags, const containerOptions& o) {
  for (const auto& d : o.devices) out.push_back({"--device", d, "a device of the host"});
  for (const auto& r : o.deviceCgroupRules) out.push_back({"--device-cgroup-rule", r, "devices of the host"});
  // GPUs are judged by whether the flag was set at all, so the record has no value and the refusal
  // shows only "--gpus".
  if (flags.Changed("gpus")) out.push_back({"--gpus", "", "the host's GPUs"});
  for (const auto& c : o.capAdd) {
    if (!containedCapability(c))
      out.push_back({"--cap-add", c, "a capability (" + c + ") that acts beyond its container"});
  }
  for (const auto& s : o.securityOpt) {
    if (!confined(s)) out.push_back({"--security-opt", s, "less confinement than the engine gives a container"});
  }
}

std::string runnerVolume(const std::string& name) {
  return support::gofmt::Sprintf("the runner's volume %q, which belongs to the job's container or to every job", name);
}

// The valid volumes, compiled at the first host path that needs them:
// compiling looks the listed folders up on this machine, and most
// containers bind no host path. The engine's place is asked then too.
class validOnDemand {
 public:
  explicit validOnDemand(const HostOptionRules& rules) : rules_(rules) {}
  const validVolumes& get() {
    // The compiled result is kept, so later host paths of the same call reuse it.
    if (!compiled_) compiled_ = validVolumes::Compile(rules_.ValidVolumes);
    return *compiled_;
  }
  bool engineElsewhere() {
    // A rule set without an EngineElsewhere callback counts as false; the answer is cached like
    // the compiled volumes.
    if (!elsewhere_) elsewhere_ = rules_.EngineElsewhere && rules_.EngineElsewhere();
    return *elsewhere_;
  }

 private:
  const HostOptionRules& rules_;
  std::optional<validVolumes> compiled_;
  std::optional<bool> elsewhere_;
};

// A bind of a host path that the job may not have: one the valid volumes
// do not list where it leads on this machine, a file that a job could
// change before the engine mounts it, any with an engine elsewhere.
void hostPath(std::vector<reach>& out, validOnDemand& valid, const char* flag, const std::string& written,
              const std::string& source, bool entry = false) {
  // A NUL byte is reported before any lookup, so neither the engine question nor the valid volumes
  // are touched for it.
  if (source.find('\0') != std::string::npos) {
    out.push_back({flag, written, support::gofmt::Sprintf("the host path %q, which holds a NUL byte", source), entry});
    return;
  }
  // With the engine on another machine every bind is reported, whatever the valid volumes list.
  if (valid.engineElsewhere()) {
    out.push_back({flag, written,
                   support::gofmt::Sprintf("the host path %q of the Docker engine's machine, whose files the runner "
                                           "cannot see to judge it by container.valid_volumes",
                                           source),
                   entry});
    return;
  }
  // The last argument is true only for --volume; when Bind fails, its error text becomes what the
  // option gives.
  auto bound = valid.get().Bind(source, std::string_view(flag) == "--volume");
  if (!bound) {
    out.push_back({flag, written, bound.error().Message(), entry});
    return;
  }
  struct stat st;
  // Only an existing non-folder whose path MayChange reports is recorded; a path that stat cannot
  // read is not reported here.
  if (valid.get().MayChange(*bound) && ::stat(bound->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    out.push_back({flag, written,
                   support::gofmt::Sprintf("the host path %q, a file in a folder that jobs can change, which the "
                                           "runner can hand to the engine as it was checked only as a folder",
                                           *bound),
                   entry});
  }
}

// Host paths, volumes the engine makes with driver options, and the
// runner's own volumes.
void volumes(std::vector<reach>& out, const containerOptions& o, const HostOptionRules& rules) {
  validOnDemand valid(rules);
  for (size_t i = 0; i < o.mounts.size(); i++) {
    const Mount& m = o.mounts[i];
    // The written text falls back to the mount's source when mountTexts has fewer entries than
    // mounts.
    const std::string& written = i < o.mountTexts.size() ? o.mountTexts[i] : m.Source;
    const auto& options = m.VolumeOptions;
    // Driver options are checked first, so such a mount is reported for them whatever its type.
    if (options && options->DriverConfig && !options->DriverConfig->Options.empty()) {
      out.push_back({"--mount", written,
                     "a volume that the engine makes with driver options, which can bind a path of the host or "
                     "mount a file system that the host reaches"});
    } else if (m.Type == "bind") {
      hostPath(out, valid, "--mount", written, m.Source);
    } else if (m.Type == "volume" && rules.RunnerVolumes.contains(m.Source)) {
      out.push_back({"--mount", written, runnerVolume(m.Source)});
    }
  }
  for (const auto& v : o.volumes) {
    auto spec = parseVolumeSpec(v);
    // Entries that do not parse, or have no source, are skipped.
    if (!spec || spec->Source.empty()) continue;
    if (spec->Type == "bind") hostPath(out, valid, "--volume", v, bindHostPath(spec->Source));
    else if (rules.RunnerVolumes.contains(spec->Source)) out.push_back({"--volume", v, runnerVolume(spec->Source)});
  }
  for (const auto& from : o.volumesFrom) {
    // The container name is the text before the first colon: "c1:ro" gives "c1".
    const std::string name = from.substr(0, from.find(':'));
    if (rules.RunnerVolumes.contains(name))
      out.push_back({"--volumes-from", from, support::gofmt::Sprintf("the volumes of the job's container %q", name)});
  }
}

// What the engine does on the host for the container: ship its logs, pick
// its control group, runtime and standing with the out-of-memory killer.
void placeOnTheHost(std::vector<reach>& out, const containerOptions& o) {
  const char* logs = "the engine's log shipping, which connects from the host's network to any address";
  if (!o.loggingDriver.empty()) out.push_back({"--log-driver", o.loggingDriver, logs});
  for (const auto& opt : o.loggingOpts) out.push_back({"--log-opt", opt, logs});
  if (!o.cgroupParent.empty()) {
    out.push_back({"--cgroup-parent", o.cgroupParent,
                   "a control group of the host of its own choosing, outside the engine's and its limits"});
  }
  if (!o.runtime.empty()) out.push_back({"--runtime", o.runtime, "a container runtime of its own choosing"});
  // Only a negative adjustment is reported; zero and positive values pass.
  if (o.oomScoreAdj < 0) {
    out.push_back({"--oom-score-adj", std::to_string(o.oomScoreAdj),
                   "the host's memory ahead of the host's own processes when it runs out"});
  }
}

std::vector<reach> reaches(const support::flags::FlagSet& flags, const containerOptions& o,
                           const HostOptionRules& rules) {
  std::vector<reach> out;
  namespaces(out, o);
  devicesAndPrivileges(out, flags, o);
  volumes(out, o, rules);
  placeOnTheHost(out, o);
  return out;
}

// Leading dashes of an allowed entry are dropped, and the flag's own "--" is cut, so "volume",
// "-volume" and "--volume" all allow --volume; "*" allows every flag.
bool allows(const std::vector<std::string>& allowed, const std::string& flag) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
    std::string_view name = a;
    while (name.starts_with('-')) name.remove_prefix(1);
    return name == "*" || name == std::string_view(flag).substr(2);
  });
}

support::Error refusal(const reach& r) {
  if (r.entry) {
    return support::gofmt::Errorf(
        "the container's volumes entry %q is refused: it gives the job %s, and container.allowed_host_options does "
        "not list %s",
        r.value, r.gives, r.flag);
  }
  // Without a value only the flag is quoted, as for --gpus.
  const std::string written = r.value.empty() ? r.flag : r.flag + " " + r.value;
  return support::gofmt::Errorf(
      "the container option \"%s\" is refused: it gives the job %s, and container.allowed_host_options does not "
      "list %s",
      written, r.gives, r.flag);
}

}  // namespace

support::Error RefuseHostOptions(const std::string& options, const HostOptionRules& rules) {
  // Blank or whitespace-only options are accepted without being parsed.
  if (options.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  auto read = parseOptionFlags(options);
  if (!read) return read.error();
  // An exception thrown while gathering becomes an error that quotes the whole option text.
  try {
    // The first record that is not allowed decides, in the order reaches builds them.
    for (const reach& r : reaches(*read->flags, *read->options, rules)) {
      if (!allows(rules.Allowed, r.flag)) return refusal(r);
    }
  } catch (const std::exception& e) {
    return support::gofmt::Errorf("Cannot process container options: '%s': '%v'", options, std::string(e.what()));
  }
  return {};
}

support::Error RefuseBinds(const std::vector<std::string>& volumes, const HostOptionRules& rules) {
  // With --volume allowed no entry is checked, and the valid volumes are never compiled.
  if (allows(rules.Allowed, "--volume")) return {};
  validOnDemand valid(rules);
  std::vector<reach> out;
  for (const auto& v : volumes) {
    // Read as the job's binds are: an entry without a colon, or with an
    // absolute source, is a bind.
    if (v.find(':') != std::string::npos && !v.starts_with('/')) continue;
    auto spec = parseVolumeSpec(v);
    if (!spec || spec->Source.empty()) continue;
    hostPath(out, valid, "--volume", v, spec->Source, /*entry=*/true);
    // out stays empty until an entry is reported, so checking stops at the first refused entry.
    if (!out.empty()) return refusal(out.front());
  }
  return {};
}

support::Error RefuseRunnerVolumes(const std::map<std::string, std::string>& mounts, const HostOptionRules& rules) {
  if (allows(rules.Allowed, "--volume")) return {};
  for (const auto& [name, target] : mounts) {
    // The map iterates in name order, so among several runner volumes the first name in that order
    // is refused, shown as name:target.
    if (rules.RunnerVolumes.contains(name)) return refusal({"--volume", name + ":" + target, runnerVolume(name), true});
  }
  return {};
}

}  // namespace vellicor::container
