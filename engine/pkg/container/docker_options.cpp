// Turning parsed container options into the engine's create settings.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/pkg/container/docker_cli.h"
#include "engine/pkg/container/docker_text.h"
#include "support/gofmt/gofmt.h"
#include "support/log/log.h"
#include "support/text/utf8.h"

namespace vellicor::container {

namespace flags = support::flags;
using support::Fail;
using support::gofmt::Errorf;
using text::cleanPath;
using text::split;

namespace {

// (before, after) at the first separator; `found` tells whether there was one.
std::pair<std::string, std::string> cutAt(std::string_view s, char sep, bool* found = nullptr) {
  // found is optional, so callers that only need the two halves can pass nothing.
  auto [before, after, ok] = text::cut(s, sep);
  if (found) *found = ok;
  return {std::move(before), std::move(after)};
}

// Reads a file of "NAME=value" lines (the env-file format). Errors name the
// file and the line number, never the line's content.
Result<std::vector<std::string>> readKVFile(const std::string& filename, bool envLookup) {
  // Opened in binary mode, so a trailing carriage return reaches the loop and is stripped by hand
  // below.
  std::ifstream in(filename, std::ios::binary);
  if (!in) return Fail(support::PathError("open", filename, errno));
  std::vector<std::string> lines;
  std::string line;
  // Counted from 1, so error messages name lines as an editor would.
  int64_t number = 0;
  while (std::getline(in, line)) {
    number++;
    // Lines over 64 KiB (65536 bytes) are rejected before any further checks.
    if (line.size() > 64 * 1024) return Fail(Errorf("env file %s: line %d is too long", filename, number));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first line may carry this three-byte prefix; it is removed before the UTF-8 check.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (!support::text::ValidUTF8(line))
      return Fail(Errorf("env file %s contains invalid utf8 bytes at line %d", filename, number));
    std::string_view l = line;
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
    // Leading whitespace is skipped, so an indented "#" line is a comment too; a "#" after the
    // name is part of the value.
    if (l.empty() || l.front() == '#') continue;
    bool hasValue = false;
    // Splits at the first '=', so "A=b=c" gives name "A" and value "b=c".
    auto [name, value] = cutAt(l, '=', &hasValue);
    std::string_view variable = name;
    while (!variable.empty() && (variable.front() == ' ' || variable.front() == '\t')) variable.remove_prefix(1);
    // The line was already left-trimmed, so whitespace here lies inside or after the name: "A =1"
    // fails because the name is "A ".
    if (variable.find_first_of(" \t") != std::string_view::npos) {
      return Fail(
          Errorf("poorly formatted environment: variable on line %d of %s contains whitespaces", number, filename));
    }
    if (variable.empty()) {
      return Fail(Errorf("poorly formatted environment: no variable name on line %d of %s", number, filename));
    }
    // A value is kept exactly as written, with no trimming; "A=" gives an empty value.
    if (hasValue) {
      lines.push_back(std::string(variable) + "=" + value);
    } else if (envLookup) {
      if (const char* v = std::getenv(std::string(variable).c_str())) lines.push_back(std::string(variable) + "=" + v);
    }
  }
  // bad() marks a read failure; reaching the end of the file is not one.
  if (in.bad()) return Fail(support::PathError("read", filename, errno));
  return lines;
}

// Files are read in order and their lines concatenated; the first file that fails aborts the whole
// read.
Result<std::vector<std::string>> readKVFiles(const std::vector<std::string>& files, bool envLookup) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    auto lines = readKVFile(f, envLookup);
    if (!lines) return Fail(lines.error());
    out.insert(out.end(), lines->begin(), lines->end());
  }
  return out;
}

// Only "default", "none", "nat" and "container:..." count as built-in; every other name, "bridge"
// and "host" included, is treated as user-defined here.
bool isUserDefined(std::string_view name) {
  return !(name == "default" || name == "none" || name == "nat" || name.starts_with("container:"));
}

}  // namespace

// Validates a device spec of up to three colon-separated parts and returns it with the container
// path cleaned. "/dev/a/../b" becomes "/dev/b". "/dev/a:rw" is path plus mode when the validator
// accepts "rw". "/dev/a:/dev/x/.." is a host and container pair whose second part is cleaned.
// Three parts come back unchanged once checked.
Result<std::string> validateLinuxPath(const std::string& val, bool (*validator)(std::string_view)) {
  auto parts = split(val, ':');
  // More than two colons, or nothing before the first one, is rejected before the part count is
  // looked at.
  if (std::count(val.begin(), val.end(), ':') > 2 || parts[0].empty()) {
    return Fail(Errorf("bad format for path: %s", val));
  }
  std::string containerPath;
  std::string mode;
  switch (parts.size()) {
    case 1:
      containerPath = cleanPath(parts[0]);
      return containerPath.starts_with("/") ? Result<std::string>(containerPath)
                                            : Fail(Errorf("%s is not an absolute path", containerPath));
    case 2:
      // The validator decides whether a second part is a mode or a container path.
      if (validator(parts[1])) {
        containerPath = parts[0];
        mode = parts[1];
        if (!containerPath.starts_with("/")) return Fail(Errorf("%s is not an absolute path", containerPath));
        return cleanPath(containerPath) + ":" + mode;
      }
      containerPath = parts[1];
      if (!containerPath.starts_with("/")) return Fail(Errorf("%s is not an absolute path", containerPath));
      return parts[0] + ":" + cleanPath(containerPath);
    default:
      if (!validator(parts[2])) return Fail(Errorf("bad mode specified: %s", parts[2]));
      containerPath = parts[1];
      if (!containerPath.starts_with("/")) return Fail(Errorf("%s is not an absolute path", containerPath));
      return val;
  }
}

// Accepts a nonempty mix of r, w and m with no letter repeated: "rw" and "mwr" pass, while "rr",
// "rx" and "" fail.
bool validDeviceMode(std::string_view mode) {
  if (mode.empty()) return false;
  bool seen[3] = {false, false, false};
  for (char c : mode) {
    int i = c == 'r' ? 0 : c == 'w' ? 1 : c == 'm' ? 2 : -1;
    if (i < 0 || seen[i]) return false;
    seen[i] = true;
  }
  return true;
}

Result<std::string> validateDevice(const std::string& val, std::string_view serverOS) {
  if (serverOS == "linux") return validateLinuxPath(val, validDeviceMode);
  // Windows values pass unchecked; any other server OS name is an error.
  if (serverOS == "windows") return val;
  return Fail(Errorf("unknown server OS: %s", std::string(serverOS)));
}

// Splits a device spec into host path, container path and cgroup permissions, which default to
// "rwm". "/dev/a" maps to itself with rwm, "/dev/a:r" gives permissions r, "/dev/a:/dev/b" gives
// container path /dev/b, and "/dev/a:/dev/b:rw" sets rw in the three-part case before falling
// through to take /dev/b as the container path.
Result<DeviceMapping> parseLinuxDevice(const std::string& device) {
  auto arr = split(device, ':');
  DeviceMapping m;
  m.CgroupPermissions = "rwm";
  switch (arr.size()) {
    case 3: m.CgroupPermissions = arr[2]; [[fallthrough]];
    case 2:
      if (validDeviceMode(arr[1])) {
        m.CgroupPermissions = arr[1];
      } else {
        m.PathInContainer = arr[1];
      }
      [[fallthrough]];
    case 1: m.PathOnHost = arr[0]; break;
    default: return Fail(Errorf("invalid device specification: %s", device));
  }
  // A spec without a container path uses the host path in the container too.
  if (m.PathInContainer.empty()) m.PathInContainer = m.PathOnHost;
  return m;
}

Result<DeviceMapping> parseDevice(const std::string& device, std::string_view serverOS) {
  if (serverOS == "linux") return parseLinuxDevice(device);
  // On Windows the whole text is taken as the device, without splitting.
  if (serverOS == "windows") return DeviceMapping{device, "", ""};
  return Fail(Errorf("unknown server OS: %s", std::string(serverOS)));
}

// Rewrites long-form publish values into the short form: "published=8080,target=80" becomes
// "8080:80/tcp", with tcp as the default protocol. Entries without '=' pass through unchanged, and
// keys other than published, target and protocol are ignored.
Result<std::vector<std::string>> convertToStandardNotation(const std::vector<std::string>& ports) {
  std::vector<std::string> out;
  for (const auto& publish : ports) {
    if (publish.find('=') == std::string::npos) {
      out.push_back(publish);
      continue;
    }
    std::map<std::string, std::string> params{{"protocol", "tcp"}};
    for (const auto& param : split(publish, ',')) {
      auto opt = split(param, '=');
      // A comma-separated part without '=', such as "mode", fails the whole list.
      if (opt.size() < 2) {
        return Fail(Errorf("invalid publish opts format (should be name=value but got '%s')", param));
      }
      params[opt[0]] = opt[1];
    }
    // A missing published or target leaves its side empty: "target=80" gives ":80/tcp".
    out.push_back(params["published"] + ":" + params["target"] + "/" + params["protocol"]);
  }
  return out;
}

// Each option is split at its first '=' into the map, with later duplicates winning; the "none"
// driver accepts no options at all.
Result<std::map<std::string, std::string>> parseLoggingOpts(const std::string& loggingDriver,
                                                            const std::vector<std::string>& loggingOpts) {
  std::map<std::string, std::string> opts;
  for (const auto& o : loggingOpts) {
    auto [k, v] = cutAt(o, '=');
    opts[k] = v;
  }
  if (loggingDriver == "none" && !loggingOpts.empty()) {
    return Fail(Errorf("invalid logging opts for driver %s", loggingDriver));
  }
  return opts;
}

// Checks each security option and inlines seccomp profiles. An option needs "key=value" or
// "key:value", except "no-new-privileges" alone. "seccomp=unconfined" passes as written; any other
// seccomp value names a profile file on the runner machine, which is read and replaced by its
// compacted JSON, and this needs host access.
Result<std::vector<std::string>> parseSecurityOpts(const std::vector<std::string>& securityOpts, bool hostAccess) {
  std::vector<std::string> out = securityOpts;
  for (auto& opt : out) {
    bool found = false;
    auto [key, value] = cutAt(opt, '=', &found);
    // '=' is tried before ':', so "label=a:b" splits at the '=', while "apparmor:p" splits at the
    // colon.
    if (!found && opt != "no-new-privileges") {
      std::tie(key, value) = cutAt(opt, ':', &found);
      if (!found) return Fail(Errorf("Invalid --security-opt: %q", opt));
    }
    if (key == "seccomp" && value != "unconfined") {
      // The profile is a file of the runner machine.
      if (!hostAccess) {
        return Fail(Error::New(
            "--security-opt seccomp=<profile file> is not allowed in container options; only seccomp=unconfined is"));
      }
      std::ifstream in(value, std::ios::binary);
      if (!in)
        return Fail(Errorf("opening seccomp profile (%s) failed: %v", value,
                           support::ErrnoText(errno, support::ErrnoCase::System)));
      std::stringstream body;
      body << in.rdbuf();
      try {
        // Parsing and dumping the profile removes its whitespace, so the whole profile fits into
        // the single option string.
        opt = "seccomp=" + nlohmann::json::parse(body.str()).dump();
      } catch (const std::exception& e) {
        return Fail(Errorf("compacting json for seccomp profile (%s) failed: %v", value, std::string(e.what())));
      }
    }
  }
  return out;
}

// "size=10G" becomes {"size": "10G"}; an entry without '=' fails, and a repeated key keeps its
// last value.
Result<std::map<std::string, std::string>> parseStorageOpts(const std::vector<std::string>& storageOpts) {
  std::map<std::string, std::string> m;
  for (const auto& o : storageOpts) {
    bool found = false;
    auto [k, v] = cutAt(o, '=', &found);
    if (!found) return Fail(Error::New("invalid storage option"));
    m[k] = v;
  }
  return m;
}

// Folds the top-level --network-alias, --link, --ip and --ip6 into one network's settings; each
// conflicts with the same setting given per network. Link-local IPs have no conflict check and
// replace the network's list when given.
Result<NetworkAttachmentOpts> applyContainerOptions(NetworkAttachmentOpts n, const containerOptions& copts) {
  if (!n.Aliases.empty() && !copts.aliases.empty()) {
    return Fail(Error::New("conflicting options: cannot specify both --network-alias and per-network alias"));
  }
  if (!n.Links.empty() && !copts.links.empty()) {
    return Fail(Error::New("conflicting options: cannot specify both --link and per-network links"));
  }
  if (!n.IPv4Address.empty() && !copts.ipv4Address.empty()) {
    return Fail(Error::New("conflicting options: cannot specify both --ip and per-network IPv4 address"));
  }
  if (!n.IPv6Address.empty() && !copts.ipv6Address.empty()) {
    return Fail(Error::New("conflicting options: cannot specify both --ip6 and per-network IPv6 address"));
  }
  if (!copts.aliases.empty()) n.Aliases = copts.aliases;
  if (!copts.links.empty()) n.Links = copts.links;
  if (!copts.ipv4Address.empty()) n.IPv4Address = copts.ipv4Address;
  if (!copts.ipv6Address.empty()) n.IPv6Address = copts.ipv6Address;
  if (!copts.linkLocalIPs.empty()) n.LinkLocalIPs = copts.linkLocalIPs;
  return n;
}

Result<EndpointSettings> parseNetworkAttachmentOpt(const NetworkAttachmentOpts& ep) {
  std::string_view name = ep.Target;
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.empty()) return Fail(Error::New("no name set for network"));
  // Checked on the untrimmed name, since the trimmed copy only serves the emptiness test above.
  if (!isUserDefined(ep.Target)) {
    if (!ep.Aliases.empty())
      return Fail(Error::New("network-scoped aliases are only supported for user-defined networks"));
    if (!ep.Links.empty()) return Fail(Error::New("links are only supported for user-defined networks"));
  }
  EndpointSettings s;
  s.Aliases = ep.Aliases;
  s.DriverOpts = ep.DriverOpts;
  s.Links = ep.Links;
  // The address settings are created only when some address is given, so a network without one
  // carries none.
  if (!ep.IPv4Address.empty() || !ep.IPv6Address.empty() || !ep.LinkLocalIPs.empty()) {
    s.IPAMConfig = EndpointIPAMConfig{ep.IPv4Address, ep.IPv6Address, ep.LinkLocalIPs};
  }
  return s;
}

// Builds one endpoint per network; only the first network receives the top-level options. A name
// given twice fails. A lone network with no settings adds no entry, so "--network foo" alone gives
// an empty map. Mixing user-defined and built-in networks fails, checked after the loop, so
// per-network errors are reported first.
Result<std::map<std::string, EndpointSettings>> parseNetworkOpts(const containerOptions& copts) {
  std::map<std::string, EndpointSettings> endpoints;
  bool hasUserDefined = false, hasNonUserDefined = false;
  for (size_t i = 0; i < copts.netMode.size(); i++) {
    NetworkAttachmentOpts n = copts.netMode[i];
    if (isUserDefined(n.Target)) hasUserDefined = true;
    else hasNonUserDefined = true;
    if (i == 0) {
      auto applied = applyContainerOptions(std::move(n), copts);
      if (!applied) return Fail(applied.error());
      n = std::move(*applied);
    }
    auto ep = parseNetworkAttachmentOpt(n);
    if (!ep) return Fail(ep.error());
    if (endpoints.contains(n.Target)) return Fail(Errorf("network %q is specified multiple times", n.Target));
    bool empty = !ep->IPAMConfig && ep->Aliases.empty() && ep->Links.empty() && ep->DriverOpts.empty();
    // Only a single network is skipped when bare; with two or more, each one gets an entry even
    // when it carries no settings.
    if (copts.netMode.size() == 1 && empty) continue;
    endpoints[n.Target] = std::move(*ep);
  }
  if (hasUserDefined && hasNonUserDefined) {
    return Fail(Error::New("conflicting options: cannot attach both user-defined and non-user-defined network-modes"));
  }
  return endpoints;
}

namespace {

// Volumes with a source become binds and leave `volumes`, which keeps the
// anonymous ones. A bind's host part relative to the current directory is
// made absolute.
std::vector<std::string> parseBinds(std::set<std::string>& volumes) {
  std::vector<std::string> binds;
  for (auto it = volumes.begin(); it != volumes.end();) {
    auto spec = parseVolumeSpec(*it);
    if (!spec || spec->Source.empty()) {
      ++it;
      continue;
    }
    // The text starts with the source.
    std::string bind = *it;
    // The spec text begins with its source, so swapping that prefix for the absolute host path
    // keeps the target and mode: "./x:/c:ro" becomes "<abs>/x:/c:ro".
    if (spec->Type == "bind") bind = bindHostPath(spec->Source) + bind.substr(spec->Source.size());
    binds.push_back(std::move(bind));
    // erase returns the next element, which keeps the loop valid while it removes items.
    it = volumes.erase(it);
  }
  return binds;
}

// --expose values ("80", "8000-8010/udp") added to the exposed ports.
Error parseExpose(const std::vector<std::string>& expose, std::set<std::string>& exposed) {
  uint64_t asked = 0;
  for (const auto& e : expose) {
    if (e.find(':') != std::string::npos) return Errorf("invalid port format for --expose: %s", e);
    auto parts = split(e, '/');
    std::string proto = "tcp";
    if (parts.size() > 1 && !parts[1].empty()) proto = parts[1];
    auto range = parsePortRange(parts[0]);
    if (!range) return Errorf("invalid range format for --expose: %s, error: %s", e, range.error().Message());
    auto [start, end] = *range;
    // The count runs across all values, and the limit is checked before any expansion, so no
    // oversized range is ever inserted.
    asked += end - start + 1;
    if (asked > kMaxPortBindings) {
      return Errorf("too many exposed ports: the options ask for more than %d", static_cast<int64_t>(kMaxPortBindings));
    }
    for (uint64_t i = start; i <= end; i++) exposed.insert(std::to_string(i) + "/" + proto);
  }
  return {};
}

// --publish and --expose as exposed ports and port bindings.
Error parsePorts(const containerOptions& copts, std::set<std::string>& exposed,
                 std::map<std::string, std::vector<PortBinding>>& bindings) {
  // Long-form values are rewritten first, then parsePortSpecs fills both the exposed ports and the
  // bindings, and --expose only adds exposed ports after that.
  auto publish = convertToStandardNotation(copts.publish);
  if (!publish) return publish.error();
  if (Error err = parsePortSpecs(*publish, exposed, bindings)) return err;
  return parseExpose(copts.expose, exposed);
}

// Each device is validated and then parsed; the first bad one fails the whole list.
Result<std::vector<DeviceMapping>> parseDevices(const std::vector<std::string>& values, std::string_view serverOS) {
  std::vector<DeviceMapping> devices;
  for (const auto& d : values) {
    auto checked = validateDevice(d, serverOS);
    if (!checked) return Fail(checked.error());
    auto mapping = parseDevice(*checked, serverOS);
    if (!mapping) return Fail(mapping.error());
    devices.push_back(std::move(*mapping));
  }
  return devices;
}

// The environment and labels, with those of --env-file and --label-file
// first. Files of the runner machine are only read when the options may
// use it.
struct hostFiles {
  std::vector<std::string> env;
  std::map<std::string, std::string> labels;
};

Result<hostFiles> readHostFiles(const containerOptions& copts) {
  // Without host access, naming any env or label file fails before a single file is opened.
  if (!copts.hostAccess && !copts.envFile.empty()) {
    return Fail(Error::New("--env-file is not allowed in container options"));
  }
  if (!copts.hostAccess && !copts.labelsFile.empty()) {
    return Fail(Error::New("--label-file is not allowed in container options"));
  }
  hostFiles out;
  auto env = readKVFiles(copts.envFile, true);
  if (!env) return Fail(env.error());
  out.env = std::move(*env);
  // The files' lines come before the --env values, so a later --env entry for the same name
  // follows the file's entry.
  out.env.insert(out.env.end(), copts.env.begin(), copts.env.end());

  auto labelLines = readKVFiles(copts.labelsFile, false);
  if (!labelLines) return Fail(labelLines.error());
  labelLines->insert(labelLines->end(), copts.labels.begin(), copts.labels.end());
  // Labels go into a map in order, so a --label value overwrites a file's value for the same key:
  // a file with "A=1" and --label A=2 give A=2.
  for (const auto& l : *labelLines) {
    auto [k, v] = cutAt(l, '=');
    out.labels[k] = v;
  }
  return out;
}

Error checkNamespaceModes(const containerOptions& copts) {
  std::string_view pid = copts.pidMode;
  // "container:" has 10 characters, so a name must follow it: "container:x" passes and
  // "container:" fails.
  if (!(pid.empty() || pid == "host" || (pid.starts_with("container:") && pid.size() > 10))) {
    return Error::New("--pid: invalid PID mode");
  }
  if (!(copts.utsMode.empty() || copts.utsMode == "host")) return Error::New("--uts: invalid UTS mode");
  if (!(copts.usernsMode.empty() || copts.usernsMode == "host")) return Error::New("--userns: invalid USER mode");
  if (!(copts.cgroupnsMode.empty() || copts.cgroupnsMode == "private" || copts.cgroupnsMode == "host")) {
    return Error::New("--cgroupns: invalid CGROUP mode");
  }
  return {};
}

// "" gives the default policy, "always" sets only the name, "on-failure:3" also sets a count of 3,
// and ":3" or "on-failure:x" fail. The count is parsed as base 10 into 64 bits.
Result<RestartPolicy> parseRestartPolicy(const std::string& text) {
  RestartPolicy restart;
  if (text.empty()) return restart;
  bool found = false;
  auto [name, count] = cutAt(text, ':', &found);
  if (found && name.empty()) return Fail(Error::New("invalid restart policy format: no policy provided before colon"));
  restart.Name = name;
  if (found) {
    auto n = flags::ParseInt(count, 10, 64);
    if (!n) return Fail(Error::New("invalid restart policy format: maximum retry count must be an integer"));
    restart.MaximumRetryCount = *n;
  }
  return restart;
}

// The security options without "systempaths=unconfined", which instead
// clears the masked and read-only paths.
struct securitySettings {
  std::vector<std::string> opts;
  // Both stay unset unless "systempaths=unconfined" appears, which sets each to an empty list.
  std::optional<std::vector<std::string>> maskedPaths, readonlyPaths;
};

Result<securitySettings> parseSecurity(const containerOptions& copts) {
  auto securityOpts = parseSecurityOpts(copts.securityOpt, copts.hostAccess);
  if (!securityOpts) return Fail(securityOpts.error());
  securitySettings out;
  for (auto& o : *securityOpts) {
    // Any number of these entries has the same effect, and none of them stays in the option list.
    if (o == "systempaths=unconfined") {
      out.maskedPaths.emplace();
      out.readonlyPaths.emplace();
    } else {
      out.opts.push_back(std::move(o));
    }
  }
  return out;
}

// Returns a failure, an empty optional when no health option is set, or a config. Zero counts as
// unset, so "--health-retries 0" alone yields no config. --no-healthcheck gives a test of {"NONE"}
// and conflicts with every other health option. A command becomes {"CMD-SHELL", cmd}, and negative
// durations or retries fail.
Result<std::optional<HealthConfig>> parseHealthcheck(const containerOptions& copts) {
  bool haveHealthSettings = !copts.healthCmd.empty() || copts.healthInterval != 0 || copts.healthTimeout != 0 ||
                            copts.healthStartPeriod != 0 || copts.healthRetries != 0;
  if (copts.noHealthcheck) {
    if (haveHealthSettings) return Fail(Error::New("--no-healthcheck conflicts with --health-* options"));
    return std::optional<HealthConfig>(HealthConfig{{"NONE"}});
  }
  if (!haveHealthSettings) return std::optional<HealthConfig>();
  HealthConfig h;
  if (!copts.healthCmd.empty()) h.Test = {"CMD-SHELL", copts.healthCmd};
  if (copts.healthInterval < 0) return Fail(Error::New("--health-interval cannot be negative"));
  if (copts.healthTimeout < 0) return Fail(Error::New("--health-timeout cannot be negative"));
  if (copts.healthRetries < 0) return Fail(Error::New("--health-retries cannot be negative"));
  if (copts.healthStartPeriod < 0) return Fail(Error::New("--health-start-period cannot be negative"));
  h.Interval = copts.healthInterval;
  h.Timeout = copts.healthTimeout;
  h.StartPeriod = copts.healthStartPeriod;
  h.Retries = copts.healthRetries;
  return std::optional<HealthConfig>(std::move(h));
}

void fillResources(Resources& r, const containerOptions& copts, std::vector<DeviceMapping> devices) {
  r.CgroupParent = copts.cgroupParent;
  r.Memory = copts.memory;
  r.MemoryReservation = copts.memoryReservation;
  r.MemorySwap = copts.memorySwap;
  r.MemorySwappiness = copts.swappiness;
  r.KernelMemory = copts.kernelMemory;
  r.OomKillDisable = copts.oomKillDisable;
  r.NanoCpus = copts.cpus;
  r.CpuCount = copts.cpuCount;
  r.CpuPercent = copts.cpuPercent;
  r.CpuShares = copts.cpuShares;
  r.CpuPeriod = copts.cpuPeriod;
  r.CpusetCpus = copts.cpusetCpus;
  r.CpusetMems = copts.cpusetMems;
  r.CpuQuota = copts.cpuQuota;
  r.CpuRealtimePeriod = copts.cpuRealtimePeriod;
  r.CpuRealtimeRuntime = copts.cpuRealtimeRuntime;
  r.PidsLimit = copts.pidsLimit;
  r.BlkioWeight = copts.blkioWeight;
  r.BlkioWeightDevice = copts.blkioWeightDevice;
  r.BlkioDeviceReadBps = copts.deviceReadBps;
  r.BlkioDeviceWriteBps = copts.deviceWriteBps;
  r.BlkioDeviceReadIOps = copts.deviceReadIOps;
  r.BlkioDeviceWriteIOps = copts.deviceWriteIOps;
  r.IOMaximumIOps = copts.ioMaxIOps;
  r.IOMaximumBandwidth = static_cast<uint64_t>(copts.ioMaxBandwidth);
  // Ulimits come out in the map's key order, not in option order.
  for (const auto& [name, u] : copts.ulimits) r.Ulimits.push_back(u);
  r.DeviceCgroupRules = copts.deviceCgroupRules;
  r.Devices = std::move(devices);
  r.DeviceRequests = copts.gpus;
}

// The host settings taken from the options as they are.
void fillHost(HostConfig& host, const containerOptions& copts) {
  host.ContainerIDFile = copts.containerIDFile;
  host.OomScoreAdj = copts.oomScoreAdj;
  host.AutoRemove = copts.autoRemove;
  host.Privileged = copts.privileged;
  host.Links = copts.links;
  host.PublishAllPorts = copts.publishAll;
  host.Dns = copts.dns;
  host.DnsSearch = copts.dnsSearch;
  host.DnsOptions = copts.dnsOptions;
  host.ExtraHosts = copts.extraHosts;
  host.VolumesFrom = copts.volumesFrom;
  host.IpcMode = copts.ipcMode;
  // The first network names the mode; with none given the mode is "default".
  host.NetworkMode = copts.netMode.empty() ? "default" : copts.netMode.front().Target;
  host.PidMode = copts.pidMode;
  host.UTSMode = copts.utsMode;
  host.UsernsMode = copts.usernsMode;
  host.CgroupnsMode = copts.cgroupnsMode;
  host.CapAdd = copts.capAdd;
  host.CapDrop = copts.capDrop;
  host.GroupAdd = copts.groupAdd;
  host.ReadonlyRootfs = copts.readonlyRootfs;
  host.VolumeDriver = copts.volumeDriver;
  host.Isolation = copts.isolation;
  host.ShmSize = copts.shmSize;
  host.Sysctls = copts.sysctls;
  host.Runtime = copts.runtime;
  host.Mounts = copts.mounts;
}

// The container settings taken from the options as they are.
void fillConfig(ContainerConfig& config, const flags::FlagSet& flags, const containerOptions& copts) {
  // stdout and stderr are attached when --attach names them or when --attach is absent; stdin is
  // attached when named or when stdin is kept open.
  auto has = [](const std::vector<std::string>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  config.Hostname = copts.hostname;
  config.Domainname = copts.domainname;
  config.User = copts.user;
  config.Tty = copts.tty;
  config.OpenStdin = copts.stdin;
  config.AttachStdin = has(copts.attach, "stdin") || copts.stdin;
  config.AttachStdout = has(copts.attach, "stdout") || copts.attach.empty();
  config.AttachStderr = has(copts.attach, "stderr") || copts.attach.empty();
  config.Cmd = copts.Args;
  config.Image = copts.Image;
  config.MacAddress = copts.macAddress;
  if (!copts.entrypoint.empty()) config.Entrypoint = {copts.entrypoint};
  else if (flags.Changed("entrypoint")) config.Entrypoint = {""};
  config.WorkingDir = copts.workingDir;
  config.StopSignal = copts.stopSignal;
  // Only an explicit --stop-timeout sets the field, so an explicit 0 is kept while an absent flag
  // leaves it unset.
  if (flags.Changed("stop-timeout")) config.StopTimeout = copts.stopTimeout;
  if (config.OpenStdin && config.AttachStdin) config.StdinOnce = true;
}

// The checks of single values that come before everything else.
Error checkValues(const containerOptions& copts) {
  std::string_view mac = copts.macAddress;
  while (!mac.empty() && mac.front() == ' ') mac.remove_prefix(1);
  while (!mac.empty() && mac.back() == ' ') mac.remove_suffix(1);
  // The value is trimmed of spaces only for the check; the error shows it as given.
  if (!copts.macAddress.empty() && !text::isMAC(mac)) return Errorf("%s is not a valid mac address", copts.macAddress);
  // -1 means unset; anything else must lie between 0 and 100, so -2 and 101 both fail.
  if (copts.swappiness != -1 && (copts.swappiness < 0 || copts.swappiness > 100)) {
    return Errorf("invalid value: %d. Valid memory swappiness range is 0-100", copts.swappiness);
  }
  if (!copts.mounts.empty() && !copts.volumeDriver.empty()) {
    // A volume driver together with --mount only earns a warning, written through the standard
    // logger rather than one from a context.
    support::log::Std().Warn(
        "`--volume-driver` is ignored for volumes specified via `--mount`. Use `--mount type=volume,volume-driver=...` "
        "instead.");
  }
  return {};
}

// The settings that the steps above read from the options and check.
Error parseChecked(const containerOptions& copts, std::string_view serverOS, containerConfig& out) {
  ContainerConfig& config = out.Config;
  HostConfig& host = out.HostConfig;
  // The set drops duplicate volumes and sorts the rest before the binds are split off.
  std::set<std::string> volumes(copts.volumes.begin(), copts.volumes.end());
  host.Binds = parseBinds(volumes);
  config.Volumes = std::move(volumes);
  for (const auto& t : copts.tmpfs) {
    // "/run:size=64m" maps "/run" to "size=64m"; a repeated path keeps its last options.
    auto [path, opts] = cutAt(t, ':');
    host.Tmpfs[path] = opts;
  }
  if (Error err = parsePorts(copts, config.ExposedPorts, host.PortBindings)) return err;
  auto devices = parseDevices(copts.devices, serverOS);
  if (!devices) return devices.error();
  fillResources(host.Resources, copts, std::move(*devices));
  auto files = readHostFiles(copts);
  if (!files) return files.error();
  config.Env = std::move(files->env);
  config.Labels = std::move(files->labels);
  if (Error err = checkNamespaceModes(copts)) return err;
  auto restart = parseRestartPolicy(copts.restartPolicy);
  if (!restart) return restart.error();
  host.RestartPolicy = std::move(*restart);
  auto loggingOpts = parseLoggingOpts(copts.loggingDriver, copts.loggingOpts);
  if (!loggingOpts) return loggingOpts.error();
  host.LogConfig = LogConfig{copts.loggingDriver, std::move(*loggingOpts)};
  auto security = parseSecurity(copts);
  if (!security) return security.error();
  host.SecurityOpt = std::move(security->opts);
  host.MaskedPaths = std::move(security->maskedPaths);
  host.ReadonlyPaths = std::move(security->readonlyPaths);
  auto storageOpts = parseStorageOpts(copts.storageOpt);
  if (!storageOpts) return storageOpts.error();
  host.StorageOpt = std::move(*storageOpts);
  auto health = parseHealthcheck(copts);
  if (!health) return health.error();
  config.Healthcheck = std::move(*health);
  return {};
}

}  // namespace

// Checks single values, fills the checked settings, copies the rest, then rejects --rm with a
// restart policy and builds the network endpoints. The conflict check needs the restart policy
// already parsed, which is why it comes after parseChecked.
Result<containerConfig> parse(const flags::FlagSet& flags, const containerOptions& copts, std::string_view serverOS) {
  if (Error err = checkValues(copts)) return Fail(err);
  containerConfig out;
  if (Error err = parseChecked(copts, serverOS, out)) return Fail(err);
  fillConfig(out.Config, flags, copts);
  fillHost(out.HostConfig, copts);
  // Init is set only when --init was given, so an absent flag leaves it unset rather than false.
  if (flags.Changed("init")) out.HostConfig.Init = copts.init;
  const RestartPolicy& restart = out.HostConfig.RestartPolicy;
  // A policy named "" or "no" is allowed with --rm; any other policy, "always" for one, fails.
  if (copts.autoRemove && !(restart.Name.empty() || restart.Name == "no")) {
    return Fail(Error::New("Conflicting options: --restart and --rm"));
  }
  auto endpoints = parseNetworkOpts(copts);
  if (!endpoints) return Fail(endpoints.error());
  out.NetworkingConfig.EndpointsConfig = std::move(*endpoints);
  return out;
}

}  // namespace vellicor::container
