// The records of a workflow file: a Workflow with its jobs, each job with
// its steps, strategy, containers and defaults. Fields whose shape varies
// in the workflow syntax stay raw YAML nodes and are decoded on demand by
// the accessors, which return new tables and lists on every call.
//
// The records carry no lock. Parallel runs only read them; the few writes
// (a job's default name and condition, a strategy's computed settings,
// step ids and numbers, a job's result) are made before runs start side by
// side. The raw nodes are immutable handles, safe to read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors/errors.h"
#include "support/io/io.h"
#include "support/value/value.h"
#include "support/yaml/yaml.h"

namespace vellicor::model {

// The kind of the errors of a bound passed that a workflow controls (jobs
// to plan, combinations of a matrix, and in the engine the job runs and the
// nesting of called workflows): they end the whole run, where other errors
// of a job fail that job alone.
extern const support::ErrorKind BoundPassed;

using Node = support::yaml::Node;
using StringMap = std::map<std::string, std::string>;

struct RunDefaults {
  std::string Shell;             // shell
  std::string WorkingDirectory;  // working-directory
};

struct Defaults {
  RunDefaults Run;  // run
};

// `concurrency`: a scalar goes whole into RawExpression, a mapping into
// Group and CancelInProgress.
struct RawConcurrency {
  std::string Group;             // group
  std::string CancelInProgress;  // cancel-in-progress
  std::string RawExpression;
  // RawExpression alone when set, else the mapping without empty keys.
  Node MarshalYAML() const;
};

struct WorkflowDispatchInput {
  std::string Description;
  bool Required = false;
  std::string Default;
  std::string Type;
  std::vector<std::string> Options;
};

struct WorkflowDispatch {
  std::map<std::string, WorkflowDispatchInput> Inputs;
};

struct WorkflowCallInput {
  std::string Description;
  bool Required = false;
  std::string Default;
  std::string Type;
};

struct WorkflowCallOutput {
  std::string Description;
  std::string Value;
};

struct WorkflowCall {
  std::map<std::string, WorkflowCallInput> Inputs;
  std::map<std::string, WorkflowCallOutput> Outputs;
};

// A job container or a service container.
struct ContainerSpec {
  std::string Image;
  StringMap Env;
  std::vector<std::string> Ports;
  std::vector<std::string> Volumes;
  std::string Options;  // `docker run` flags
  StringMap Credentials;
  std::string Entrypoint;
  std::string Args;
  std::string Name;
  bool Reuse = false;
  std::vector<std::string> Cmd;
};

struct Strategy {
  bool FailFast = false;          // computed from FailFastString
  int64_t MaxParallel = 0;        // computed from MaxParallelString
  std::string FailFastString;     // fail-fast
  std::string MaxParallelString;  // max-parallel
  Node RawMatrix;                 // matrix

  // 4 when max-parallel is not set; 0 (and an error line) when it is not
  // a decimal number.
  int64_t GetMaxParallel() const;
  // true when fail-fast is not set; false (and an error line) when it is
  // not a boolean.
  bool GetFailFast() const;
};

struct JobType {
  int value = 0;
  constexpr operator int() const { return value; }
  std::string String() const;
};
inline constexpr JobType JobTypeDefault{0};
inline constexpr JobType JobTypeReusableWorkflowLocal{1};
inline constexpr JobType JobTypeReusableWorkflowRemote{2};
inline constexpr JobType JobTypeInvalid{3};

struct StepType {
  int value = 0;
  constexpr operator int() const { return value; }
  std::string String() const;
};
inline constexpr StepType StepTypeRun{0};
inline constexpr StepType StepTypeUsesDockerURL{1};
inline constexpr StepType StepTypeUsesActionLocal{2};
inline constexpr StepType StepTypeUsesActionRemote{3};
inline constexpr StepType StepTypeReusableWorkflowLocal{4};
inline constexpr StepType StepTypeReusableWorkflowRemote{5};
inline constexpr StepType StepTypeInvalid{6};

struct Step {
  int Number = 0;  // set by the engine
  std::string ID;
  Node If;  // the engine uses its Value()
  std::string Name;
  std::string Uses;
  std::string Run;
  std::string WorkingDirectory;
  std::string Shell;
  Node Env;
  StringMap With;
  std::string RawContinueOnError;
  std::string TimeoutMinutes;

  // The first non-empty of Name, Uses, Run; else ID.
  std::string String() const;
  // `env` as a table: empty for an absent key or a shape other than a
  // mapping, none when the mapping cannot be decoded.
  std::optional<StringMap> Environment() const;
  // Environment plus each `with` input as INPUT_<NAME>.
  StringMap GetEnv() const;
  // The command template of the shell; {0} stands for the script.
  std::string ShellCommand() const;
  StepType Type() const;
  // SHA-256 of Uses in lower-case hex.
  std::string UsesHash() const;
};

struct Job {
  std::string Name;
  Node RawNeeds;
  Node RawRunsOn;
  Node Env;
  Node If;                                   // the engine uses its Value()
  std::vector<std::shared_ptr<Step>> Steps;  // an entry is null for a null step
  std::string TimeoutMinutes;
  std::map<std::string, std::shared_ptr<ContainerSpec>> Services;
  std::shared_ptr<model::Strategy> Strategy;  // null without `strategy`
  Node RawContainer;
  model::Defaults Defaults;
  StringMap Outputs;
  std::string Uses;
  std::map<std::string, support::Value> With;
  Node RawSecrets;
  Node RawPermissions;
  std::string Result;     // written by the engine
  std::string FailedRun;  // written by the engine: the log name of its first combination that failed
  // Written by the engine: why that combination failed, where an error of
  // the job itself (not of a step) failed it.
  std::string FailedCause;

  std::vector<std::string> Needs() const;
  std::vector<std::string> RunsOn() const;
  std::optional<ContainerSpec> Container() const;
  std::optional<StringMap> Environment() const;
  std::optional<StringMap> Secrets() const;
  bool InheritSecrets() const;
  // Dimension name -> values (`include` and `exclude` among them); none
  // without a strategy, for a matrix that is not a mapping, or one that
  // cannot be decoded.
  std::optional<std::map<std::string, std::vector<support::Value>>> Matrix() const;
  // The kind of job by its `uses`, with the error of an invalid one.
  std::pair<JobType, support::Error> Type() const;
};

struct Workflow {
  std::string File;  // set by the planner
  std::string Name;
  Node RawOn;
  StringMap Env;
  std::map<std::string, std::shared_ptr<Job>> Jobs;  // a null job has a null entry
  model::Defaults Defaults;
  std::shared_ptr<model::RawConcurrency> RawConcurrency;  // null without `concurrency`
  Node RawPermissions;

  // The event names.
  std::vector<std::string> On() const;
  // The value under the event of a mapping `on`; none otherwise.
  std::optional<support::Value> OnEvent(std::string_view event) const;
  // The cron texts of the schedule event.
  std::vector<std::string> OnSchedule() const;
  // None without a workflow_dispatch trigger.
  std::optional<WorkflowDispatch> WorkflowDispatchConfig() const;
  // Never none: empty when there is no workflow_call trigger.
  WorkflowCall WorkflowCallConfig() const;
  // The job (null when absent, null job included); fills an empty Name
  // with the id and an empty If text with "success()".
  std::shared_ptr<Job> GetJob(std::string_view jobID);
  std::vector<std::string> GetJobIDs() const;
};

// Reads the first YAML document of the input. Errors: the input's own, a
// syntax error or a value that does not fit a field (both naming the line),
// and EndOfInput ("EOF") when there is no document. `file` names the input
// in error messages.
support::Result<std::shared_ptr<Workflow>> ReadWorkflow(support::Reader& in, std::string_view file = {});
support::Result<std::shared_ptr<Workflow>> ReadWorkflow(std::string_view text, std::string_view file = {});

// Called when an accessor cannot decode a raw node: the node, the name of
// the target's type and the error. The default logs "Failed to decode node
// %v into %T: %v" at error level.
using DecodeNodeErrorHook =
    std::function<void(const Node& node, std::string_view targetType, const support::Error& err)>;
// Installs a hook (an empty one turns reporting off) and returns the one
// it replaced.
DecodeNodeErrorHook SetOnDecodeNodeError(DecodeNodeErrorHook hook);
void DefaultOnDecodeNodeError(const Node& node, std::string_view targetType, const support::Error& err);

// True when `err` is empty; otherwise hands the node, target type name and
// error to the hook and gives false.
bool decodeNode(const Node& node, std::string_view targetType, const support::Error& err);

}  // namespace vellicor::model
