// Container options in the `docker run` flag syntax: the flag table, the
// record the flags fill and the conversion of a filled record into the
// engine's create settings. The readers of the values' own syntaxes are in
// docker_values.h.
//
// Threads: plain functions over the caller's values; a flag set and its
// record belong to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/container/docker_types.h"
#include "engine/pkg/container/docker_values.h"
#include "support/errors/errors.h"
#include "support/flags/flags.h"

namespace vellicor::container {

using support::Error;
using support::Result;

// The values of the option flags, each at its flag's default until read.
struct containerOptions {
  std::vector<std::string> attach, volumes, tmpfs;
  std::vector<Mount> mounts;
  std::vector<std::string> mountTexts;  // each --mount value as written, in the order of mounts
  std::vector<WeightDevice> blkioWeightDevice;
  std::vector<ThrottleDevice> deviceReadBps, deviceWriteBps;
  std::vector<std::string> links, aliases, linkLocalIPs;
  std::vector<ThrottleDevice> deviceReadIOps, deviceWriteIOps;
  std::vector<std::string> env, labels, deviceCgroupRules, devices;
  std::vector<DeviceRequest> gpus;
  std::map<std::string, Ulimit> ulimits;
  std::map<std::string, std::string> sysctls;
  std::vector<std::string> publish, expose, dns, dnsSearch, dnsOptions, extraHosts, volumesFrom, envFile, capAdd,
      capDrop, groupAdd, securityOpt, storageOpt, labelsFile, loggingOpts;
  bool privileged = false;
  std::string pidMode, utsMode, usernsMode, cgroupnsMode;
  bool publishAll = false, stdin = false, tty = false, oomKillDisable = false;
  int oomScoreAdj = 0;
  std::string containerIDFile, entrypoint, hostname, domainname;
  int64_t memory = 0, memoryReservation = 0, memorySwap = 0, kernelMemory = 0;
  std::string user, workingDir;
  int64_t cpuCount = 0, cpuShares = 0, cpuPercent = 0, cpuPeriod = 0, cpuRealtimePeriod = 0, cpuRealtimeRuntime = 0,
          cpuQuota = 0;
  int64_t cpus = 0;  // billionths of a CPU
  std::string cpusetCpus, cpusetMems;
  uint16_t blkioWeight = 0;
  int64_t ioMaxBandwidth = 0;
  uint64_t ioMaxIOps = 0;
  int64_t swappiness = -1;
  std::vector<NetworkAttachmentOpts> netMode;
  std::string macAddress, ipv4Address, ipv6Address, ipcMode;
  int64_t pidsLimit = 0;
  std::string restartPolicy = "no";
  bool readonlyRootfs = false;
  std::string loggingDriver, cgroupParent, volumeDriver, stopSignal;
  int stopTimeout = 0;
  std::string isolation;
  int64_t shmSize = 0;
  bool noHealthcheck = false;
  std::string healthCmd;
  int64_t healthInterval = 0, healthTimeout = 0, healthStartPeriod = 0;  // nanoseconds
  int healthRetries = 0;
  std::string runtime;
  bool autoRemove = false, init = false;
  std::string Image;
  std::vector<std::string> Args;

  // Whether the options may use the runner machine itself: read --env-file,
  // --label-file and seccomp profile files, and fill a bare "-e NAME" from
  // the runner's environment. Off for options that come from a workflow.
  bool hostAccess = false;
};

// The three records of a container-create request made from options.
struct containerConfig {
  ContainerConfig Config;
  container::HostConfig HostConfig;
  container::NetworkingConfig NetworkingConfig;
};

// Registers every option flag on `flags`, bound to the fields of a new
// record at their defaults, and returns that record (which must outlive the
// flag parse). `hostAccess` is copied into the record.
std::unique_ptr<containerOptions> addFlags(support::flags::FlagSet& flags, bool hostAccess = false);

// Checks the parsed values and builds the create settings. `serverOS` is
// "linux" or "windows" and decides how --device values are read.
Result<containerConfig> parse(const support::flags::FlagSet& flags, const containerOptions& copts,
                              std::string_view serverOS);

// --device values.
Result<std::string> validateDevice(const std::string& val, std::string_view serverOS);
Result<std::string> validateLinuxPath(const std::string& val, bool (*validator)(std::string_view));
bool validDeviceMode(std::string_view mode);
Result<DeviceMapping> parseDevice(const std::string& device, std::string_view serverOS);
Result<DeviceMapping> parseLinuxDevice(const std::string& device);

// The long form of --publish (published=8080,target=80) as 8080:80/tcp.
Result<std::vector<std::string>> convertToStandardNotation(const std::vector<std::string>& ports);
Result<std::map<std::string, std::string>> parseLoggingOpts(const std::string& loggingDriver,
                                                            const std::vector<std::string>& loggingOpts);
Result<std::vector<std::string>> parseSecurityOpts(const std::vector<std::string>& securityOpts, bool hostAccess);
Result<std::map<std::string, std::string>> parseStorageOpts(const std::vector<std::string>& storageOpts);
Result<std::map<std::string, EndpointSettings>> parseNetworkOpts(const containerOptions& copts);
Result<NetworkAttachmentOpts> applyContainerOptions(NetworkAttachmentOpts n, const containerOptions& copts);
Result<EndpointSettings> parseNetworkAttachmentOpt(const NetworkAttachmentOpts& ep);

}  // namespace vellicor::container
