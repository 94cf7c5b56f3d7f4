/*
 * Turns a task from the instance into input for the workflow engine. It reads string and event
 * entries from the task's context Struct. It encodes event objects as JSON the way Go's
 * encoding/json does: sorted keys, compact, shortest numbers. It builds a single-job workflow
 * whose needs are the task's needs, each one a finished placeholder job. fromProto converts
 * protobuf values into support::Value recursively, and appendJSON and encodeEventJSON call each
 * other for nested objects.
 */
#include "internal/app/run/task.h"

#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "engine/pkg/model/workflow.h"
#include "protocol/runner/v1/enums.h"
#include "protocol/runner/v1/messages.pb.h"
#include "support/gofmt/gofmt.h"
#include "support/text/ascii.h"
#include "support/text/json.h"
#include "support/yaml/yaml.h"

namespace vellicor::run {

using support::Value;

namespace {

// Null values and values with no kind set fall to the default branch and become an empty Value.
Value fromProto(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kBoolValue: return Value(v.bool_value());
    case google::protobuf::Value::kNumberValue: return Value(v.number_value());
    case google::protobuf::Value::kStringValue: return Value(v.string_value());
    case google::protobuf::Value::kListValue: {
      Value::Array items;
      for (const auto& item : v.list_value().values()) items.push_back(fromProto(item));
      return Value(std::move(items));
    }
    case google::protobuf::Value::kStructValue: {
      Value::Object fields;
      for (const auto& [k, item] : v.struct_value().fields()) fields.emplace(k, fromProto(item));
      return Value(std::move(fields));
    }
    default: return Value();
  }
}

// Go's form of a float64 in JSON: plain digits unless the exponent is
// below -6 or at least 21, the exponent without leading zeros.
void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // the instance never sends these; JSON has no form for them
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  // Zero stays fixed. For example, 1.5 gives "1.5", while 1e21 and 1e-7 switch to scientific form.
  // to_chars without a precision gives the shortest text that reads back as the same double.
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (sci) {
    auto e = text.find('e');
    // Scientific to_chars writes at least two exponent digits, so 1e-7 comes out as "1e-07".
    // Erasing the digit after the sign gives "1e-7". Three-digit exponents have no leading zero
    // and are left alone.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
  }
  out += text;
}

void appendJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: out += v.AsBool() ? "true" : "false"; break;
    // Ints and floats both go through the double path, so an integral value prints without a
    // fraction.
    case Value::Kind::Int:
    case Value::Kind::Float: appendNumber(out, v.AsNumber()); break;
    case Value::Kind::String: support::text::AppendJSONString(out, v.AsString()); break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.AsArray()) {
        if (!first) out += ',';
        first = false;
        appendJSON(out, item);
      }
      out += ']';
      break;
    }
    // Nested objects go back through encodeEventJSON, so keys are sorted at every depth.
    case Value::Kind::Object: out += encodeEventJSON(v.AsObject()); break;
    default: out += "null";
  }
}

// For example, RESULT_FAILURE becomes "failure".
std::string resultName(::runner::v1::Result r) {
  std::string name = ::runner::v1::ToString(r);
  if (name.starts_with("RESULT_")) name.erase(0, 7);
  return support::text::ToLowerASCII(name);
}

}  // namespace

// Missing context, a missing key, and a value that is not a string all read as empty; numbers are
// not turned into text.
std::string contextString(const ::runner::v1::Task& task, const std::string& key) {
  if (!task.has_context()) return {};
  const auto& fields = task.context().fields();
  auto it = fields.find(key);
  if (it == fields.end() || it->second.kind_case() != google::protobuf::Value::kStringValue) return {};
  return it->second.string_value();
}

Value::Object contextEvent(const ::runner::v1::Task& task) {
  if (!task.has_context()) return {};
  const auto& fields = task.context().fields();
  auto it = fields.find("event");
  if (it == fields.end() || it->second.kind_case() != google::protobuf::Value::kStructValue) return {};
  // Only a Struct is accepted as the event; any other kind reads as an empty object.
  return fromProto(it->second).AsObject();
}

std::string encodeEventJSON(const Value::Object& event) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : event) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    support::text::AppendJSONString(out, k);
    out += ':';
    appendJSON(out, v);
  }
  out += '}';
  return out;
}

support::Result<std::pair<std::shared_ptr<model::Workflow>, std::string>> generateWorkflow(
    const ::runner::v1::Task& task) {
  // A payload of exactly MaxWorkflowPayloadBytes is accepted; the check fails only above it.
  if (task.workflow_payload().size() > MaxWorkflowPayloadBytes) {
    return std::unexpected(support::gofmt::Errorf("workflow payload of %d bytes is over the limit of %d bytes",
                                                  task.workflow_payload().size(), MaxWorkflowPayloadBytes));
  }
  auto wf = model::ReadWorkflow(task.workflow_payload());
  if (!wf) return std::unexpected(wf.error());
  std::shared_ptr<model::Workflow> workflow = *wf;
  std::vector<std::string> ids = workflow->GetJobIDs();
  // A payload with no jobs also fails here, with the same message and an empty list.
  if (ids.size() != 1) return std::unexpected(support::gofmt::Errorf("multiple jobs found: %v", ids));
  const std::string jobID = ids.front();

  std::vector<std::string> needIDs;
  // The order of iteration over the protobuf map is not fixed, so the ids are sorted after the
  // loop to give a stable needs list.
  for (const auto& [id, need] : task.needs()) {
    needIDs.push_back(id);
    auto placeholder = std::make_shared<model::Job>();
    for (const auto& [k, v] : need.outputs()) placeholder->Outputs[k] = v;
    placeholder->Result = resultName(need.result());
    workflow->Jobs[id] = placeholder;
  }
  std::sort(needIDs.begin(), needIDs.end());
  std::vector<support::yaml::Node> items;
  for (const auto& id : needIDs) items.push_back(support::yaml::Node::String(id));
  // Indexing with operator[] would store a null entry if the id were absent; the check replaces
  // any null entry with an empty job.
  auto job = workflow->Jobs[jobID];
  if (!job) {
    job = std::make_shared<model::Job>();
    workflow->Jobs[jobID] = job;
  }
  // This replaces whatever needs the payload declared. A task with no needs leaves an empty
  // sequence.
  job->RawNeeds = support::yaml::Node::Sequence(std::move(items));
  return std::pair{workflow, jobID};
}

}  // namespace vellicor::run
