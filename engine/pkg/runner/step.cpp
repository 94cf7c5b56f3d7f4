#include "engine/pkg/runner/step.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/filecollector/paths.h"
#include "engine/pkg/runner/expression.h"
#include "engine/pkg/runner/log_writer_swap.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step_action_local.h"
#include "engine/pkg/runner/step_action_remote.h"
#include "engine/pkg/runner/step_docker.h"
#include "engine/pkg/runner/step_files.h"
#include "engine/pkg/runner/step_run.h"
#include "engine/pkg/runner/timeout_testing.h"
#include "support/gofmt/gofmt.h"
#include "support/text/ascii.h"
#include "support/text/percent.h"

namespace vellicor::runner {

using support::gofmt::Errorf;

std::string stepStage::String() const {
  switch (value) {
    case 0: return "Pre";
    case 1: return "Main";
    case 2: return "Post";
    default: return "Unknown";
  }
}

namespace {

// Before a stage runs: logs its run line under the step's name, makes the
// stage's empty step files and sets their variables; gives the stage's
// number among the job's (0 without a job environment), and in `err` why
// its files could not be made.
uint64_t prepareStepFiles(const Context& ctx, step& s, RunContext& rc, stepStage stage, const std::string& name,
                          Error* err) {
  common::Logger(ctx).Infof("⭐ Run %s %s", stage.String(), name);
  if (!rc.JobContainer) return 0;
  const uint64_t files = rc.jobRun().stageFiles.start(ctx, *rc.JobContainer, err);
  StringMap& env = *s.getEnv();
  for (const auto& f : stepFiles())
    env[f.variable] = stepFilePath(*rc.JobContainer, stepFileStages::name(files, f.name));
  for (const auto& f : stepFiles()) {
    std::string mirror = std::string("TUVEL_") + (f.variable + std::string_view("GITHUB_").size());
    env[mirror] = env[f.variable];
  }
  return files;
}

// A stage that starts evaluates its step's name now, when what the name
// reads exists, and the step's entries carry it from here on. A job's own
// step whose entries so far carried another name (the raw text before its
// first stage) takes the new one in the logger and in the writer of its
// output for the stage; a composite action's inner steps log under the
// name of the job's step that runs the action. A name that cannot be
// interpolated is shown as it stands, and its error logged once, inside
// the stage.
struct namedStage {
  std::string name;
  Context ctx;
  std::optional<logWriterSwap> output;
  Error nameError;
};

void nameStage(const Context& ctx, step& s, RunContext& rc, namedStage& stage) {
  const auto& stepModel = *s.getStepModel();
  const std::string raw = stepModel.String();
  Result<std::string> name = raw;
  if (auto ee = rc.evaluatorFor(ctx, raw)) name = ee->Interpolate(ctx, raw);
  if (!name) stage.nameError = name.error();
  stage.name = shownStepName(name ? std::move(*name) : raw);
  rc.stepNames[stepModel.ID] = stage.name;
  stage.ctx = ctx;
  if (rc.Parent) return;
  const auto logger = common::Logger(ctx);
  const auto& fields = logger.data();
  auto shown = fields.find("step");
  const std::string* was = shown == fields.end() ? nullptr : shown->second.AsString();
  if (!was || *was == stage.name) return;
  stage.ctx = common::WithLogger(ctx, logger.WithField("step", stage.name));
  stage.output.emplace(rc.JobContainer, rc.outputWriter(stage.ctx));
}

// After a stage: its outcome, conclusion and result line; gives
// the stage's error as it stands after continue-on-error, or the error of
// evaluating continue-on-error.
Error settleStageResult(const Context& ctx, const std::shared_ptr<step>& s, stepStage stage, const std::string& name,
                        model::StepResult& result, Error stageErr) {
  auto logger = common::Logger(ctx);
  if (!stageErr) {
    logger.WithField("stepResult", result.Outcome).Infof("  ✅  Success - %s %s", stage.String(), name);
    return {};
  }
  result.Outcome = model::StepStatusFailure;
  auto continueOnError = isContinueOnError(ctx, s->getStepModel()->RawContinueOnError, s, stage);
  if (!continueOnError) {
    result.Conclusion = model::StepStatusFailure;
    return continueOnError.error();
  }
  if (*continueOnError) logger.Infof("Failed but continue next step");
  result.Conclusion = *continueOnError ? model::StepStatusSuccess : model::StepStatusFailure;
  logger.WithField("stepResult", result.Outcome).Errorf("  ❌  Failure - %s %s", stage.String(), name);
  if (!*continueOnError) return stageErr;
  // The job goes on past the failure, and no guard prints its reason: it
  // is printed here, in the stage, as a failing step's is after its result.
  logger.Errorf("%v", stageErr);
  return {};
}

// After a stage: reads back the environment, state and output files, then
// the path file, and checks the size of the summary. A file that does not
// read fails the stage with the first fault; the entries before the fault
// and the other files still count. A summary that is too large (or does
// not read) is only logged and dropped: a summary never changes a step's
// result.
Error readStepFilesBack(const Context& ctx, RunContext& rc, uint64_t files) {
  if (!rc.JobContainer) return {};
  // The engine's folder of a host job lies on the runner machine, beside
  // the workspace: a step that removed it failed, once, not in each file.
  if (rc.hostEnv && ::access(rc.hostEnv->OxaPath.c_str(), F_OK) != 0 && errno == ENOENT)
    return Errorf("The engine's folder of this job, %s, is gone: the step removed it", rc.hostEnv->OxaPath);
  auto name = [files](const char* file) { return stepFileStages::name(files, file); };
  auto bind = [&rc](void (RunContext::*setter)(const Context&, const StringMap&, const std::string&)) {
    return envFileSetter(
        [&rc, setter](const Context& c, const StringMap& kv, const std::string& v) { (rc.*setter)(c, kv, v); });
  };
  Error first;
  auto settle = [&](const char* command, Error err) {
    if (!err) return;
    err = Errorf("Unable to process file command '%s' successfully: %w", command, err);
    if (first) {
      common::Logger(ctx).Errorf("%v", err);
    } else {
      first = err;
    }
  };
  settle("env", processRunnerEnvFileCommand(ctx, name("envs.txt"), rc, bind(&RunContext::setEnv)));
  settle("state", processRunnerEnvFileCommand(ctx, name("statecmd.txt"), rc, bind(&RunContext::saveState)));
  settle("output", processRunnerEnvFileCommand(ctx, name("outputcmd.txt"), rc, bind(&RunContext::setOutput)));
  settle("path", rc.UpdateExtraPath(ctx, stepFilePath(*rc.JobContainer, name("pathcmd.txt"))));
  if (Error err = checkStepSummary(ctx, *rc.JobContainer, stepFilePath(*rc.JobContainer, name("SUMMARY.md"))))
    common::Logger(ctx).Errorf("The step summary is dropped: %v", err);
  return first;
}

// Runs the stage's executor under its time limit, with the step's
// environment visible to the command handler.
Error runStage(const Context& ctx, step& s, RunContext& rc, const common::Executor& executor) {
  const model::Step& stepModel = *s.getStepModel();
  auto limited = evaluateStepTimeout(ctx, rc.evaluatorFor(ctx, stepModel.TimeoutMinutes).get(), stepModel);
  if (!limited) return limited.error();
  auto& [stageCtx, cancel] = *limited;
  rc.StepEnv = s.getEnv();
  Error err = executor ? executor(stageCtx) : Error();
  rc.StepEnv = nullptr;
  cancel();
  return err;
}

}  // namespace

common::Executor runStepExecutor(std::shared_ptr<step> s, stepStage stage, common::Executor executor) {
  return common::Executor([s, stage, executor](const Context& ctx) -> Error {
    auto logger = common::Logger(ctx);
    auto rc = s->getRunContext();
    auto stepModel = s->getStepModel();
    std::string ifExpression = s->getIfExpression(ctx, stage);
    rc->CurrentStep = stepModel->ID;
    auto result = std::make_shared<model::StepResult>();
    result->Conclusion = model::StepStatusSuccess;
    result->Outcome = model::StepStatusSuccess;
    if (stage == stepStageMain) rc->StepResults[stepModel->ID] = result;

    if (Error err = setupEnv(ctx, s)) return err;
    auto enabled = isStepEnabled(ctx, ifExpression, s, stage);
    if (!enabled) {
      result->Conclusion = result->Outcome = model::StepStatusFailure;
      return enabled.error();
    }
    if (!*enabled) {
      result->Conclusion = result->Outcome = model::StepStatusSkipped;
      logger.WithField("stepResult", result->Outcome)
          .Debugf("Skipping step '%s' due to '%s'", stepModel->String(), ifExpression);
      return {};
    }
    namedStage named;
    nameStage(ctx, *s, *rc, named);
    const Context& stageCtx = named.ctx;
    Error madeErr;
    const uint64_t files = prepareStepFiles(stageCtx, *s, *rc, stage, named.name, &madeErr);
    // A name taken from the run text fails as that text does when the
    // stage interpolates it, which the stage reports.
    const bool nameIsRunText = stepModel->Name.empty() && stepModel->Uses.empty();
    if (named.nameError && !nameIsRunText) common::Logger(stageCtx).Warnf("%v", named.nameError);
    if (madeErr) {
      // A stage without its files does not run: what it would write there
      // could go wherever a job pointed them.
      return settleStageResult(stageCtx, s, stage, named.name, *result, std::move(madeErr));
    }
    Error stageErr = runStage(stageCtx, *s, *rc, executor);
    // What the step wrote to its files counts before the stage is judged: a
    // file that does not read fails a stage that otherwise succeeded.
    Error filesErr = readStepFilesBack(stageCtx, *rc, files);
    // Read: what the stage wrote there takes no more room.
    if (rc->JobContainer) rc->jobRun().stageFiles.finish(stageCtx, *rc->JobContainer, files);
    if (filesErr && stageErr) {
      common::Logger(stageCtx).Errorf("%v", filesErr);
    } else if (filesErr) {
      stageErr = filesErr;
    }
    return settleStageResult(stageCtx, s, stage, named.name, *result, std::move(stageErr));
  });
}

std::string shownStepName(std::string displayText) {
  if (displayText.find("::add-mask::") != std::string::npos) return "add-mask command";
  return displayText;
}

namespace {

// Interpolates the values whose names do (or do not) begin with INPUT_,
// making the evaluator only when a value holds an expression.
Error interpolateEnv(const Context& ctx, StringMap& env, bool inputs,
                     const std::function<std::shared_ptr<ExpressionEvaluator>()>& make) {
  std::shared_ptr<ExpressionEvaluator> ee;
  for (auto& [k, v] : env) {
    if (k.starts_with("INPUT_") != inputs || !HasExpression(v)) continue;
    if (!ee) ee = make();
    Result<std::string> value = ee->Interpolate(ctx, v);
    if (!value) return value.error();
    v = std::move(*value);
  }
  return {};
}

}  // namespace

Error setupEnv(const Context& ctx, const std::shared_ptr<step>& s) {
  auto rc = s->getRunContext();
  mergeEnv(ctx, s);
  StringMap& env = *s->getEnv();
  mergeIntoMap(*s, &env, s->getStepModel()->GetEnv());
  if (Error err = interpolateEnv(ctx, env, false, [&] { return rc->NewExpressionEvaluator(ctx); })) return err;
  return interpolateEnv(ctx, env, true, [&] { return rc->NewExpressionEvaluatorWithEnv(ctx, env); });
}

void mergeEnv(const Context& ctx, const std::shared_ptr<step>& s) {
  auto rc = s->getRunContext();
  StringMap& env = *s->getEnv();
  auto job = rc->job();
  std::optional<model::ContainerSpec> c = job ? job->Container() : std::nullopt;
  mergeIntoMap(*s, &env, rc->GetEnv());
  if (c) mergeIntoMap(*s, &env, c->Env);
  env = rc->withGithubEnv(ctx, s->getGithubContext(ctx), std::move(env));
}

void mergeIntoMap(step& s, StepEnvMap* target, const std::vector<StepEnvMap>& maps) {
  for (const auto& m : maps) mergeIntoMap(s, target, m);
}

void mergeIntoMap(step& s, StepEnvMap* target, const StepEnvMap& map) {
  auto rc = s.getRunContext();
  if (rc && rc->JobContainer && rc->JobContainer->IsEnvironmentCaseInsensitive()) {
    mergeIntoMapCaseInsensitive(*target, {map});
    return;
  }
  for (const auto& [k, v] : map) (*target)[k] = v;
}

void mergeIntoMapCaseSensitive(StepEnvMap& target, const std::vector<StepEnvMap>& maps) {
  for (const auto& m : maps) {
    for (const auto& [k, v] : m) target[k] = v;
  }
}

void mergeIntoMapCaseInsensitive(StepEnvMap& target, const std::vector<StepEnvMap>& maps) {
  std::map<std::string, std::string> foldedKeys;
  for (const auto& [k, v] : target) foldedKeys.emplace(support::text::ToLowerASCII(k), k);
  for (const auto& m : maps) {
    for (const auto& [k, v] : m) {
      auto [it, added] = foldedKeys.emplace(support::text::ToLowerASCII(k), k);
      target[it->second] = v;
    }
  }
}

Result<bool> isStepEnabled(const Context& ctx, const std::string& expr, const std::shared_ptr<step>& s,
                           stepStage stage) {
  auto rc = s->getRunContext();
  auto check = stage == stepStagePost ? exprparser::DefaultStatusCheckAlways : exprparser::DefaultStatusCheckSuccess;
  auto ee = rc->NewStepConditionEvaluator(ctx, s);
  auto enabled = EvalBool(ctx, *ee, expr, check);
  if (!enabled) return support::Fail(Errorf("  ❌  Error in if-expression: \"if: %s\" (%s)", expr, enabled.error()));
  return *enabled;
}

Result<bool> isContinueOnError(const Context& ctx, const std::string& expr, const std::shared_ptr<step>& s, stepStage) {
  if (expr.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return false;
  auto rc = s->getRunContext();
  auto ee = rc->NewStepConditionEvaluator(ctx, s);
  auto value = EvalBool(ctx, *ee, expr, exprparser::DefaultStatusCheckNone);
  if (!value) {
    return support::Fail(
        Errorf("  ❌  Error in continue-on-error-expression: \"continue-on-error: %s\" (%s)", expr, value.error()));
  }
  return *value;
}

Result<std::pair<Context, support::CancelFunc>> evaluateStepTimeout(const Context& ctx, ExpressionEvaluator* ee,
                                                                    const model::Step& stepModel) {
  return withTimeoutMinutes(ctx, ee, stepModel.TimeoutMinutes);
}

namespace {

constexpr int64_t kNanosPerMinute = 60'000'000'000;
// The minute of timeout-minutes: a real one unless a test shortened it.
std::atomic<int64_t> minuteLength{kNanosPerMinute};

int64_t minuteNanos() { return minuteLength.load(std::memory_order_relaxed); }

}  // namespace

std::chrono::nanoseconds timeoutMinutesLength(int64_t minutes) {
  return std::chrono::nanoseconds(minutes * minuteNanos());
}

void TimeoutMinutesTesting::SetMinute(std::chrono::nanoseconds minute) {
  minuteLength.store(minute.count() > 0 ? minute.count() : kNanosPerMinute, std::memory_order_relaxed);
}

Result<std::pair<Context, support::CancelFunc>> withTimeoutMinutes(const Context& ctx, ExpressionEvaluator* ee,
                                                                   const std::string& timeoutMinutes) {
  Result<std::string> text = ee ? ee->Interpolate(ctx, timeoutMinutes) : timeoutMinutes;
  if (!text) return support::Fail(text.error());
  auto unlimited = std::make_pair(ctx, support::CancelFunc([] {}));
  int64_t minutes = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, minutes);
  if (text->empty() || ec != std::errc() || ptr != end) return unlimited;
  using std::chrono::nanoseconds;
  const int64_t perMinute = minuteNanos();
  // Saturate: a limit past what the clock can hold is no limit, and one
  // far in the past is an expired one.
  if (minutes > std::numeric_limits<int64_t>::max() / perMinute / 2) return unlimited;
  if (minutes < 0) minutes = 0;
  return support::WithTimeout(ctx, nanoseconds(minutes * perMinute));
}

Error processRunnerEnvFileCommand(const Context& ctx, const std::string& fileName, RunContext& rc,
                                  const envFileSetter& setter) {
  if (!rc.JobContainer) return {};
  container::EnvMap env;
  // The entries read before a fault are kept, as the step wrote them.
  Error err = readEnvStepFile(ctx, *rc.JobContainer, fileName, &env);
  for (const auto& [k, v] : env) setter(ctx, StringMap{{"name", k}}, v);
  return err;
}

Result<std::string> symlinkJoin(const std::string& fileName, const std::string& sym, const std::string& parent) {
  std::string dir = filecollector::DirPath(filecollector::CleanPath(fileName));
  std::string joined = filecollector::CleanPath(dir + "/" + sym);
  std::string prefix = filecollector::CleanPath(parent) + "/";
  if (joined.starts_with(prefix) || prefix == "./") return joined;
  auto doubled = [](std::string s) {
    for (size_t at = 0; (at = s.find('\'', at)) != std::string::npos; at += 2) s.insert(at, 1, '\'');
    return s;
  };
  return support::Fail(Errorf("symlink tries to access file '%s' outside of '%s'", doubled(joined), doubled(parent)));
}

std::string encodeStepIDForFileName(std::string_view id) { return support::text::PercentEscape(id, "_-"); }

Result<std::shared_ptr<step>> stepFactoryImpl::newStep(std::shared_ptr<model::Step> stepModel,
                                                       std::shared_ptr<RunContext> rc) {
  std::string job = rc && rc->Run ? rc->Run->String() : std::string();
  switch (stepModel->Type()) {
    case model::StepTypeRun: return std::shared_ptr<step>(std::make_shared<stepRun>(stepModel, rc));
    case model::StepTypeInvalid:
      return support::Fail(Errorf("Invalid run/uses syntax for job:%s step:%+v", job, stepModel->String()));
    case model::StepTypeUsesDockerURL: return std::shared_ptr<step>(std::make_shared<stepDocker>(stepModel, rc));
    case model::StepTypeUsesActionLocal: return std::shared_ptr<step>(std::make_shared<stepActionLocal>(stepModel, rc));
    case model::StepTypeUsesActionRemote:
      return std::shared_ptr<step>(std::make_shared<stepActionRemote>(stepModel, rc));
    default: return support::Fail(Errorf("Unable to determine how to run job:%s step:%+v", job, stepModel->String()));
  }
}

}  // namespace vellicor::runner
