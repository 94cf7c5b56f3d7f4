// Action metadata files, step statuses and the job's expression records.
#include "engine/pkg/model/action.h"

#include <nlohmann/json.hpp>

#include "engine/pkg/model/records_decode.h"
#include "support/gofmt/gofmt.h"
#include "support/text/ascii.h"

namespace vellicor::model {

using support::Error;
using support::yaml::Decoder;

// decodeUsing stores values in lower case, so comparing with lower-case names is enough; "go" is
// accepted by decoding yet none of these predicates holds for it.
bool ActionRunsUsing::IsNode() const {
  return value_ == "node12" || value_ == "node16" || value_ == "node20" || value_ == "node24";
}
bool ActionRunsUsing::IsDocker() const { return value_ == "docker"; }
bool ActionRunsUsing::IsComposite() const { return value_ == "composite"; }

namespace {

// A null node leaves out as it was. Other text is lower-cased before matching, so "Node20" is
// stored as "node20". An unknown value fails with the accepted list and a yaml::Mark payload of
// the file, line and column.
Error decodeUsing(const Decoder& d, const Node& n, ActionRunsUsing& out) {
  if (n.IsNull()) return {};
  std::string text;
  if (Error e = d.Text(n, text)) return e;
  text = support::text::ToLowerASCII(text);
  static const char* const accepted[] = {"composite", "docker", "node12", "node16", "node20", "node24", "go"};
  for (const char* a : accepted) {
    if (text == a) {
      out = ActionRunsUsing(text);
      return {};
    }
  }
  std::string list = "[";
  // Gives "[composite docker node12 node16 node20 node24 go]": list is just "[" (size 1) until the
  // first name, so only later names get a leading space.
  for (const char* a : accepted) list += (list.size() > 1 ? " " : "") + std::string(a);
  list += "]";
  const Node& at = n.Resolve();
  // The message is built by concatenation, not formatting, so a value such as "%d%s" appears in it
  // literally.
  return Error::WithPayload("The runs.using key in action.yml must be one of: " + list + ", got " + text,
                            support::yaml::Mark{d.file(), at.Line(), at.Column()});
}

Error decodeRuns(const Decoder& d, const Node& n, ActionRuns& r) {
  // Unknown keys return no error and are ignored; each known key decodes straight into its field,
  // and each item under steps goes through detail::decodeStep.
  return d.Fields(n, "model.ActionRuns", [&](std::string_view k, const Node& v) -> Error {
    if (k == "using") return decodeUsing(d, v, r.Using);
    if (k == "env") return d.TextMap(v, r.Env);
    if (k == "main") return d.Text(v, r.Main);
    if (k == "pre") return d.Text(v, r.Pre);
    if (k == "pre-if") return d.Text(v, r.PreIf);
    if (k == "post") return d.Text(v, r.Post);
    if (k == "post-if") return d.Text(v, r.PostIf);
    if (k == "image") return d.Text(v, r.Image);
    if (k == "entrypoint") return d.Text(v, r.Entrypoint);
    if (k == "args") return d.Texts(v, r.Args);
    if (k == "steps") {
      return d.List(v, "[]model.Step", r.Steps, [&](const Node& sv, Step& s) { return detail::decodeStep(d, sv, s); });
    }
    return {};
  });
}

Error decodeAction(const Decoder& d, const Node& n, Action& a) {
  return d.Fields(n, "model.Action", [&](std::string_view k, const Node& v) -> Error {
    if (k == "name") return d.Text(v, a.Name);
    if (k == "author") return d.Text(v, a.Author);
    if (k == "description") return d.Text(v, a.Description);
    if (k == "inputs") {
      // Each input is a map of fields decoded like the others, with unknown keys ignored;
      // "required" goes through Bool, so a non-boolean text such as "maybe" fails the read.
      return d.Map(v, "map[string]model.Input", a.Inputs, [&](const Node& iv, Input& in) {
        return d.Fields(iv, "model.Input", [&](std::string_view ik, const Node& x) -> Error {
          if (ik == "description") return d.Text(x, in.Description);
          if (ik == "required") return d.Bool(x, in.Required);
          if (ik == "default") return d.Text(x, in.Default);
          return {};
        });
      });
    }
    if (k == "outputs") {
      return d.Map(v, "map[string]model.Output", a.Outputs, [&](const Node& ov, Output& out) {
        return d.Fields(ov, "model.Output", [&](std::string_view ok, const Node& x) -> Error {
          if (ok == "description") return d.Text(x, out.Description);
          if (ok == "value") return d.Text(x, out.Value);
          return {};
        });
      });
    }
    if (k == "runs") return decodeRuns(d, v, a.Runs);
    if (k == "branding") {
      return d.Fields(v, "model.ActionBranding", [&](std::string_view bk, const Node& x) -> Error {
        if (bk == "color") return d.Text(x, a.Branding.Color);
        if (bk == "icon") return d.Text(x, a.Branding.Icon);
        return {};
      });
    }
    return {};
  });
}

}  // namespace

// Parse and decode failures come back as errors; any exception thrown along the way is turned into
// an error prefixed "read action: ".
support::Result<Action> ReadAction(std::string_view text, std::string_view file) {
  try {
    auto root = detail::parseDocument(text, file);
    if (!root) return support::Fail(root.error());
    Action a;
    if (Error e = decodeAction(Decoder(std::string(file)), *root, a)) return support::Fail(e);
    // The defaults are applied after decoding, so a key given as an empty string also ends up as
    // "always()".
    if (a.Runs.PreIf.empty()) a.Runs.PreIf = "always()";
    if (a.Runs.PostIf.empty()) a.Runs.PostIf = "always()";
    return a;
  } catch (const std::exception& e) {
    return support::Fail(Error::New(std::string("read action: ") + e.what()));
  }
}

// Reads the whole stream first; a read error is returned as it is.
support::Result<Action> ReadAction(support::Reader& in, std::string_view file) {
  auto text = support::ReadAll(in);
  if (!text) return support::Fail(text.error());
  return ReadAction(std::string_view(*text), file);
}

// ---- step status

std::string stepStatus::String() const {
  // Only 0, 1 and 2 have a text; any other value gives "".
  switch (value) {
    case 0: return "success";
    case 1: return "failure";
    case 2: return "skipped";
    default: return "";
  }
}

// The match is exact and case-sensitive; on failure value is left unchanged and the text is quoted
// with %q.
Error stepStatus::UnmarshalText(std::string_view text) {
  if (text == "success") value = 0;
  else if (text == "failure") value = 1;
  else if (text == "skipped") value = 2;
  else return support::gofmt::Errorf("invalid step status %q", std::string(text));
  return {};
}

// ---- expression records

namespace {

using Record = support::Value::Record;

support::Value textTable(const StringMap& m) {
  support::Value::Object o;
  for (const auto& [k, v] : m) o.emplace(k, support::Value(v));
  return support::Value(std::move(o));
}

// ordered_json keeps keys in insertion order, that is, the order in which the map is iterated.
nlohmann::ordered_json jsonTable(const StringMap& m) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

std::string dump(const nlohmann::ordered_json& j) {
  // Compact output (indent -1) with non-ASCII kept as is; invalid UTF-8 is replaced with U+FFFD
  // rather than throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string StepResult::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["outputs"] = jsonTable(Outputs);
  // An out-of-range status marshals as "".
  j["conclusion"] = Conclusion.MarshalText();
  j["outcome"] = Outcome.MarshalText();
  return dump(j);
}

support::Value StepResult::AsValue() const {
  return Record{"StepResult",
                {{"Outputs", "outputs", textTable(Outputs)},
                 {"Conclusion", "conclusion", Conclusion.String()},
                 {"Outcome", "outcome", Outcome.String()}}};
}

std::string JobContext::MarshalJSON() const {
  nlohmann::ordered_json j;
  // The key order of the output follows these assignments: status, container, services.
  j["status"] = Status;
  j["container"] = {{"id", Container.ID}, {"network", Container.Network}};
  // Starting from object() makes an empty Services come out as {} rather than null.
  nlohmann::ordered_json services = nlohmann::ordered_json::object();
  for (const auto& [name, s] : Services) services[name] = {{"id", s.ID}};
  j["services"] = std::move(services);
  return dump(j);
}

support::Value JobContext::AsValue() const {
  support::Value::Object services;
  for (const auto& [name, service] : Services) {
    services.emplace(name, Record{"JobContextService", {{"ID", "id", service.ID}}});
  }
  return Record{
      "JobContext",
      {{"Status", "status", Status},
       {"Container", "container",
        Record{"JobContextContainer", {{"ID", "id", Container.ID}, {"Network", "network", Container.Network}}}},
       {"Services", "services", std::move(services)}}};
}

std::string WorkflowCallResult::MarshalJSON() const {
  nlohmann::ordered_json j;
  // Unlike StepResult's "outputs", the key here is capitalised.
  j["Outputs"] = jsonTable(Outputs);
  return dump(j);
}

support::Value WorkflowCallResult::AsValue() const {
  // The empty string is the field's JSON key, meaning it has none.
  return Record{"WorkflowCallResult", {{"Outputs", "", textTable(Outputs)}}};
}

support::Value Needs::AsValue() const {
  return Record{"Needs", {{"Outputs", "outputs", textTable(Outputs)}, {"Result", "result", Result}}};
}

}  // namespace vellicor::model
