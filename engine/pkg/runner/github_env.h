// The github context of a run and the GITHUB_* variables that mirror it:
// the instance's addresses, the artifact-server variables and a walk
// through nested maps of the event. Pure functions over their arguments;
// any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/runner/run_context.h"
#include "support/value/value.h"

namespace vellicor::runner {

// The instance's address: "https://" put in front unless it already begins
// with "http://" or "https://" in any letter case.
std::string instanceURL(const std::string& githubInstance);
// The instance address followed by "/api/v1".
std::string instanceAPIURL(const std::string& githubInstance);

// Writes ACTIONS_RUNTIME_URL and ACTIONS_RUNTIME_TOKEN: the runner
// process's own values when set, else the artifact server's address and
// the run's random fallback token.
void setActionRuntimeVars(const RunContext& rc, StringMap& env);

// The value under the keys, each level a map; none when a key is missing
// or a level on the way is not a map.
std::optional<support::Value> nestedMapLookup(const support::Value::Object& m, const std::vector<std::string>& keys);

// A new random token for one run: 32 lower-case hex digits from the
// system's random source.
std::string newRuntimeToken();

}  // namespace vellicor::runner
