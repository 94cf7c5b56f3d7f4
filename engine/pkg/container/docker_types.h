// The Docker Engine API records of a container-create request: the
// container config, the host config (with its resource limits) and the
// networking config, with the engine's JSON field names.
//
// Absent and empty are kept apart where the engine tells them apart:
// std::optional marks fields that may be absent (references such as
// Healthcheck or PidsLimit, and lists such as MaskedPaths or Dns whose empty
// form means something). In JSON a field is left out when it is absent or
// holds its zero value (empty text, 0, false, empty list or map), which the
// engine reads exactly as it reads a missing field; a present optional is
// always written, an empty present list as [].
//
// Each record lists its fields once, in Visit, which JSON encoding, the
// printed form and the option merge all walk.
//
// Plain records: share one between threads only to read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/pkg/container/container_types.h"

namespace vellicor::container {

// Calls f(name, a.field, b.field, ...) for every field, in declared order.
#define VELLICOR_FIELD(name) f(#name, s.name...)

struct HealthConfig {
  std::vector<std::string> Test;
  int64_t Interval = 0;     // nanoseconds
  int64_t Timeout = 0;      // nanoseconds
  int64_t StartPeriod = 0;  // nanoseconds
  int64_t Retries = 0;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Test);
    VELLICOR_FIELD(Interval);
    VELLICOR_FIELD(Timeout);
    VELLICOR_FIELD(StartPeriod);
    VELLICOR_FIELD(Retries);
  }
};

struct ContainerConfig {
  std::string Hostname;
  std::string Domainname;
  std::string User;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  std::set<std::string> ExposedPorts;  // "80/tcp"
  bool Tty = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  std::vector<std::string> Env;
  std::vector<std::string> Cmd;
  std::optional<HealthConfig> Healthcheck;
  bool ArgsEscaped = false;
  std::string Image;
  std::set<std::string> Volumes;  // paths of anonymous volumes
  std::string WorkingDir;
  std::vector<std::string> Entrypoint;
  bool NetworkDisabled = false;
  std::string MacAddress;
  std::vector<std::string> OnBuild;
  std::map<std::string, std::string> Labels;
  std::string StopSignal;
  std::optional<int64_t> StopTimeout;  // seconds
  std::vector<std::string> Shell;

  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Hostname);
    VELLICOR_FIELD(Domainname);
    VELLICOR_FIELD(User);
    VELLICOR_FIELD(AttachStdin);
    VELLICOR_FIELD(AttachStdout);
    VELLICOR_FIELD(AttachStderr);
    VELLICOR_FIELD(ExposedPorts);
    VELLICOR_FIELD(Tty);
    VELLICOR_FIELD(OpenStdin);
    VELLICOR_FIELD(StdinOnce);
    VELLICOR_FIELD(Env);
    VELLICOR_FIELD(Cmd);
    VELLICOR_FIELD(Healthcheck);
    VELLICOR_FIELD(ArgsEscaped);
    VELLICOR_FIELD(Image);
    VELLICOR_FIELD(Volumes);
    VELLICOR_FIELD(WorkingDir);
    VELLICOR_FIELD(Entrypoint);
    VELLICOR_FIELD(NetworkDisabled);
    VELLICOR_FIELD(MacAddress);
    VELLICOR_FIELD(OnBuild);
    VELLICOR_FIELD(Labels);
    VELLICOR_FIELD(StopSignal);
    VELLICOR_FIELD(StopTimeout);
    VELLICOR_FIELD(Shell);
  }
  // The JSON object of the engine's ContainerConfig.
  std::string ToJSON() const;
  // The record with its field names, as a debug line shows it.
  std::string String() const;
};

struct RestartPolicy {
  std::string Name;
  int64_t MaximumRetryCount = 0;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Name);
    VELLICOR_FIELD(MaximumRetryCount);
  }
};

struct LogConfig {
  std::string Type;
  std::map<std::string, std::string> Config;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Type);
    VELLICOR_FIELD(Config);
  }
};

struct WeightDevice {
  std::string Path;
  uint16_t Weight = 0;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Path);
    VELLICOR_FIELD(Weight);
  }
};

struct ThrottleDevice {
  std::string Path;
  uint64_t Rate = 0;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Path);
    VELLICOR_FIELD(Rate);
  }
};

struct DeviceMapping {
  std::string PathOnHost;
  std::string PathInContainer;
  std::string CgroupPermissions;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(PathOnHost);
    VELLICOR_FIELD(PathInContainer);
    VELLICOR_FIELD(CgroupPermissions);
  }
};

struct DeviceRequest {
  std::string Driver;
  int64_t Count = 0;  // -1: all devices
  std::vector<std::string> DeviceIDs;
  std::vector<std::vector<std::string>> Capabilities;
  std::map<std::string, std::string> Options;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Driver);
    VELLICOR_FIELD(Count);
    VELLICOR_FIELD(DeviceIDs);
    VELLICOR_FIELD(Capabilities);
    VELLICOR_FIELD(Options);
  }
};

struct Ulimit {
  std::string Name;
  int64_t Soft = 0;
  int64_t Hard = 0;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Name);
    VELLICOR_FIELD(Soft);
    VELLICOR_FIELD(Hard);
  }
};

struct BindOptions {
  std::string Propagation;
  bool NonRecursive = false;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Propagation);
    VELLICOR_FIELD(NonRecursive);
  }
};

struct VolumeDriverConfig {
  std::string Name;
  std::map<std::string, std::string> Options;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Name);
    VELLICOR_FIELD(Options);
  }
};

struct VolumeOptions {
  bool NoCopy = false;
  std::map<std::string, std::string> Labels;
  std::optional<VolumeDriverConfig> DriverConfig;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(NoCopy);
    VELLICOR_FIELD(Labels);
    VELLICOR_FIELD(DriverConfig);
  }
};

struct TmpfsOptions {
  int64_t SizeBytes = 0;
  uint32_t Mode = 0;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(SizeBytes);
    VELLICOR_FIELD(Mode);
  }
};

// One entry of the host config's Mounts.
struct Mount {
  std::string Type;  // "bind", "volume", "tmpfs", "npipe"
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
  std::string Consistency;
  std::optional<container::BindOptions> BindOptions;
  std::optional<container::VolumeOptions> VolumeOptions;
  std::optional<container::TmpfsOptions> TmpfsOptions;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Type);
    VELLICOR_FIELD(Source);
    VELLICOR_FIELD(Target);
    VELLICOR_FIELD(ReadOnly);
    VELLICOR_FIELD(Consistency);
    VELLICOR_FIELD(BindOptions);
    VELLICOR_FIELD(VolumeOptions);
    VELLICOR_FIELD(TmpfsOptions);
  }
};

// The resource limits; in JSON their fields sit directly in the host config.
struct Resources {
  int64_t CpuShares = 0;
  int64_t Memory = 0;
  int64_t NanoCpus = 0;
  std::string CgroupParent;
  uint16_t BlkioWeight = 0;
  std::vector<WeightDevice> BlkioWeightDevice;
  std::vector<ThrottleDevice> BlkioDeviceReadBps;
  std::vector<ThrottleDevice> BlkioDeviceWriteBps;
  std::vector<ThrottleDevice> BlkioDeviceReadIOps;
  std::vector<ThrottleDevice> BlkioDeviceWriteIOps;
  int64_t CpuPeriod = 0;
  int64_t CpuQuota = 0;
  int64_t CpuRealtimePeriod = 0;
  int64_t CpuRealtimeRuntime = 0;
  std::string CpusetCpus;
  std::string CpusetMems;
  std::vector<DeviceMapping> Devices;
  std::vector<std::string> DeviceCgroupRules;
  std::vector<DeviceRequest> DeviceRequests;
  int64_t KernelMemory = 0;
  int64_t KernelMemoryTCP = 0;
  int64_t MemoryReservation = 0;
  int64_t MemorySwap = 0;
  std::optional<int64_t> MemorySwappiness;
  std::optional<bool> OomKillDisable;
  std::optional<int64_t> PidsLimit;
  std::vector<Ulimit> Ulimits;
  int64_t CpuCount = 0;
  int64_t CpuPercent = 0;
  uint64_t IOMaximumIOps = 0;
  uint64_t IOMaximumBandwidth = 0;

  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(CpuShares);
    VELLICOR_FIELD(Memory);
    VELLICOR_FIELD(NanoCpus);
    VELLICOR_FIELD(CgroupParent);
    VELLICOR_FIELD(BlkioWeight);
    VELLICOR_FIELD(BlkioWeightDevice);
    VELLICOR_FIELD(BlkioDeviceReadBps);
    VELLICOR_FIELD(BlkioDeviceWriteBps);
    VELLICOR_FIELD(BlkioDeviceReadIOps);
    VELLICOR_FIELD(BlkioDeviceWriteIOps);
    VELLICOR_FIELD(CpuPeriod);
    VELLICOR_FIELD(CpuQuota);
    VELLICOR_FIELD(CpuRealtimePeriod);
    VELLICOR_FIELD(CpuRealtimeRuntime);
    VELLICOR_FIELD(CpusetCpus);
    VELLICOR_FIELD(CpusetMems);
    VELLICOR_FIELD(Devices);
    VELLICOR_FIELD(DeviceCgroupRules);
    VELLICOR_FIELD(DeviceRequests);
    VELLICOR_FIELD(KernelMemory);
    VELLICOR_FIELD(KernelMemoryTCP);
    VELLICOR_FIELD(MemoryReservation);
    VELLICOR_FIELD(MemorySwap);
    VELLICOR_FIELD(MemorySwappiness);
    VELLICOR_FIELD(OomKillDisable);
    VELLICOR_FIELD(PidsLimit);
    VELLICOR_FIELD(Ulimits);
    VELLICOR_FIELD(CpuCount);
    VELLICOR_FIELD(CpuPercent);
    VELLICOR_FIELD(IOMaximumIOps);
    VELLICOR_FIELD(IOMaximumBandwidth);
  }
};

struct HostConfig {
  std::vector<std::string> Binds;
  std::string ContainerIDFile;
  container::LogConfig LogConfig;
  std::string NetworkMode;
  std::map<std::string, std::vector<PortBinding>> PortBindings;  // "80/tcp" -> bindings
  container::RestartPolicy RestartPolicy;
  bool AutoRemove = false;
  std::string VolumeDriver;
  std::vector<std::string> VolumesFrom;
  std::vector<Mount> Mounts;
  std::vector<std::string> CapAdd;
  std::vector<std::string> CapDrop;
  std::string CgroupnsMode;
  std::optional<std::vector<std::string>> Dns;
  std::optional<std::vector<std::string>> DnsOptions;
  std::optional<std::vector<std::string>> DnsSearch;
  std::vector<std::string> ExtraHosts;
  std::vector<std::string> GroupAdd;
  std::string IpcMode;
  std::string Cgroup;
  std::vector<std::string> Links;
  int64_t OomScoreAdj = 0;
  std::string PidMode;
  bool Privileged = false;
  bool PublishAllPorts = false;
  bool ReadonlyRootfs = false;
  std::vector<std::string> SecurityOpt;
  std::map<std::string, std::string> StorageOpt;
  std::map<std::string, std::string> Tmpfs;
  std::string UTSMode;
  std::string UsernsMode;
  int64_t ShmSize = 0;
  std::map<std::string, std::string> Sysctls;
  std::string Runtime;
  std::vector<uint64_t> ConsoleSize;  // height, width; empty when not set
  std::string Isolation;
  container::Resources Resources;
  std::optional<std::vector<std::string>> MaskedPaths;
  std::optional<std::vector<std::string>> ReadonlyPaths;
  std::optional<bool> Init;

  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(Binds);
    VELLICOR_FIELD(ContainerIDFile);
    VELLICOR_FIELD(LogConfig);
    VELLICOR_FIELD(NetworkMode);
    VELLICOR_FIELD(PortBindings);
    VELLICOR_FIELD(RestartPolicy);
    VELLICOR_FIELD(AutoRemove);
    VELLICOR_FIELD(VolumeDriver);
    VELLICOR_FIELD(VolumesFrom);
    VELLICOR_FIELD(Mounts);
    VELLICOR_FIELD(CapAdd);
    VELLICOR_FIELD(CapDrop);
    VELLICOR_FIELD(CgroupnsMode);
    VELLICOR_FIELD(Dns);
    VELLICOR_FIELD(DnsOptions);
    VELLICOR_FIELD(DnsSearch);
    VELLICOR_FIELD(ExtraHosts);
    VELLICOR_FIELD(GroupAdd);
    VELLICOR_FIELD(IpcMode);
    VELLICOR_FIELD(Cgroup);
    VELLICOR_FIELD(Links);
    VELLICOR_FIELD(OomScoreAdj);
    VELLICOR_FIELD(PidMode);
    VELLICOR_FIELD(Privileged);
    VELLICOR_FIELD(PublishAllPorts);
    VELLICOR_FIELD(ReadonlyRootfs);
    VELLICOR_FIELD(SecurityOpt);
    VELLICOR_FIELD(StorageOpt);
    VELLICOR_FIELD(Tmpfs);
    VELLICOR_FIELD(UTSMode);
    VELLICOR_FIELD(UsernsMode);
    VELLICOR_FIELD(ShmSize);
    VELLICOR_FIELD(Sysctls);
    VELLICOR_FIELD(Runtime);
    VELLICOR_FIELD(ConsoleSize);
    VELLICOR_FIELD(Isolation);
    // The resource limits are embedded: their fields are the host config's own.
    container::Resources::Visit(f, s.Resources...);
    VELLICOR_FIELD(MaskedPaths);
    VELLICOR_FIELD(ReadonlyPaths);
    VELLICOR_FIELD(Init);
  }
  // The JSON object of the engine's HostConfig.
  std::string ToJSON() const;
  std::string String() const;
};

struct EndpointIPAMConfig {
  std::string IPv4Address;
  std::string IPv6Address;
  std::vector<std::string> LinkLocalIPs;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(IPv4Address);
    VELLICOR_FIELD(IPv6Address);
    VELLICOR_FIELD(LinkLocalIPs);
  }
};

struct EndpointSettings {
  std::optional<EndpointIPAMConfig> IPAMConfig;
  std::vector<std::string> Links;
  std::vector<std::string> Aliases;
  std::string NetworkID;
  std::string EndpointID;
  std::string Gateway;
  std::string IPAddress;
  int64_t IPPrefixLen = 0;
  std::string IPv6Gateway;
  std::string GlobalIPv6Address;
  int64_t GlobalIPv6PrefixLen = 0;
  std::string MacAddress;
  std::map<std::string, std::string> DriverOpts;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(IPAMConfig);
    VELLICOR_FIELD(Links);
    VELLICOR_FIELD(Aliases);
    VELLICOR_FIELD(NetworkID);
    VELLICOR_FIELD(EndpointID);
    VELLICOR_FIELD(Gateway);
    VELLICOR_FIELD(IPAddress);
    VELLICOR_FIELD(IPPrefixLen);
    VELLICOR_FIELD(IPv6Gateway);
    VELLICOR_FIELD(GlobalIPv6Address);
    VELLICOR_FIELD(GlobalIPv6PrefixLen);
    VELLICOR_FIELD(MacAddress);
    VELLICOR_FIELD(DriverOpts);
  }
};

struct NetworkingConfig {
  std::map<std::string, EndpointSettings> EndpointsConfig;
  template <class F, class... S>
  static void Visit(F&& f, S&... s) {
    VELLICOR_FIELD(EndpointsConfig);
  }
  std::string ToJSON() const;
  std::string String() const;
};

#undef VELLICOR_FIELD

namespace detail {
// Records that list their fields with Visit.
template <class T>
concept Visitable = requires(const T& t) {
  T::Visit([](const char*, const auto&) {}, t);
};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
// The zero value of a field: false, 0, an empty text, list or map, an absent
// optional. Records are never zero here.
template <class T>
bool isZero(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (isOptional<T>::value) return !v.has_value();
  else if constexpr (Visitable<T>) return false;
  else return v.empty();
}
}  // namespace detail

// The body of a container-create request: the container config's fields
// with "HostConfig" and "NetworkingConfig" beside them.
std::string ContainerCreateBody(const ContainerConfig& config, const HostConfig& hostConfig,
                                const NetworkingConfig& networkingConfig);

}  // namespace vellicor::container
