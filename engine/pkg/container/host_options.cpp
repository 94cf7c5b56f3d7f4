#include "engine/pkg/container/host_options.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/pkg/container/docker_cli.h"
#include "support/flags/flags.h"
#include "support/gofmt/gofmt.h"
#include "support/shellwords/shellwords.h"
#include "support/text/ascii.h"

namespace vellicor::container {

namespace {

// Capabilities that act on the container's own processes, files and
// namespaces only: Docker's default set, and a few more of that kind.
constexpr std::array<std::string_view, 19> kContainedCapabilities = {
    "AUDIT_WRITE",      "CHOWN",    "DAC_OVERRIDE", "FOWNER",    "FSETID",       "KILL",   "MKNOD",
    "NET_BIND_SERVICE", "NET_RAW",  "SETFCAP",      "SETGID",    "SETPCAP",      "SETUID", "SYS_CHROOT",
    "SYS_PTRACE",       "IPC_LOCK", "IPC_OWNER",    "NET_ADMIN", "NET_BROADCAST"};

bool containedCapability(const std::string& cap) {
  std::string name = support::text::ToUpperASCII(cap);
  if (name.starts_with("CAP_")) name.erase(0, 4);
  return std::find(kContainedCapabilities.begin(), kContainedCapabilities.end(), name) != kContainedCapabilities.end();
}

// Security options that keep the engine's confinement.
bool confined(const std::string& opt) {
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
};

void namespaceMode(std::vector<reach>& out, const char* flag, const std::string& mode, const char* name,
                   bool containerToo) {
  if (mode == "host") {
    out.push_back({flag, mode, support::gofmt::Sprintf("the host's %s namespace", name)});
  } else if (containerToo && mode.starts_with("container:")) {
    out.push_back({flag, mode, support::gofmt::Sprintf("the %s namespace of another container", name)});
  }
}

std::vector<reach> reaches(const support::flags::FlagSet& flags, const containerOptions& o) {
  std::vector<reach> out;
  namespaceMode(out, "--pid", o.pidMode, "PID", true);
  namespaceMode(out, "--ipc", o.ipcMode, "IPC", true);
  namespaceMode(out, "--uts", o.utsMode, "UTS", false);
  namespaceMode(out, "--userns", o.usernsMode, "user", false);
  namespaceMode(out, "--cgroupns", o.cgroupnsMode, "cgroup", false);
  for (const auto& d : o.devices) out.push_back({"--device", d, "a device of the host"});
  for (const auto& r : o.deviceCgroupRules) out.push_back({"--device-cgroup-rule", r, "devices of the host"});
  if (flags.Changed("gpus")) out.push_back({"--gpus", "", "the host's GPUs"});
  for (const auto& c : o.capAdd) {
    if (!containedCapability(c))
      out.push_back({"--cap-add", c, "a capability (" + c + ") that acts beyond its container"});
  }
  for (const auto& s : o.securityOpt) {
    if (!confined(s)) out.push_back({"--security-opt", s, "less confinement than the engine gives a container"});
  }
  return out;
}

bool allows(const std::vector<std::string>& allowed, const std::string& flag) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
    std::string_view name = a;
    while (name.starts_with('-')) name.remove_prefix(1);
    return name == "*" || name == std::string_view(flag).substr(2);
  });
}

}  // namespace

support::Error RefuseHostOptions(const std::string& options, const std::vector<std::string>& allowed) {
  if (options.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  auto words = support::shellwords::Split(options);
  if (!words) return {};
  try {
    support::flags::FlagSet flags("container_flags");
    flags.SetInterspersed(true);
    auto copts = addFlags(flags, /*hostAccess=*/false);
    if (flags.Parse(*words)) return {};
    for (const reach& r : reaches(flags, *copts)) {
      if (allows(allowed, r.flag)) continue;
      const std::string written = r.value.empty() ? r.flag : r.flag + " " + r.value;
      return support::gofmt::Errorf(
          "the container option \"%s\" is refused: it gives the job %s, and the runner's configuration does not "
          "allow %s",
          written, r.gives, r.flag);
    }
  } catch (const std::exception&) {
    return {};  // the merge reports what cannot be read
  }
  return {};
}

}  // namespace vellicor::container
