// The records execution environments are created and fed with.
// Plain records: share one between threads only to read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/io/io.h"

namespace vellicor::container {

// One published port: host address and host port.
struct PortBinding {
  std::string HostIP;
  std::string HostPort;
  friend bool operator==(const PortBinding&, const PortBinding&) = default;
};

// The settings a container is created with.
struct NewContainerInput {
  std::string Image;
  std::string Username;
  std::string Password;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::string WorkingDir;
  std::vector<std::string> Env;
  std::vector<std::string> Binds;
  std::map<std::string, std::string> Mounts;  // volume name -> path in the container
  std::string Name;
  std::shared_ptr<support::Writer> Stdout;  // null: the process's standard output
  std::shared_ptr<support::Writer> Stderr;  // null: the process's standard error
  std::string NetworkMode;
  bool Privileged = false;
  std::string UsernsMode;
  std::string Platform;
  std::string Options;
  std::vector<std::string> NetworkAliases;
  std::set<std::string> ExposedPorts;                            // "80/tcp"
  std::map<std::string, std::vector<PortBinding>> PortBindings;  // "80/tcp" -> bindings
  bool AutoRemove = false;
  std::vector<std::string> ValidVolumes;
  // Labels of the container, which also go to the volumes of Mounts named
  // in OwnVolumes when the container's creation makes them (the volumes
  // that belong to the container's run alone, not those it shares).
  std::map<std::string, std::string> Labels;
  std::set<std::string> OwnVolumes;
  // A directory of the runner machine, not there yet, that Binds put at
  // "<engine dir>/workflow". The handle makes it (its parent owner-only,
  // itself open to every container user) when it creates the container,
  // checks after the start that the container sees it, and removes it with
  // the container.
  std::string LocalWorkflowDir;
};

// One file for Copy: a "/"-separated name relative to the destination,
// the permission bits and the content.
struct FileEntry {
  std::string Name;
  int64_t Mode = 0644;
  std::string Body;
};

}  // namespace vellicor::container
