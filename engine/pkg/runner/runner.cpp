/*
 * Settles a run's event payload and instance token from its Config. configure picks eventJSON in a
 * fixed order: the EventJSON text as given, else the file at EventPath, else the Inputs encoded as
 * {"inputs":{...}}, else "{}". A failed read or encoding fails configure and so New, which hands
 * the config to newRunnerWithParts with the default job parts. Results of a called workflow's jobs
 * are recorded under the caller's lock.
 */
#include "engine/pkg/runner/runner.h"

#include <nlohmann/json.hpp>

#include "engine/pkg/runner/job_parts.h"
#include "support/io/io.h"

namespace vellicor::runner {

namespace {

// A missing name and a present empty value both give "", so callers cannot tell them apart.
std::string secret(const StringMap& secrets, const std::string& name) {
  auto it = secrets.find(name);
  return it == secrets.end() ? std::string() : it->second;
}

// Compact JSON with sorted keys, <, > and & written as \u003c, \u003e and
// \u0026 (they can only stand inside strings, so replacing them in the
// whole text is exact).
Result<std::string> encodeInputs(const StringMap& inputs) {
  try {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : inputs) obj[k] = v;
    // nlohmann::json objects keep keys in a std::map, so they come out sorted: {"b":"2","a":"1"}
    // dumps as {"inputs":{"a":"1","b":"2"}}. dump(-1) writes it compact, and the replace handler
    // swaps invalid UTF-8 for U+FFFD instead of throwing.
    std::string text = nlohmann::json{{"inputs", obj}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out += c;
      }
    }
    return out;
  } catch (const std::exception& e) {
    return support::Fail(Error::New(e.what()));
  }
}

}  // namespace

std::string Config::GetToken() const {
  std::string token = secret(Secrets, "GITHUB_TOKEN");
  // TUVEL_TOKEN wins only when it is non-empty: with GITHUB_TOKEN "x" and an empty TUVEL_TOKEN the
  // token stays "x".
  if (std::string t = secret(Secrets, "TUVEL_TOKEN"); !t.empty()) token = t;
  return token;
}

void caller::setReusedWorkflowJobResult(const std::string& jobName, const std::string& result) {
  // Jobs of a called workflow may report from different threads; a later result for the same job
  // name replaces the earlier one.
  std::lock_guard lock(updateResultLock);
  reusedWorkflowJobResults[jobName] = result;
}

Result<std::shared_ptr<Runner>> runnerImpl::configure() {
  // Reset first so that a repeated configure does not keep an earlier payload; with no config the
  // payload stays "{}".
  eventJSON = "{}";
  if (!config) return std::static_pointer_cast<Runner>(shared_from_this());
  // EventJSON is taken as is and never parsed, and EventPath is then not read at all, even when it
  // names a missing file.
  if (!config->EventJSON.empty()) {
    eventJSON = config->EventJSON;
  } else if (!config->EventPath.empty()) {
    support::log::Std().Debugf("Reading event.json from %s", config->EventPath);
    auto text = support::ReadFile(config->EventPath);
    if (!text) return support::Fail(text.error());
    eventJSON = std::move(*text);
  } else if (!config->Inputs.empty()) {
    auto text = encodeInputs(config->Inputs);
    if (!text) return support::Fail(text.error());
    eventJSON = std::move(*text);
  }
  return std::static_pointer_cast<Runner>(shared_from_this());
}

Result<std::shared_ptr<Runner>> New(std::shared_ptr<const Config> config) {
  return newRunnerWithParts(std::move(config), defaultJobParts());
}

}  // namespace vellicor::runner
