// Runner labels: "name", "name:schema" or "name:schema:argument". A label
// says which runs-on word the runner serves and how: on its own host
// ("host") or in a container of an image ("docker", argument
// "//image").
// Plain functions and values: any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::labels {

inline constexpr std::string_view SchemeHost = "host";
inline constexpr std::string_view SchemeDocker = "docker";
// The platform of a host label: the engine runs such jobs on the host.
inline constexpr std::string_view SelfHosted = "-self-hosted";
// The image of jobs whose runs-on names no label of the runner.
inline constexpr std::string_view DefaultImage = "pondweld/runner-images:ubuntu-latest";

struct Label {
  std::string Name;
  std::string Schema;
  std::string Arg;

  bool operator==(const Label&) const = default;
};

// Splits the text into name, schema and argument (which may hold ":");
// a missing schema is "host". Fails with "unsupported schema: %s" unless
// the schema is exactly "host" or "docker".
support::Result<Label> Parse(std::string_view text);

// The runner's labels in the order of the configuration or the
// registration file. Built once, then only read.
struct Labels : std::vector<Label> {
  using std::vector<Label>::vector;

  // True when a label runs its jobs in a container.
  bool RequireDocker() const;
  // The platform for a job's runs-on list: that of the first entry naming
  // a label (a later label of the same name wins); SelfHosted for a host
  // label, the image for a docker label; DefaultImage when none matches.
  std::string PickPlatform(const std::vector<std::string>& runsOn) const;
  std::vector<std::string> Names() const;
  // The labels as texts again: name[:schema[:arg]].
  std::vector<std::string> ToStrings() const;
};

}  // namespace vellicor::labels
