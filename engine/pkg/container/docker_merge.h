// Applying a container's option text to the settings the engine made for
// it, and the valid-volume policy every created container goes through.
// Plain functions: any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/container/container_types.h"
#include "engine/pkg/container/docker_types.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::container {

// Applies input.Options (`docker run` flags) to the base records: the
// options may add and replace settings but never clear them; they never
// change Privileged, the network mode, or drop the engine's binds and
// mounts. The option text is treated as coming from a workflow: flags that
// would read files or the environment of the runner machine are refused.
// On an error the records are left unchanged.
support::Error mergeContainerConfigs(const support::Context& ctx, const NewContainerInput& input,
                                     ContainerConfig& config, container::HostConfig& hostConfig);

// Keeps only the binds, mounts and --volumes-from sources that match one of
// input.ValidVolumes (all are dropped when the list is empty). Bind sources
// are compared in their cleaned form; a relative source that climbs out of
// its directory is dropped. Never fails; what is dropped is logged.
void sanitizeConfig(const support::Context& ctx, const NewContainerInput& input, ContainerConfig& config,
                    container::HostConfig& hostConfig);

// Whether sanitizeConfig keeps a bind or mount of `source` under
// `validVolumes`: a path (`isPath`) is judged in its cleaned form, and one
// that climbs out of its directory never passes.
bool validVolumeSource(const std::vector<std::string>& validVolumes, const std::string& source, bool isPath);

// The merge rules on their own: a non-empty value of `src` replaces the
// value of `dst`, maps are merged key by key, optional values are taken or
// merged; lists are appended for the container config and replaced for the
// host config.
void mergeContainerConfig(ContainerConfig& dst, const ContainerConfig& src);
void mergeHostConfig(container::HostConfig& dst, const container::HostConfig& src);

// A valid-volume pattern: "*" any run of characters ("/" included), "?" one
// character, [abc], [a-z], [!abc], {a,b} alternatives, "\" escaping.
class volumePattern {
 public:
  static support::Result<volumePattern> Compile(std::string_view pattern);
  bool Match(std::string_view text) const;

 private:
  std::vector<std::string> alternatives_;  // the pattern with its braces expanded
};

}  // namespace vellicor::container
