// The service configuration: one YAML file with the sections log, runner,
// cache, container and host, every key with a default, so the runner also
// runs without any file.
// Loading may run on any thread; a loaded Config is read-only and may be
// shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::config {

struct Log {
  std::string Level;  // trace, debug, info, warn(ing), error, fatal, panic

  bool operator==(const Log&) const = default;
};

// The most tasks one runner runs at the same time (runner.capacity): each
// holds threads of its own, and a larger number would start threads until
// the system refuses.
inline constexpr int64_t MaxCapacity = 1024;

struct Runner {
  std::string File;                         // the registration file
  int64_t Capacity = 0;                     // tasks run at the same time
  std::map<std::string, std::string> Envs;  // extra environment of every job
  std::string EnvFile;                      // a dotenv file merged into Envs
  std::chrono::nanoseconds Timeout{0};      // longest run of one job
  std::chrono::nanoseconds ShutdownTimeout{0};
  bool Insecure = false;  // skip TLS verification of the instance
  std::chrono::nanoseconds FetchTimeout{0};
  std::chrono::nanoseconds FetchInterval{0};
  std::vector<std::string> Labels;  // replace the registration's labels when set
  std::string GithubMirror;
  // Where the log rows that the instance has not taken yet wait on disk;
  // empty: beside the registration file. The most bytes they take there,
  // shared by the tasks that run at once (each has its capacity's share).
  std::string LogSpoolDir;
  int64_t LogSpoolSize = 0;

  bool operator==(const Runner&) const = default;
};

// The default of runner.log_spool_size.
inline constexpr int64_t DefaultLogSpoolSize = int64_t{1} << 30;

struct Cache {
  std::optional<bool> Enabled;
  std::string Dir;
  std::string Host;  // the address job containers reach the server at
  uint16_t Port = 0;
  std::string ExternalServer;

  bool operator==(const Cache&) const = default;
};

struct Container {
  std::string Network;
  std::string NetworkMode;  // deprecated form of Network
  bool Privileged = false;
  std::string Options;
  std::string WorkdirParent;
  std::vector<std::string> ValidVolumes;
  // Flags of a workflow's container options that may give its containers
  // the host's namespaces, devices, capabilities or a lifted confinement
  // ("--pid", "--device" ...; "*": all). Empty: none.
  std::vector<std::string> AllowedHostOptions;
  std::string DockerHost;  // empty: find one; "-": find one, mount none
  bool ForcePull = false;
  bool ForceRebuild = false;
  bool RequireDocker = false;
  std::chrono::nanoseconds DockerTimeout{0};

  bool operator==(const Container&) const = default;
};

struct Host {
  std::string WorkdirParent;

  bool operator==(const Host&) const = default;
};

struct Config {
  config::Log Log;
  config::Runner Runner;
  config::Cache Cache;
  config::Container Container;
  config::Host Host;

  bool operator==(const Config&) const = default;
};

// Reads the file at `file` (none when empty), applies the deprecated
// TUVEL_* variables when there is no file, merges runner.env_file into
// runner.envs and fills in the defaults. Errors: "open config file %q: %w",
// "parse config file %q: %w", "read env file %q: %w".
support::Result<Config> LoadDefault(const std::string& file);

// The example configuration that `generate-config` prints.
std::string_view Example();

}  // namespace vellicor::config
