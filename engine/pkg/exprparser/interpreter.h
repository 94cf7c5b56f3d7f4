// The evaluator of workflow expressions: ${{ ... }} texts evaluated
// against the contexts of a job or a step.
// An evaluator is used by one thread at a time; build one per thread that
// evaluates.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.h"
#include "support/value/value.h"

namespace vellicor::model {
struct Workflow;
struct Run;
}  // namespace vellicor::model

namespace vellicor::exprparser {

// The status function a condition gets when it names none itself:
// "x" with DefaultStatusCheckSuccess is evaluated as success() && (x).
enum DefaultStatusCheck : int {
  DefaultStatusCheckNone = 0,
  DefaultStatusCheckSuccess = 1,
  DefaultStatusCheckAlways = 2,
  DefaultStatusCheckCanceled = 3,
  DefaultStatusCheckFailure = 4,
};

// "success", "always", "cancelled", "failure"; empty for None and any
// other value.
std::string_view String(DefaultStatusCheck check);

// The contexts of one evaluation. The interpreter keeps a reference to its
// environment, so it sees later changes of these values. Maps are Value
// objects; the records of the run are Value records (the github context,
// the job context, each entry of steps, jobs and needs), as the model's
// records make them.
struct EvaluationEnvironment {
  support::Value Github = support::Value::Object{};  // "github", also "tuvel"
  support::Value Env = support::Value::Object{};
  support::Value Job = support::Value::Object{};  // status: "success", "failure" or "cancelled"
  std::optional<support::Value> Jobs;             // absent outside reusable workflows
  support::Value Steps = support::Value::Object{};
  support::Value Runner = support::Value::Object{};
  support::Value Secrets = support::Value::Object{};
  support::Value Vars = support::Value::Object{};
  support::Value Strategy = support::Value::Object{};
  support::Value Matrix = support::Value::Object{};
  support::Value Needs = support::Value::Object{};
  support::Value Inputs = support::Value::Object{};
  // hashFiles(patterns...) when set; the built-in one otherwise.
  std::function<support::Result<support::Value>(const std::vector<support::Value>& args)> HashFiles;
  // When set, a context is made only when an expression first reads it:
  // given its name ("github" for "tuvel" too), the maker gives the value,
  // or none when the field above holds it. An interpreter keeps what was
  // made for the rest of its life.
  std::function<std::optional<support::Value>(std::string_view context)> MakeContext;
};

struct Config {
  // The run being evaluated: its workflow and the current job's id. In the
  // context "job", success() and failure() judge the jobs it needs.
  std::shared_ptr<model::Run> Run = nullptr;
  std::string WorkingDir = "";  // where the built-in hashFiles searches
  std::string Context = "";     // "job" or "step": how success() and failure() judge
};

class Interpreter {
 public:
  virtual ~Interpreter() = default;
  // Evaluates one expression, with or without its "${{" (a closing "}}"
  // and anything after it is ignored).
  virtual support::Result<support::Value> Evaluate(std::string_view input, DefaultStatusCheck defaultStatusCheck) = 0;
};

// An interpreter over `env`, which must outlive it.
std::unique_ptr<Interpreter> NewInterpeter(const EvaluationEnvironment& env, Config config);

// The truth of a value: false, 0, NaN, "" and null are false; maps, lists
// and records (also empty ones) are true.
bool IsTruthy(const support::Value& v);

// The text form of a value as format() and join() write it: "" for null,
// numbers in decimal, "Object" for maps, "Array" for lists and a record's
// type name for a record.
std::string CoerceToString(const support::Value& v);

}  // namespace vellicor::exprparser
