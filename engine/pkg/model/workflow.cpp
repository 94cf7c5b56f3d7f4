// Accessors of the workflow records.
#include "engine/pkg/model/workflow.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <mutex>

#include "engine/pkg/model/records_decode.h"
#include "support/gofmt/gofmt.h"
#include "support/log/log.h"
#include "support/text/ascii.h"
#include "support/text/hex.h"

namespace vellicor::model {

// Implements the on-demand accessors of workflow records: each resolves a raw YAML node, switches
// on its kind and decodes it with one shared Decoder that carries no file name. Most decode
// failures go through decodeNode, which hands them to a process-wide hook held under a mutex and
// replaced by SetOnDecodeNodeError; the accessor then returns an empty or absent result. Job and
// step kinds are picked by matching the `uses` text, and strategy settings parse their string
// forms with fallbacks. GetJob is the one accessor that writes into a record.
const support::ErrorKind BoundPassed("bound passed");

using support::Error;
using support::yaml::Decoder;
using support::yaml::Kind;
namespace log = support::log;

// ---- the decode hook

namespace {

// Guards hookPtr. Readers copy the shared_ptr under the lock, so a hook that is being replaced
// stays alive while a call still runs it.
std::mutex hookMu;
std::shared_ptr<const DecodeNodeErrorHook> hookPtr =
    std::make_shared<const DecodeNodeErrorHook>(DefaultOnDecodeNodeError);

// Returns a copy so the hook runs outside the lock; a hook that itself called SetOnDecodeNodeError
// would otherwise block on the non-recursive mutex.
std::shared_ptr<const DecodeNodeErrorHook> currentHook() {
  std::lock_guard lock(hookMu);
  return hookPtr;
}

// Accessors decode without a file name: the records do not know theirs.
const Decoder& decoder() {
  // A function-local static, so it is built once, with thread-safe initialisation.
  static const Decoder d;
  return d;
}

}  // namespace

void DefaultOnDecodeNodeError(const Node& node, std::string_view targetType, const Error& err) {
  log::Std().Errorf("Failed to decode node %v into %s: %v", node, targetType, err);
}

DecodeNodeErrorHook SetOnDecodeNodeError(DecodeNodeErrorHook hook) {
  // Builds the new holder before taking the lock, keeping the allocation out of the locked
  // section.
  auto next = std::make_shared<const DecodeNodeErrorHook>(std::move(hook));
  std::lock_guard lock(hookMu);
  // The replaced callable is returned by value; it is empty when an empty hook had been installed
  // earlier.
  DecodeNodeErrorHook previous = *hookPtr;
  hookPtr = std::move(next);
  return previous;
}

bool decodeNode(const Node& node, std::string_view targetType, const Error& err) {
  // An empty Error means success, and the hook is not consulted.
  if (!err) return true;
  auto hook = currentHook();
  // Checks both the pointer and that the std::function holds a target, since an installed empty
  // hook means no reporting.
  if (hook && *hook) (*hook)(node, targetType, err);
  return false;
}

// ---- Workflow

std::vector<std::string> Workflow::On() const {
  const Node& n = RawOn.Resolve();
  std::vector<std::string> out;
  // Example: `on: push` gives {"push"}, `on: [push, pull_request]` gives both names, and a mapping
  // gives its keys in pair order with their values ignored. Any other kind gives an empty list.
  switch (n.kind()) {
    case Kind::Scalar: {
      // Logged and read as no events, as a sequence that does not decode.
      std::string v;
      if (Error e = decoder().Text(n, v)) {
        log::Std().Error(e.Message());
        return {};
      }
      return {v};
    }
    case Kind::Sequence:
      if (Error e = decoder().Texts(n, out)) {
        log::Std().Error(e.Message());
        return {};
      }
      return out;
    case Kind::Mapping:
      for (size_t i = 0; i < n.PairCount(); ++i) out.push_back(n.KeyAt(i).Resolve().Value());
      return out;
    default: return {};
  }
}

// Only the mapping form carries per-event values. The whole mapping is decoded into one generic
// Value before the lookup, so a decode failure anywhere in `on` hides every event.
std::optional<support::Value> Workflow::OnEvent(std::string_view event) const {
  const Node& n = RawOn.Resolve();
  if (n.kind() != Kind::Mapping) return std::nullopt;
  support::Value v;
  if (!decodeNode(n, "*map[string]interface {}", decoder().Any(n, v))) return std::nullopt;
  const support::Value* found = v.Find(event);
  if (!found) return std::nullopt;
  return *found;
}

std::vector<std::string> Workflow::OnSchedule() const {
  std::vector<std::string> out;
  auto schedule = OnEvent("schedule");
  // Example: `schedule: [{cron: "x"}, 5]` gives {"x"}. Entries that are not objects, or whose cron
  // is not a string, are skipped, and an absent or non-array schedule gives an empty list.
  if (!schedule || !schedule->IsArray()) return out;
  for (const support::Value& entry : schedule->AsArray()) {
    if (!entry.IsObject()) continue;
    const support::Value* cron = entry.Find("cron");
    if (cron && cron->IsString()) out.push_back(cron->AsString());
  }
  return out;
}

std::optional<WorkflowDispatch> Workflow::WorkflowDispatchConfig() const {
  const Node& n = RawOn.Resolve();
  switch (n.kind()) {
    case Kind::Scalar:
      // The scalar and sequence forms only say the trigger exists, so they give an empty
      // WorkflowDispatch with no inputs.
      if (n.Value() == "workflow_dispatch") return WorkflowDispatch{};
      return std::nullopt;
    case Kind::Sequence: {
      std::vector<std::string> events;
      // A sequence that cannot be decoded is reported to the hook and counts as no trigger.
      if (!decodeNode(n, "*[]string", decoder().Texts(n, events))) return std::nullopt;
      for (const auto& e : events)
        if (e == "workflow_dispatch") return WorkflowDispatch{};
      return std::nullopt;
    }
    case Kind::Mapping: {
      const Node* v = n.Get("workflow_dispatch");
      if (!v) return std::nullopt;
      WorkflowDispatch out;
      if (!decodeNode(*v, "*model.WorkflowDispatch", detail::decodeWorkflowDispatch(decoder(), *v, out)))
        return std::nullopt;
      return out;
    }
    default: return std::nullopt;
  }
}

WorkflowCall Workflow::WorkflowCallConfig() const {
  const Node& n = RawOn.Resolve();
  // Only the mapping form is read, so `on: workflow_call` or a sequence naming it also gives an
  // empty config.
  if (n.kind() != Kind::Mapping) return {};
  const Node* v = n.Get("workflow_call");
  if (!v) return {};
  WorkflowCall out;
  if (!decodeNode(*v, "*model.WorkflowCall", detail::decodeWorkflowCall(decoder(), *v, out))) return {};
  return out;
}

// Writes the defaults into the stored job itself, so later calls and every holder of the pointer
// see them. An absent id and an id with a null entry both give null.
std::shared_ptr<Job> Workflow::GetJob(std::string_view jobID) {
  auto it = Jobs.find(std::string(jobID));
  if (it == Jobs.end() || !it->second) return nullptr;
  Job& j = *it->second;
  if (j.Name.empty()) j.Name = it->first;
  if (j.If.Value().empty()) j.If.SetValue("success()");
  return it->second;
}

// Ids come in map order, which is sorted by id rather than document order, and ids of null jobs
// are included.
std::vector<std::string> Workflow::GetJobIDs() const {
  std::vector<std::string> ids;
  ids.reserve(Jobs.size());
  for (const auto& [id, job] : Jobs) ids.push_back(id);
  return ids;
}

// Example: Group "ci" with an empty CancelInProgress gives {group: ci}; with both empty it gives
// an empty mapping.
Node RawConcurrency::MarshalYAML() const {
  if (!RawExpression.empty()) return Node::String(RawExpression);
  std::vector<Node> kv;
  if (!Group.empty()) {
    kv.push_back(Node::String("group"));
    kv.push_back(Node::String(Group));
  }
  if (!CancelInProgress.empty()) {
    kv.push_back(Node::String("cancel-in-progress"));
    kv.push_back(Node::String(CancelInProgress));
  }
  return Node::Mapping(std::move(kv));
}

// ---- Job

namespace {

// A scalar as one entry, a sequence as its entries; else nothing.
std::vector<std::string> scalarOrSequence(const Node& raw) {
  // Example: `needs: build` gives {"build"}, `needs: [a, b]` gives both, and a mapping or an
  // absent key gives nothing.
  const Node& n = raw.Resolve();
  if (n.kind() == Kind::Scalar) {
    std::string v;
    if (!decodeNode(n, "*string", decoder().Text(n, v))) return {};
    return {v};
  }
  if (n.kind() == Kind::Sequence) {
    std::vector<std::string> out;
    if (!decodeNode(n, "*[]string", decoder().Texts(n, out))) return {};
    return out;
  }
  return {};
}

// An absent or non-mapping node gives an empty table, while a mapping that fails to decode gives
// none, so callers can tell no env from a broken one.
std::optional<StringMap> environment(const Node& raw) {
  const Node& n = raw.Resolve();
  if (n.kind() != Kind::Mapping) return StringMap{};
  StringMap out;
  if (!decodeNode(n, "*map[string]string", decoder().TextMap(n, out))) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> Job::Needs() const { return scalarOrSequence(RawNeeds); }

// Example: `{group: g, labels: [l1, l2]}` gives {"l1", "l2", "g"}. The group comes last, and only
// when it is not empty; other keys are ignored because the callback returns no error for them.
std::vector<std::string> Job::RunsOn() const {
  const Node& n = RawRunsOn.Resolve();
  if (n.kind() != Kind::Mapping) return scalarOrSequence(n);
  std::string group;
  Node labels;
  Error err =
      decoder().Fields(n, "struct { Group string; Labels yaml.Node }", [&](std::string_view k, const Node& v) -> Error {
        if (k == "group") return decoder().Text(v, group);
        // The labels are kept as a node and decoded afterwards by scalarOrSequence, so a bad
        // labels value is reported on its own with its own target type.
        if (k == "labels") labels = v;
        return {};
      });
  if (!decodeNode(n, "*struct { Group string; Labels yaml.Node }", err)) return {};
  std::vector<std::string> out = scalarOrSequence(labels);
  if (!group.empty()) out.push_back(group);
  return out;
}

std::optional<ContainerSpec> Job::Container() const {
  const Node& n = RawContainer.Resolve();
  // A scalar names only the image, and the other fields keep their defaults.
  if (n.kind() == Kind::Scalar) {
    ContainerSpec spec;
    if (!decodeNode(n, "*string", decoder().Text(n, spec.Image))) return std::nullopt;
    return spec;
  }
  if (n.kind() == Kind::Mapping) {
    ContainerSpec spec;
    if (!decodeNode(n, "*model.ContainerSpec", detail::decodeContainerSpec(decoder(), n, spec))) return std::nullopt;
    return spec;
  }
  return std::nullopt;
}

std::optional<StringMap> Job::Environment() const { return environment(Env); }

std::optional<StringMap> Job::Secrets() const {
  const Node& n = RawSecrets.Resolve();
  // Unlike Environment, a non-mapping node gives none here, so `secrets: inherit` yields none from
  // this method and true from InheritSecrets.
  if (n.kind() != Kind::Mapping) return std::nullopt;
  StringMap out;
  if (!decodeNode(n, "*map[string]string", decoder().TextMap(n, out))) return std::nullopt;
  return out;
}

bool Job::InheritSecrets() const {
  const Node& n = RawSecrets.Resolve();
  return n.kind() == Kind::Scalar && n.Value() == "inherit";
}

std::optional<std::map<std::string, std::vector<support::Value>>> Job::Matrix() const {
  if (!Strategy) return std::nullopt;
  const Node& n = Strategy->RawMatrix.Resolve();
  if (n.kind() != Kind::Mapping) return std::nullopt;
  std::map<std::string, std::vector<support::Value>> out;
  const Decoder& d = decoder();
  // Each dimension must be a sequence whose items decode as generic Values. One bad dimension
  // makes the whole matrix none.
  Error err = d.Map(n, "map[string][]interface {}", out, [&](const Node& v, std::vector<support::Value>& list) {
    return d.List(v, "[]interface {}", list, [&](const Node& item, support::Value& slot) { return d.Any(item, slot); });
  });
  if (!decodeNode(n, "*map[string][]interface {}", err)) return std::nullopt;
  return out;
}

std::pair<JobType, Error> Job::Type() const {
  // An empty `uses` is an ordinary job and carries no error.
  if (Uses.empty()) return {JobTypeDefault, {}};
  static const RE2 workflowFile(R"(\.(ya?ml)(?:$|@))");
  static const RE2 remotePath(R"(^[^.](.+?/){2,}.+\.ya?ml@)");
  static const RE2 atRef(R"(\.ya?ml@)");
  // Example: "./a.yml" starts with "./" and is local. "org/repo/.github/workflows/a.yml@main"
  // starts with a character other than '.', has at least two '/'-ended segments and ends its path
  // in ".yml@", so it is remote. "org/repo/a.yml" has no '@' and falls to invalid.
  if (RE2::PartialMatch(Uses, workflowFile)) {
    if (Uses.starts_with("./")) return {JobTypeReusableWorkflowLocal, {}};
    if (RE2::PartialMatch(Uses, remotePath) && RE2::PartialMatch(Uses, atRef))
      return {JobTypeReusableWorkflowRemote, {}};
  }
  // Every other non-empty `uses`, including one without a YAML suffix, is invalid, and the error
  // names it.
  return {JobTypeInvalid,
          support::gofmt::Errorf("`uses` key references invalid workflow path '%s'. Must start with './' if it's a "
                                 "local workflow, or must start with '<org>/<repo>/' and include an '@' if it's a "
                                 "remote workflow",
                                 Uses)};
}

// Values 0 to 2 have names; any other value gives "unknown".
std::string JobType::String() const {
  switch (value) {
    case 0: return "default";
    case 1: return "local-reusable-workflow";
    case 2: return "remote-reusable-workflow";
    default: return "unknown";
  }
}

// ---- Strategy

namespace {

// Go's strconv.ParseInt(s, 10, 64): the value, or the error text with the
// nearest limit for a number out of range.
std::pair<int64_t, std::string> parseInt64(const std::string& s) {
  // One leading sign is allowed, then digits only. An empty text, a lone "+" or "12a" is invalid
  // syntax with value 0.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  bool digits = !body.empty();
  for (char c : body) digits = digits && c >= '0' && c <= '9';
  if (!digits) return {0, "strconv.ParseInt: parsing " + support::gofmt::Quote(s) + ": invalid syntax"};
  uint64_t u = 0;
  // Parsed as unsigned so that the magnitude of the minimum int64, one more than the maximum,
  // still fits.
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), u);
  constexpr uint64_t maxPos = uint64_t(std::numeric_limits<int64_t>::max());
  // Example: "-9223372036854775808" has u = maxPos + 1, which is allowed when negative.
  // "9223372036854775808" exceeds maxPos and gives the maximum with an out-of-range error, as does
  // any text above the uint64 range.
  if (ec == std::errc::result_out_of_range || u > maxPos + (neg ? 1 : 0)) {
    return {neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
            "strconv.ParseInt: parsing " + support::gofmt::Quote(s) + ": value out of range"};
  }
  // 0 - u wraps in unsigned arithmetic to the two's-complement negative, so u = maxPos + 1 becomes
  // the minimum without signed overflow.
  return {neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u), {}};
}

}  // namespace

int64_t Strategy::GetMaxParallel() const {
  if (MaxParallelString.empty()) return 4;
  auto [v, err] = parseInt64(MaxParallelString);
  if (!err.empty()) {
    log::Std().Errorf("Failed to parse 'max-parallel' option: %v", err);
    // Out-of-range input keeps the nearest limit, so "99999999999999999999" gives the int64
    // maximum, while "abc" gives 0; both are logged.
    return err.ends_with("invalid syntax") ? 0 : v;
  }
  return v;
}

bool Strategy::GetFailFast() const {
  // The raw text is logged at debug level before parsing.
  log::Std().Debug(FailFastString);
  const std::string& s = FailFastString;
  if (s.empty()) return true;
  // Example: "yes" matches neither list, so it is logged as invalid syntax and gives false, while
  // an empty text gives true.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  log::Std().Errorf("Failed to parse 'fail-fast' option: %v",
                    "strconv.ParseBool: parsing " + support::gofmt::Quote(s) + ": invalid syntax");
  return false;
}

// ---- Step

std::string StepType::String() const {
  // Each of the seven StepType constants has a name, including "invalid"; other values give
  // "unknown".
  switch (value) {
    case 0: return "run";
    case 1: return "docker";
    case 2: return "local-action";
    case 3: return "remote-action";
    case 4: return "local-reusable-workflow";
    case 5: return "remote-reusable-workflow";
    case 6: return "invalid";
    default: return "unknown";
  }
}

std::string Step::String() const {
  if (!Name.empty()) return Name;
  if (!Uses.empty()) return Uses;
  if (!Run.empty()) return Run;
  return ID;
}

std::optional<StringMap> Step::Environment() const { return environment(Env); }

namespace {

// The name of an input's variable: upper case, every character other than
// A-Z, 0-9 and "-" replaced by one "_".
std::string inputVariable(std::string_view name) {
  // Example: "node-version" gives "INPUT_NODE-VERSION", and "my input.x" gives "INPUT_MY_INPUT_X".
  std::string out = "INPUT_";
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      char u = support::text::ToUpperASCII(static_cast<char>(c));
      out += ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-') ? u : '_';
      ++i;
      continue;
    }
    // One character of several bytes; an invalid byte counts as one.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Continuation bytes must have the form 10xxxxxx, and a sequence cut short by the end of the
    // name is invalid. A lone byte from 0x80 to 0xBF gets length 1 and so becomes one '_'.
    bool valid = len > 1 && i + len <= name.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
    if (!valid) len = 1;
    std::string_view ch = name.substr(i, len);
    // The two letters whose upper case is ASCII: dotless i and long s.
    if (ch == "\xC4\xB1") out += 'I';
    else if (ch == "\xC5\xBF") out += 'S';
    else out += '_';
    // Each character, or each invalid byte, adds exactly one output character.
    i += len;
  }
  return out;
}

}  // namespace

StringMap Step::GetEnv() const {
  // An env that cannot be decoded counts as empty, so the `with` inputs still apply.
  StringMap env = Environment().value_or(StringMap{});
  // Inputs are written after env, so an input replaces an env entry with the same variable name.
  // Example: "a b" and "a_b" both map to INPUT_A_B; in map order "a_b" comes last and wins.
  for (const auto& [k, v] : With) env[inputVariable(k)] = v;
  return env;
}

std::string Step::ShellCommand() const {
  // An empty shell means bash. An unknown shell is returned as its own template, as the last line
  // shows.
  if (Shell.empty() || Shell == "bash") return "bash --noprofile --norc -e -o pipefail {0}";
  if (Shell == "pwsh") return "pwsh -command . '{0}'";
  if (Shell == "python") return "python {0}";
  if (Shell == "sh") return "sh -e {0}";
  if (Shell == "cmd") return "cmd /D /E:ON /V:OFF /S /C \"CALL \"{0}\"\"";
  if (Shell == "powershell") return "powershell -command . '{0}'";
  return Shell;
}

StepType Step::Type() const {
  // A step with both `run` and `uses`, or with neither, is invalid.
  if (!Run.empty()) return Uses.empty() ? StepTypeRun : StepTypeInvalid;
  if (Uses.empty()) return StepTypeInvalid;
  if (Uses.starts_with("docker://")) return StepTypeUsesDockerURL;
  // Only paths under "./.github/workflows" ending in .yml or .yaml are local workflows, so
  // "./.github/workflows/ci.yml" gives 4 and "./my-action" falls to the local action kind below.
  if (Uses.starts_with("./.github/workflows") && (Uses.ends_with(".yml") || Uses.ends_with(".yaml")))
    return StepTypeReusableWorkflowLocal;
  if (!Uses.starts_with("./") && Uses.find(".github/workflows") != std::string::npos &&
      (Uses.find(".yml@") != std::string::npos || Uses.find(".yaml@") != std::string::npos))
    return StepTypeReusableWorkflowRemote;
  if (Uses.starts_with("./")) return StepTypeUsesActionLocal;
  return StepTypeUsesActionRemote;
}

std::string Step::UsesHash() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A one-shot SHA-256 digest; len receives its 32 bytes, so the hex text has 64 characters.
  EVP_Digest(Uses.data(), Uses.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out = support::text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  return out;
}

}  // namespace vellicor::model
