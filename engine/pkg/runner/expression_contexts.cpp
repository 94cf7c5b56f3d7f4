/*
 * Builds the contexts that expressions read from a RunContext and hands them to a job-level or
 * step-level evaluator. These are github, env, steps, job, runner, vars, strategy, matrix, needs,
 * secrets, inputs, jobs and the hashFiles function. fillCommon fills what both levels share. The
 * step evaluators add the step's github context and environment, and the condition evaluator
 * builds github, env and steps only when an expression asks for them. Errors met while making
 * secrets or inputs do not stop construction: the first is stored as the evaluator's broken error.
 * Inputs and secrets of a called workflow are interpolated with the calling job's evaluator.
 */
#include "engine/pkg/runner/expression_contexts.h"

#include <chrono>
#include <string_view>

#include "embedded/hashfiles_script.h"
#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/runner/expression_impl.h"
#include "engine/pkg/runner/github_env.h"
#include "engine/pkg/runner/log_writer_swap.h"
#include "engine/pkg/runner/run_context.h"
#include "support/gofmt/gofmt.h"
#include "support/io/io.h"
#include "support/text/ascii.h"

namespace vellicor::runner {

using support::Value;
using support::gofmt::Errorf;

namespace {

Value::Object toObject(const StringMap& m) {
  Value::Object out;
  for (const auto& [k, v] : m) out.emplace(k, Value(v));
  return out;
}

std::shared_ptr<model::Job> callingJob(const RunContext& rc) {
  // Null unless this run was called from another workflow's job whose run context is known.
  if (!rc.caller || !rc.caller->runContext) return nullptr;
  return rc.caller->runContext->job();
}

// The containers of the job as job.container and job.services show them:
// the job container's name and network, each service's container name.
void fillJobContainers(RunContext& rc, model::JobContext& jc) {
  if (!rc.JobContainer || !rc.Run) return;
  auto job = rc.job();
  // Nothing is filled without a job, or when the job runs in the host environment.
  if (!job || rc.hostEnv) return;
  const std::string name = rc.jobContainerName();
  jc.Container.ID = name;
  // A configured network mode wins; otherwise the network is "<container name>-<job ID>-network".
  jc.Container.Network = rc.Config && !rc.Config->ContainerNetworkMode.empty()
                             ? rc.Config->ContainerNetworkMode
                             : support::gofmt::Sprintf("%s-%s-network", name, rc.Run->JobID);
  for (const auto& [id, spec] : job->Services) jc.Services[id].ID = createContainerName({name, id});
}

// One declared input of an event: the payload's value or the default, a
// boolean input as true or false.
template <class Inputs>
void eventInputs(const model::GithubContext& github, const Inputs& declared, Value::Object& inputs) {
  for (const auto& [name, input] : declared) {
    auto value = nestedMapLookup(github.Event, {"inputs", name});
    // Example: a boolean input whose payload value is the text "true" or a true boolean gives
    // true, while "yes" or a number gives false; a missing value falls back to the default, judged
    // the same way.
    Value v = value ? *value : Value(input.Default);
    if (input.Type == "boolean") v = Value((v.IsString() && v.AsString() == "true") || (v.IsBool() && v.AsBool()));
    inputs[name] = std::move(v);
  }
}

}  // namespace

model::JobContext getJobContext(RunContext& rc) {
  model::JobContext jc;
  // The status is failure when the job passed its time limit, a stage failed, or (below) any step
  // result is a failure; otherwise it is success.
  jc.Status = rc.jobRun().pastTimeLimit || rc.jobRun().failedStage ? "failure" : "success";
  for (const auto& [id, result] : rc.StepResults) {
    if (result && result->Conclusion == model::StepStatusFailure) {
      jc.Status = "failure";
      break;
    }
  }
  fillJobContainers(rc, jc);
  return jc;
}

Value getStepsContext(const RunContext& rc) {
  Value::Object steps;
  for (const auto& [id, result] : rc.StepResults) steps.emplace(id, result ? result->AsValue() : Value());
  return steps;
}

Value getWorkflowVars(const RunContext& rc) { return rc.Config ? toObject(rc.Config->Vars) : Value::Object{}; }

Value getStrategyContext(const RunContext& rc) {
  Value::Object strategy;
  auto job = rc.job();
  if (job && job->Strategy) {
    strategy["fail-fast"] = Value(job->Strategy->FailFast);
    strategy["max-parallel"] = Value(job->Strategy->MaxParallel);
  }
  return strategy;
}

Value getNeedsContext(const RunContext& rc) {
  Value::Object needs;
  auto job = rc.job();
  if (!job || !rc.Run->Workflow) return needs;
  // The needed jobs' outputs and results are read under the shared job-record lock.
  std::lock_guard lock(jobRecordLock());
  for (const auto& id : job->Needs()) {
    auto it = rc.Run->Workflow->Jobs.find(id);
    // A needed job that is not in the workflow is left out of the context.
    if (it == rc.Run->Workflow->Jobs.end() || !it->second) continue;
    needs[id] = model::Needs{it->second->Outputs, it->second->Result}.AsValue();
  }
  return needs;
}

// The jobs context of a called workflow: every job's outputs.
Value getJobsContext(const RunContext& rc) {
  Value::Object jobs;
  if (!rc.Run || !rc.Run->Workflow) return jobs;
  std::lock_guard lock(jobRecordLock());
  for (const auto& [id, job] : rc.Run->Workflow->Jobs) {
    if (job) jobs[id] = model::WorkflowCallResult{job->Outputs}.AsValue();
  }
  return jobs;
}

Error setupWorkflowInputs(const Context& ctx, Value::Object& inputs, RunContext& rc) {
  auto calling = callingJob(rc);
  if (!calling || !rc.Run || !rc.Run->Workflow) return {};
  auto callerEval = rc.caller->runContext->ExprEval;
  // Each declared input takes the calling job's with value, interpolated by the caller's evaluator
  // when it is text, or else the default.
  for (const auto& [name, input] : rc.Run->Workflow->WorkflowCallConfig().Inputs) {
    auto with = calling->With.find(name);
    if (with == calling->With.end()) {
      if (!rc.ExprEval) {
        inputs[name] = Value(input.Default);
        continue;
      }
      // The default is read against this run's contexts, while a with value below is read against
      // the caller's.
      auto v = rc.ExprEval->Interpolate(ctx, input.Default);
      if (!v) return Errorf("the default of input %s: %w", name, v.error());
      inputs[name] = Value(std::move(*v));
    } else if (with->second.IsString() && callerEval) {
      auto v = callerEval->Interpolate(ctx, with->second.AsString());
      if (!v) return Errorf("input %s: %w", name, v.error());
      inputs[name] = Value(std::move(*v));
    } else {
      // Non-text with values, and text ones when the caller has no evaluator, are used as they
      // are.
      inputs[name] = with->second;
    }
  }
  return {};
}

Result<Value> getEvaluatorInputs(const Context& ctx, RunContext& rc, step* s, const model::GithubContext& github) {
  Value::Object inputs;
  if (rc.caller) {
    if (Error err = setupWorkflowInputs(ctx, inputs, rc)) return support::Fail(err);
  }
  const StringMap& env = s && s->getEnv() ? *s->getEnv() : rc.GetEnv();
  for (const auto& [k, v] : env) {
    // INPUT_ variables, applied after the workflow inputs, override inputs of the same name:
    // INPUT_MY_NAME becomes input "my_name".
    if (k.starts_with("INPUT_")) inputs[support::text::ToLowerASCII(k.substr(6))] = Value(v);
  }
  if (rc.Run && rc.Run->Workflow) {
    // Event inputs are applied last and so win over both; only workflow_dispatch and workflow_call
    // payloads are read.
    if (github.EventName == "workflow_dispatch") {
      if (auto dispatch = rc.Run->Workflow->WorkflowDispatchConfig()) eventInputs(github, dispatch->Inputs, inputs);
    }
    if (github.EventName == "workflow_call") eventInputs(github, rc.Run->Workflow->WorkflowCallConfig().Inputs, inputs);
  }
  return Value(std::move(inputs));
}

Result<Value> getWorkflowSecrets(const Context& ctx, RunContext& rc) {
  // A run not called from another workflow uses the configured secrets as they are.
  if (!rc.caller) return rc.Config ? Value(toObject(rc.Config->Secrets)) : Value(Value::Object{});
  auto calling = callingJob(rc);
  if (!calling) return Value(Value::Object{});
  StringMap taken;
  // The calling job's own secrets come first; only without them, and with InheritSecrets set, does
  // the caller's configured secret map pass on.
  if (auto own = calling->Secrets()) {
    taken = std::move(*own);
  } else if (calling->InheritSecrets() && rc.caller->runContext->Config) {
    taken = rc.caller->runContext->Config->Secrets;
  }
  auto callerEval = rc.caller->runContext->ExprEval;
  Value::Object secrets;
  for (const auto& [k, v] : taken) {
    if (!callerEval) {
      secrets.emplace(k, Value(v));
      continue;
    }
    // Each secret value is interpolated with the caller's evaluator, so it may refer to the
    // caller's contexts.
    auto interpolated = callerEval->Interpolate(ctx, v);
    if (!interpolated) return support::Fail(Errorf("secret %s: %w", k, interpolated.error()));
    secrets.emplace(k, Value(std::move(*interpolated)));
  }
  return Value(std::move(secrets));
}

namespace {

// The last line of the text that holds more than blanks, trimmed; at most
// a few hundred bytes of it.
std::string lastLine(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  // Trailing blank lines and spaces are cut first: "a\nerror: x  \n\n" gives "error: x".
  size_t end = text.find_last_not_of(blanks);
  if (end == std::string_view::npos) return {};
  text = text.substr(0, end + 1);
  size_t start = text.find_last_of('\n');
  text = text.substr(start == std::string_view::npos ? 0 : start + 1);
  // After the first cut the line holds a non-blank, so std::min only guards the bounds.
  text = text.substr(std::min(text.size(), text.find_first_not_of(blanks)));
  // Longer lines are cut to 512 bytes and marked with "...".
  constexpr size_t limit = 512;
  return text.size() > limit ? std::string(text.substr(0, limit)) + "..." : std::string(text);
}

// Runs the script in the job environment and gives its combined output.
Result<std::string> runHashFilesScript(const Context& ctx, RunContext& rc, StringMap env) {
  auto& jc = *rc.JobContainer;
  // The copy and the run share one 60-second deadline.
  auto [timeoutCtx, cancel] = support::WithTimeout(ctx, std::chrono::seconds(60));
  auto out = std::make_shared<support::StringWriter>();
  auto err = std::make_shared<support::StringWriter>();
  Error runErr;
  {
    // While `output` lives, the job container's output goes to the two string writers instead of
    // the log.
    logWriterSwap output(rc.JobContainer, out, err);
    const std::string oxa = jc.GetOxaPath();
    std::string script(reinterpret_cast<const char*>(embedded::hashfiles_script_data), embedded::hashfiles_script_size);
    // The embedded script is copied under the container's oxa path and then run with node, with
    // the patterns passed in its environment.
    runErr = jc.Copy(oxa, {container::FileEntry{"workflow/hashfiles/index.js", 0644, std::move(script)}})(timeoutCtx);
    if (!runErr) runErr = jc.Exec({"node", oxa + "/workflow/hashfiles/index.js"}, std::move(env), "", "")(timeoutCtx);
  }
  // The deadline's state is read before cancel() so that a timeout can be told apart from any
  // other failure.
  Error ended = timeoutCtx.Err();
  cancel();
  // Both streams are joined, stdout first, so the result markers and error lines are searched in
  // one text.
  std::string output = out->str() + "\n" + err->str();
  if (runErr) {
    if (ended) return support::Fail(Errorf("hashFiles did not finish: %w", ended));
    // The script's own error follows its progress lines, on whichever
    // stream the environment gave it.
    std::string why = lastLine(output);
    if (why.empty()) return support::Fail(Errorf("hashFiles failed: %w", runErr));
    return support::Fail(Errorf("hashFiles failed: %w: %s", runErr, why));
  }
  return output;
}

}  // namespace

std::function<Result<Value>(const std::vector<Value>&)> getHashFilesFunction(const Context& ctx, RunContext* rc) {
  // The function keeps the RunContext pointer, so that run context must outlive any evaluator
  // using it.
  return [ctx, rc](const std::vector<Value>& args) -> Result<Value> {
    if (!rc->JobContainer) return Value("");
    bool follow = false;
    std::vector<std::string> patterns;
    for (size_t i = 0; i < args.size(); ++i) {
      std::string text = exprparser::CoerceToString(args[i]);
      // Only the first argument may be an option, matched without regard to case; a later "--"
      // argument is a pattern.
      if (i == 0 && text.starts_with("--")) {
        if (!support::text::EqualFoldASCII(text, "--follow-symbolic-links")) {
          return support::Fail(Errorf("Invalid glob option %s, available option: '--follow-symbolic-links'", text));
        }
        follow = true;
        continue;
      }
      patterns.push_back(std::move(text));
    }
    // Nothing runs in a dry run, so there are no files to hash.
    if (common::Dryrun(ctx)) return Value("");
    StringMap env = rc->Env ? *rc->Env : StringMap{};
    std::string joined;
    // Patterns are passed one per line in the "patterns" variable.
    for (size_t i = 0; i < patterns.size(); ++i) joined += (i ? "\n" : "") + patterns[i];
    env["patterns"] = joined;
    if (follow) env["followSymbolicLinks"] = "true";
    auto output = runHashFilesScript(ctx, *rc, std::move(env));
    if (!output) return support::Fail(output.error());
    static constexpr std::string_view marker = "__OUTPUT__";
    // The hash is the text between the first two "__OUTPUT__" markers:
    // "log\n__OUTPUT__abc__OUTPUT__" gives "abc".
    size_t first = output->find(marker);
    size_t second = first == std::string::npos ? first : output->find(marker, first + marker.size());
    if (second == std::string::npos) {
      std::string last = lastLine(*output);
      if (last.empty()) return support::Fail(Error::New("hashFiles gave no result: the script wrote nothing"));
      return support::Fail(Errorf("hashFiles gave no result: the script's last line was %q", last));
    }
    return Value(output->substr(first + marker.size(), second - first - marker.size()));
  };
}

namespace {

// The contexts both evaluators share, but for the steps context.
Error fillCommon(const Context& ctx, RunContext& rc, exprparser::EvaluationEnvironment& env) {
  // Every context but secrets is filled before secrets is tried, so a failure there leaves the
  // rest in place and only returns the error.
  env.Job = getJobContext(rc).AsValue();
  env.Runner = rc.JobContainer ? Value(rc.JobContainer->GetRunnerContext(ctx)) : Value(Value::Object{});
  env.Vars = getWorkflowVars(rc);
  env.Strategy = getStrategyContext(rc);
  Value::Object matrix;
  for (const auto& [k, v] : rc.Matrix) matrix.emplace(k, v);
  env.Matrix = std::move(matrix);
  env.Needs = getNeedsContext(rc);
  env.HashFiles = getHashFilesFunction(ctx, &rc);
  auto secrets = getWorkflowSecrets(ctx, rc);
  if (!secrets) return secrets.error();
  env.Secrets = std::move(*secrets);
  return {};
}

std::shared_ptr<ExpressionEvaluator> makeEvaluator(RunContext& rc,
                                                   std::unique_ptr<exprparser::EvaluationEnvironment> env,
                                                   const char* level, Error broken) {
  // `level`, "job" or "step", is passed to the interpreter as the Context of its config.
  auto ee = std::make_shared<expressionEvaluator>(
      std::move(env),
      exprparser::Config{.Run = rc.Run, .WorkingDir = rc.Config ? rc.Config->Workdir : "", .Context = level});
  ee->broken = std::move(broken);
  return ee;
}

}  // namespace

std::shared_ptr<ExpressionEvaluator> RunContext::NewExpressionEvaluator(const Context& ctx) {
  return NewExpressionEvaluatorWithEnv(ctx, GetEnv());
}

std::shared_ptr<ExpressionEvaluator> RunContext::evaluatorFor(const Context& ctx, const std::string& text) {
  // Null when the text has no expression, so displayText returns the text unchanged without
  // building any context.
  return HasExpression(text) ? NewExpressionEvaluator(ctx) : nullptr;
}

std::string RunContext::displayText(const Context& ctx, const std::string& text) {
  auto ee = evaluatorFor(ctx, text);
  return ee ? InterpolateDisplay(ctx, *ee, text) : text;
}

std::string RunContext::stepName(const model::Step& stepModel) const {
  // A name recorded for the step's ID is preferred over one made from the step.
  if (auto it = stepNames.find(stepModel.ID); it != stepNames.end()) return it->second;
  return shownStepName(stepModel.String());
}

std::shared_ptr<ExpressionEvaluator> RunContext::NewExpressionEvaluatorWithEnv(const Context& ctx,
                                                                               const StringMap& envMap) {
  auto env = std::make_unique<exprparser::EvaluationEnvironment>();
  model::GithubContext github = getGithubContext(ctx);
  env->Github = github.ToValue();
  env->Env = toObject(envMap);
  env->Steps = runner::getStepsContext(*this);
  Error broken = fillCommon(ctx, *this, *env);
  // The jobs context is only given to a called workflow's evaluator.
  env->Jobs = caller && ExprEval ? getJobsContext(*this) : Value(Value::Object{});
  auto inputs = getEvaluatorInputs(ctx, *this, nullptr, github);
  if (inputs) {
    env->Inputs = std::move(*inputs);
  } else if (!broken) {
    broken = inputs.error();
  }
  return makeEvaluator(*this, std::move(env), "job", std::move(broken));
}

namespace {

// A step's evaluator, lazy as NewStepConditionEvaluator's or not.
std::shared_ptr<ExpressionEvaluator> stepEvaluator(RunContext& rc, const Context& ctx, std::shared_ptr<step> s,
                                                   bool lazy) {
  auto env = std::make_unique<exprparser::EvaluationEnvironment>();
  // The github context comes from the step when there is one, otherwise from the run; it is shared
  // with the lazy maker below.
  auto github = std::make_shared<const model::GithubContext>(s ? s->getGithubContext(ctx) : rc.getGithubContext(ctx));
  if (lazy) {
    // The contexts that take the most to make (the github context, the
    // step's environment and the results of every step before) wait for an
    // expression that reads them; the common condition reads none.
    env->MakeContext = [rc = &rc, s, github](std::string_view name) -> std::optional<Value> {
      if (name == "github") return github->ToValue();
      if (name == "env") return s && s->getEnv() ? Value(toObject(*s->getEnv())) : Value(Value::Object{});
      if (name == "steps") return runner::getStepsContext(*rc);
      return std::nullopt;
    };
  } else {
    env->Github = github->ToValue();
    if (s && s->getEnv()) env->Env = toObject(*s->getEnv());
    env->Steps = runner::getStepsContext(rc);
  }
  Error broken = fillCommon(ctx, rc, *env);
  // Step evaluators never have a jobs context.
  env->Jobs.reset();
  auto inputs = getEvaluatorInputs(ctx, rc, s.get(), *github);
  if (inputs) {
    env->Inputs = std::move(*inputs);
  } else if (!broken) {
    broken = inputs.error();
  }
  return makeEvaluator(rc, std::move(env), "step", std::move(broken));
}

}  // namespace

std::shared_ptr<ExpressionEvaluator> RunContext::NewStepExpressionEvaluator(const Context& ctx,
                                                                            std::shared_ptr<step> s) {
  return stepEvaluator(*this, ctx, std::move(s), false);
}

std::shared_ptr<ExpressionEvaluator> RunContext::NewStepConditionEvaluator(const Context& ctx,
                                                                           std::shared_ptr<step> s) {
  return stepEvaluator(*this, ctx, std::move(s), true);
}

}  // namespace vellicor::runner
