// Action metadata files and the small records of a running job that
// expressions read: step results, the job context, called-workflow results.
// Plain records and readers: any thread may read a record; one thread at a
// time changes it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/model/workflow.h"
#include "support/errors/errors.h"
#include "support/io/io.h"
#include "support/value/value.h"

namespace vellicor::model {

// How an action runs, stored in lower case.
class ActionRunsUsing {
 public:
  ActionRunsUsing() = default;
  explicit ActionRunsUsing(std::string value) : value_(std::move(value)) {}
  const std::string& String() const { return value_; }
  bool IsNode() const;
  bool IsDocker() const;
  bool IsComposite() const;
  friend bool operator==(const ActionRunsUsing&, const ActionRunsUsing&) = default;
  friend bool operator==(const ActionRunsUsing& a, std::string_view b) { return a.value_ == b; }

 private:
  std::string value_;
};
inline const ActionRunsUsing ActionRunsUsingNode12{"node12"};
inline const ActionRunsUsing ActionRunsUsingNode16{"node16"};
inline const ActionRunsUsing ActionRunsUsingNode20{"node20"};
inline const ActionRunsUsing ActionRunsUsingNode24{"node24"};
inline const ActionRunsUsing ActionRunsUsingDocker{"docker"};
inline const ActionRunsUsing ActionRunsUsingComposite{"composite"};
inline const ActionRunsUsing ActionRunsUsingGo{"go"};

struct Input {
  std::string Description;
  bool Required = false;
  std::string Default;
};

struct Output {
  std::string Description;
  std::string Value;  // a composite action's output expression
};

struct ActionRuns {
  ActionRunsUsing Using;
  StringMap Env;
  std::string Main;
  std::string Pre;
  std::string PreIf;  // "always()" when not set
  std::string Post;
  std::string PostIf;  // "always()" when not set
  std::string Image;
  std::string Entrypoint;
  std::vector<std::string> Args;
  std::vector<Step> Steps;
};

struct ActionBranding {
  std::string Color;
  std::string Icon;
};

struct Action {
  std::string Name;
  std::string Author;
  std::string Description;
  std::map<std::string, Input> Inputs;
  std::map<std::string, Output> Outputs;
  ActionRuns Runs;
  ActionBranding Branding;
};

// Reads an action metadata file. An unknown `runs.using` fails with "The
// runs.using key in action.yml must be one of: [...], got <value>".
support::Result<Action> ReadAction(support::Reader& in, std::string_view file = {});
support::Result<Action> ReadAction(std::string_view text, std::string_view file = {});

// A step's status: success 0, failure 1, skipped 2.
struct stepStatus {
  int value = 0;
  constexpr operator int() const { return value; }
  // "success", "failure", "skipped"; empty for any other value.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Exactly "success", "failure" or "skipped"; else "invalid step status
  // %q" and the value stays as it was.
  support::Error UnmarshalText(std::string_view text);
};
inline constexpr stepStatus StepStatusSuccess{0};
inline constexpr stepStatus StepStatusFailure{1};
inline constexpr stepStatus StepStatusSkipped{2};

// The records below turn into Value records for expressions (AsValue):
// their fields in declaration order with their JSON keys, a step status as
// its text.

struct StepResult {
  StringMap Outputs;
  stepStatus Conclusion;
  stepStatus Outcome;
  // {"outputs":{...},"conclusion":"...","outcome":"..."}
  std::string MarshalJSON() const;
  // A "StepResult" record: Outputs "outputs", Conclusion "conclusion",
  // Outcome "outcome".
  support::Value AsValue() const;
};

struct JobContextContainer {
  std::string ID;       // id
  std::string Network;  // network
};

struct JobContextService {
  std::string ID;  // id
};

struct JobContext {
  std::string Status;
  JobContextContainer Container;
  std::map<std::string, JobContextService> Services;
  // {"status":"...","container":{"id":"...","network":"..."},"services":{...}}
  std::string MarshalJSON() const;
  // A "JobContext" record: Status "status", Container "container" (a
  // "JobContextContainer" record of ID "id" and Network "network"),
  // Services "services" (a map of "JobContextService" records of ID "id").
  support::Value AsValue() const;
};

struct WorkflowCallResult {
  StringMap Outputs;
  // {"Outputs":{...}}
  std::string MarshalJSON() const;
  // A "WorkflowCallResult" record whose one field Outputs has no JSON key.
  support::Value AsValue() const;
};

// One entry of the needs context: a needed job's outputs and result.
struct Needs {
  StringMap Outputs;
  std::string Result;
  // A "Needs" record: Outputs "outputs", Result "result".
  support::Value AsValue() const;
};

}  // namespace vellicor::model
