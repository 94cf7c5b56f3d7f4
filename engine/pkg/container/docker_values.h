// The readers of Docker's value syntaxes behind the container option flags
// (sizes, CPUs, ports, volumes, mounts, devices, GPUs, ulimits, networks) and
// the checks of list flag values. Errors read as Docker's own do.
//
// Threads: plain functions without shared state; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/container/docker_types.h"
#include "support/errors/errors.h"
#include "support/flags/flags.h"

namespace vellicor::container {

using support::Error;
using support::Result;

// One value of --network: the network and its per-network settings.
struct NetworkAttachmentOpts {
  std::string Target;
  std::vector<std::string> Aliases;
  std::map<std::string, std::string> DriverOpts;
  std::vector<std::string> Links;
  std::string IPv4Address;
  std::string IPv6Address;
  std::vector<std::string> LinkLocalIPs;
  std::string MacAddress;
};

// Validators of list flags.
// -e: a bare name takes the runner's own value only with hostAccess.
Result<std::string> validateEnv(const std::string& val, bool hostAccess);
Result<std::string> validateLabel(const std::string& val);
Result<std::string> validateSysctl(const std::string& val);
Result<std::string> validateIPAddress(const std::string& val);
Result<std::string> validateDNSSearch(const std::string& value);
Result<std::string> validateExtraHost(const std::string& val);
Result<std::string> validateLink(const std::string& val);
Result<std::string> validateAttach(const std::string& val);
Result<std::string> validateDeviceCgroupRule(const std::string& val);

// Readers of Docker's value syntaxes.

// A network attachment as --network writes it: a bare name, or
// "name=n,alias=a,ip=...,driver-opt=k=v".
Result<NetworkAttachmentOpts> parseNetworkAttachment(const std::string& value);
// A size such as "512m" or "1.5g" (units counted in powers of 1024).
using support::flags::RAMInBytes;
// A decimal number of CPUs as billionths.
Result<int64_t> parseNanoCPUs(std::string_view value);
Result<Ulimit> parseUlimit(std::string_view value);
Result<Mount> parseMount(std::string_view value);
Result<DeviceRequest> parseGpus(std::string_view value);
Result<WeightDevice> parseWeightDevice(std::string_view value);
Result<ThrottleDevice> parseThrottleBpsDevice(std::string_view value);
Result<ThrottleDevice> parseThrottleIOpsDevice(std::string_view value);

// A volume as --volume writes it: [source:]target[:mode].
struct volumeSpec {
  std::string Type;  // "bind" when the source is a path, else "volume"
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
  std::string Mode;
};
Result<volumeSpec> parseVolumeSpec(std::string_view spec);
// The host part of a --volume bind as creation hands it on: "." and
// "./..." made absolute from the current directory and cleaned, any other
// as written.
std::string bindHostPath(const std::string& source);

// The most port bindings the options may ask for in all (and the most
// exposed ports): ranges make a short text ask for very many.
inline constexpr uint64_t kMaxPortBindings = 65536;

// A port ("80") or a range of ports ("8000-8010") as (first, last).
Result<std::pair<uint64_t, uint64_t>> parsePortRange(std::string_view ports);

// Port specifications ([ip:][hostPort:]containerPort[/proto], ranges
// allowed) as exposed ports and port bindings. A binding asked for twice is
// kept once; asking for more than kMaxPortBindings in all is an error.
Error parsePortSpecs(const std::vector<std::string>& specs, std::set<std::string>& exposed,
                     std::map<std::string, std::vector<PortBinding>>& bindings);

}  // namespace vellicor::container
