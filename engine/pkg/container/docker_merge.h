// Applying a container's option text to the settings the engine made for
// it, and the valid-volume policy every created container goes through.
// Plain functions: any thread may call them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/container/container_types.h"
#include "engine/pkg/container/docker_cli.h"
#include "engine/pkg/container/docker_types.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/safefs/safefs.h"

namespace vellicor::container {

// Applies input.Options (`docker run` flags) to the base records: the
// options may add and replace settings but never clear them; they never
// change Privileged, the network mode, or drop the engine's binds and
// mounts. The option text is treated as coming from a workflow: flags that
// would read files or the environment of the runner machine are refused.
// On an error the records are left unchanged.
support::Error mergeContainerConfigs(const support::Context& ctx, const NewContainerInput& input,
                                     ContainerConfig& config, container::HostConfig& hostConfig);

// Where the engine finds the host paths of binds, and what a container's
// creation holds for it.
struct bindPlacement {
  // The engine runs elsewhere and sees files the runner cannot: a bind is
  // judged by its text and handed on as written, never as checked.
  bool engineElsewhere = false;
  // The folders of the binds that a job could change between their check
  // and the container's start (validVolumes::MayChange): each is handed to
  // the engine as a volume of this folder, opened without following a link
  // and named by its descriptor, which must stay open until the container
  // has started (the container handle keeps them until its removal).
  std::vector<support::safefs::Fd> held;
};

// Keeps only the binds, mounts and --volumes-from sources that match one of
// input.ValidVolumes (all are dropped when the list is empty). A bind of a
// host path is judged by where it leads on this machine (validVolumes::Bind)
// and handed to the engine as that path, or, when a job could change what
// it names before the engine mounts it, as a held folder (see
// bindPlacement); a relative source that climbs out of its directory is
// dropped. Without a placement, binds are handed as the paths they lead to
// and nothing is held. Never fails; what is dropped is logged.
void sanitizeConfig(const support::Context& ctx, const NewContainerInput& input, ContainerConfig& config,
                    container::HostConfig& hostConfig, bindPlacement* place = nullptr);

// The option text read as container creation reads it: split by shell
// rules and parsed by the option flags ("container_flags", interspersed,
// no access to the runner machine). Creation and the check of a
// workflow's options both read it here. Errors: "Cannot split container
// options: '%s': '%w'", "Cannot parse container options: '%s': '%w'".
struct optionFlags {
  std::unique_ptr<support::flags::FlagSet> flags;
  std::unique_ptr<containerOptions> options;  // bound to flags
};
support::Result<optionFlags> parseOptionFlags(const std::string& options);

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
  friend class validVolumes;
  std::vector<std::string> alternatives_;  // the pattern with its braces expanded
};

// A container's valid volumes, ready to judge its binds and mounts.
//
// A bind of a host path is judged by the path it leads to on this machine
// (ResolveHostPath), every link followed, and the engine gets that path:
// a link in a listed folder that leads out of the list leads the bind
// nowhere. The listed folders are themselves taken where their links lead
// (/var/run/docker.sock where /var/run is a link to /run), but a link is
// followed there only in a folder that no listed pattern reaches, since a
// job could have made a link in any folder it can bind.
class validVolumes {
 public:
  // Patterns that do not compile are handed to `bad` and left out.
  static validVolumes Compile(const std::vector<std::string>& patterns,
                              const std::function<void(const std::string&, const support::Error&)>& bad = nullptr);

  // Whether a named volume (or a container of --volumes-from) is listed.
  bool AllowsName(std::string_view name) const;

  // The source the engine gets for a bind of `source`: an absolute path
  // resolved, a relative one as written when it stays in its directory.
  // `bindText`: the source is written in a "source:target" bind, which
  // cannot name a path with a colon. The error says what the bind would
  // give, as "the host path \"/x\", which container.valid_volumes does not
  // list". A source holding a NUL byte is refused.
  support::Result<std::string> Bind(const std::string& source, bool bindText) const;

  // The source of a bind that an engine of another machine mounts from its
  // own files: judged by its clean text alone, handed on as written.
  support::Result<std::string> BindElsewhere(const std::string& source) const;

  // Whether a job could change what the link-free path `resolved` names
  // before the engine mounts it: a folder on its way is one that a listed
  // pattern reaches (a job that binds it may rename and link below it),
  // unless the list allows every path anyway.
  bool MayChange(const std::string& resolved) const;

 private:
  // The alternatives of `written` that name a path, with the folder before
  // their first wildcard where its links lead (when that differs); a link
  // is followed only in a folder that `bindable` does not reach.
  static std::vector<std::string> resolvedForms(const std::vector<std::string>& written, const volumePattern& bindable);
  bool matches(std::string_view text) const;
  std::vector<volumePattern> patterns_;  // as written
  bool everyPath_ = false;               // a pattern matches every absolute path
  volumePattern resolved_;               // the listed folders where their links lead
};

}  // namespace vellicor::container
