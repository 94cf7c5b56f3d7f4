// The job pipeline: one job combination from the start of its environment
// to its release.
#include "engine/pkg/runner/job_executor.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/runner/expression.h"
#include "engine/pkg/runner/log_writer_swap.h"
#include "engine/pkg/runner/logger.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::runner {

using common::Executor;
using support::gofmt::Errorf;

namespace {

constexpr std::chrono::minutes kPostStageTime{5};
// How long the steps of a job past its timeout-minutes whose `if` holds
// (always(), failure()) have, between them, after the job's limit: GitHub's
// cancel-timeout-minutes default, counted as timeout-minutes counts.
constexpr int64_t kGraceMinutes = 5;
constexpr std::chrono::seconds kStopTime{60};

// A stage's failure (or the end of the context while it ran) is the job
// error, and the job goes on: the next stage's condition decides whether
// it runs. A pre or post stage that fails first in the job, before any
// other stage failed, is the cause that the end of the run names.
Executor guarded(Executor e, std::shared_ptr<RunContext> rc, std::shared_ptr<model::Step> stepModel, stepStage stage) {
  return Executor([e, rc, stepModel, stage](const Context& ctx) -> Error {
    Error err = e ? e(ctx) : Error();
    if (err) {
      common::Logger(ctx).Errorf("%v", err);
    } else if (Error done = ctx.Err()) {
      common::Logger(ctx).Errorf("%v", done);
      err = done;
    }
    if (!err) return {};
    const bool first = !common::JobError(ctx);
    common::SetJobError(ctx, err);
    rc->jobRun().failedStage = true;
    if (first && stage != stepStageMain) {
      rc->failedBecause(ctx, Errorf("%s %s: %w", stage.String(), rc->stepName(*stepModel), err));
    }
    return {};
  });
}

// The job's environment interpolated against a snapshot of itself, in key
// order, so that no value sees another one half-done.
Executor setupStage(std::shared_ptr<RunContext> rc) {
  return Executor([rc](const Context& ctx) -> Error {
    if (!rc->Run) return {};
    rc->ExprEval = rc->NewExpressionEvaluator(ctx);
    StringMap& env = rc->GetEnv();
    const StringMap snapshot = env;
    auto ee = rc->NewExpressionEvaluatorWithEnv(ctx, snapshot);
    for (const auto& [k, v] : snapshot) {
      Result<std::string> value = ee->Interpolate(ctx, v);
      if (!value) {
        // A job must not run with an environment value it could not work out.
        Error err = Errorf("the job's env %s: %w", k, value.error());
        common::Logger(ctx).Errorf("%v", err);
        common::SetJobError(ctx, err);
        rc->failedBecause(ctx, err);
        return err;
      }
      env[k] = std::move(*value);
    }
    return {};
  });
}

Executor matrixLine(std::shared_ptr<jobInfo> info) {
  return Executor([info](const Context& ctx) -> Error {
    model::Combination matrix = info->matrix();
    if (!matrix.empty()) common::Logger(ctx).Infof("🧪  Matrix: %v", matrix);
    return {};
  });
}

// Ends what the job's steps left running on the runner machine.
void endLeftoverProcesses(const Context& ctx, RunContext& rc) {
  container::HostEnvironment* host = rc.hostEnv.get();
  if (!host) return;
  auto ended = host->EndLeftoverProcesses();
  if (!ended.RunnerMovedOut.empty()) common::Logger(ctx).Warnf("%s", ended.RunnerMovedOut);
  if (ended.RunnerHeld) {
    common::Logger(ctx).Errorf("%v", ended.RunnerHeld);
    if (!common::JobError(ctx)) common::SetJobError(ctx, ended.RunnerHeld);
  }
  auto list = [](std::initializer_list<std::pair<const char*, const std::vector<int>*>> parts) {
    std::string what;
    for (const auto& [name, ids] : parts) {
      if (ids->empty()) continue;
      what += what.empty() ? " (" : ", ";
      what += name;
      for (int id : *ids) what += " " + std::to_string(id);
    }
    return what.empty() ? what : what + ")";
  };
  if (!ended.Living.empty()) {
    // Killed and still there (stuck in the kernel, or frozen).
    std::string line = "Could not end the processes that the job's steps left running" +
                       list({{"processes", &ended.Living}}) + ": they were killed and still run";
    if (ended.Err) line += " (" + ended.Err.Message() + ")";
    common::Logger(ctx).Warnf("%s", line);
  } else if (ended.Err) {
    common::Logger(ctx).Warnf("%v", ended.Err);
  }
  if (ended.Groups.empty() && ended.Processes.empty()) return;
  common::Logger(ctx).Infof("Ended the processes that the job's steps left running%s",
                            list({{"process groups", &ended.Groups}, {"processes", &ended.Processes}}));
}

// Stops the environment under its own 60-second context.
Error stopEnvironment(const Context& ctx, std::shared_ptr<jobInfo> info, RunContext& rc) {
  auto [stopCtx, cancel] = support::WithTimeout(common::WithCleanUp(support::WithoutCancel(ctx)), kStopTime);
  common::Logger(ctx).Infof("Cleaning up container for job %s", rc.JobName);
  Error err = info->stopContainer()(stopCtx);
  cancel();
  if (err) common::Logger(ctx).Errorf("Error while stop job container: %v", err);
  return err;
}

// The job's outputs are worked out before its result is settled: an output
// that does not evaluate fails the job. So does a clean-up that fails: it
// went on to what it could still remove, its error is said in one line, and
// the job's result and the run go on from there.
Executor cleanupStage(std::shared_ptr<jobInfo> info, std::shared_ptr<RunContext> rc, Executor interpolateOutputs) {
  return Executor([info, rc, interpolateOutputs](const Context& ctx) -> Error {
    endLeftoverProcesses(ctx, *rc);
    // Each output that fails is logged where it is evaluated.
    if (Error err = interpolateOutputs ? interpolateOutputs(ctx) : Error(); err && !common::JobError(ctx)) {
      common::SetJobError(ctx, err);
    }
    Error jobErr = common::JobError(ctx);
    if (!jobErr && support::Is(ctx.Err(), support::Canceled)) {
      // Cancelled while the post stages ran: the job did not succeed.
      jobErr = ctx.Err();
      common::SetJobError(ctx, jobErr);
    }
    if ((rc->Config && rc->Config->AutoRemove) || !jobErr) {
      if (Error stopErr = stopEnvironment(ctx, info, *rc); stopErr && !endsTheRun(ctx, stopErr)) {
        if (!jobErr) {
          jobErr = stopErr;
          common::SetJobError(ctx, jobErr);
          rc->failedBecause(ctx, Errorf("the clean-up of the job: %w", stopErr));
        }
      } else if (stopErr) {
        return stopErr;
      }
    }
    Error outputsErr = setJobOutputs(ctx, rc);
    setJobResult(ctx, info, rc, !jobErr && !outputsErr);
    return {};
  });
}

// How long the post stages of a job may take: a job with timeout-minutes
// gives them until its limit and a grace after it, the grace that the
// steps whose `if` holds have after the limit; after a cancel they have
// kPostStageTime. A stage still running then is cut, and those after it
// do not start; `why` says which of the two ended them.
struct postBound {
  std::optional<support::Context::Clock::time_point> until;
  std::string why;
};

// A post stage within the job's bound: one that the bound has already
// passed is not started, and one the bound cut says so.
Executor boundedPost(std::shared_ptr<postBound> bound, std::shared_ptr<RunContext> rc,
                     std::shared_ptr<model::Step> stepModel, Executor post) {
  return Executor([bound, rc, stepModel, post](const Context& ctx) -> Error {
    auto passed = [&] { return support::Is(ctx.Err(), support::DeadlineExceeded) && !bound->why.empty(); };
    if (passed()) {
      common::Logger(ctx).Errorf("The post stage of '%s' did not start: %s", rc->stepName(*stepModel), bound->why);
      return {};
    }
    Error err = post ? post(ctx) : Error();
    if (passed())
      common::Logger(ctx).Errorf("The post stage of '%s' was cut: %s", rc->stepName(*stepModel), bound->why);
    return err;
  });
}

// Runs the post stages, then the clean-up; after a cancel they get a
// context of their own that keeps the job's values (logger, masks, job
// error) but not its end.
Executor postRunner(Executor postStages, Executor cleanup, std::shared_ptr<postBound> bound) {
  return Executor([postStages, cleanup, bound](const Context& ctx) -> Error {
    if (!support::Is(ctx.Err(), support::Canceled)) {
      if (!bound->until) return postStages.Finally(cleanup)(ctx);
      auto [postCtx, cancel] = support::WithDeadline(ctx, *bound->until);
      Error err = postStages ? postStages(postCtx) : Error();
      cancel();
      // The clean-up has bounds of its own.
      return common::NewErrorExecutor(err).Finally(cleanup)(ctx);
    }
    // A job cancelled between two stages has no job error yet; it failed all
    // the same.
    if (!common::JobError(ctx)) common::SetJobError(ctx, ctx.Err());
    bound->why = support::gofmt::Sprintf("the job was cancelled, and the %d minutes its post stages have then passed",
                                         static_cast<int64_t>(kPostStageTime.count()));
    auto [postCtx, cancel] = support::WithTimeout(common::WithCleanUp(support::WithoutCancel(ctx)), kPostStageTime);
    Error err = postStages.Finally(cleanup)(postCtx);
    cancel();
    return err;
  });
}

// A start that failed (or was cancelled): the job failed; its environment
// is still stopped and closed. A start that failed on its own (an image
// that is not there) or was cut short by the job's own time limit is the
// job's result alone: the error stays in the job.
Error failedStart(const Context& ctx, Error startErr, bool ownLimit, std::shared_ptr<jobInfo> info,
                  std::shared_ptr<RunContext> rc, const Executor& closeContainer) {
  common::Logger(ctx).Errorf("%v", startErr);
  common::SetJobError(ctx, startErr);
  Executor settle([info, rc](const Context& c) -> Error {
    auto [cleanCtx, cancel] = support::WithTimeout(common::WithCleanUp(support::WithoutCancel(c)), kStopTime);
    endLeftoverProcesses(cleanCtx, *rc);
    // The job failed already: a clean-up that fails too is said in its
    // line (stopEnvironment's) and ends nothing else.
    Error stopErr = stopEnvironment(cleanCtx, info, *rc);
    setJobResult(cleanCtx, info, rc, false);
    cancel();
    return endsTheRun(c, stopErr) ? stopErr : Error();
  });
  Executor close([closeContainer](const Context& c) -> Error {
    auto [closeCtx, cancel] = support::WithTimeout(common::WithCleanUp(support::WithoutCancel(c)), kStopTime);
    Error err = closeContainer ? closeContainer(closeCtx) : Error();
    cancel();
    return err;
  });
  // An environment that does not start fails its job alone; the run's end
  // is the run's.
  const bool jobsOwn = ownLimit || !endsTheRun(ctx, startErr);
  if (jobsOwn && !ownLimit) rc->failedBecause(ctx, startErr);
  return common::NewErrorExecutor(jobsOwn ? Error() : startErr).Finally(settle).Finally(close)(ctx);
}

// Which main stages of the job's steps have started in this run of the
// job; the stages run one after another on the job's thread.
using reachedSteps = std::vector<char>;

Executor markReached(std::shared_ptr<reachedSteps> reached, size_t i, Executor main) {
  return Executor([reached, i, main](const Context& ctx) -> Error {
    (*reached)[i] = 1;
    return main(ctx);
  });
}

// Gives each step whose main stage never started, because the job's
// context ended first, its result: skipped when the job passed its own
// time limit, cancelled when the run was ended. The log of the steps then
// ends with the last of them, and what the job logs afterwards (the post
// stages, the clean-up, its result) is the job's own again.
void settleUnreachedSteps(const Context& ctx, RunContext& rc, const std::vector<std::shared_ptr<model::Step>>& steps,
                          const reachedSteps& reached, bool ownLimit) {
  for (size_t i = 0; i < steps.size() && i < reached.size(); ++i) {
    if (reached[i] || !steps[i]) continue;
    const model::Step& stepModel = *steps[i];
    const std::string name = rc.stepName(stepModel);
    auto logger = common::Logger(withStepLogger(ctx, stepModel.Number, stepModel.ID, name, stepStageMain.String()));
    if (ownLimit) {
      logger.WithField("stepResult", model::StepStatusSkipped)
          .Debugf("Skipping step '%s': the job passed its time limit", name);
    } else {
      logger.WithField("stepResult", "cancelled").Debugf("Step '%s' did not run: the job was cancelled", name);
    }
  }
}

// After the job passed its own limit: the main stages of the steps it had
// not reached run in order, under a grace of kGraceMinutes after the limit
// (until `graceEnd`, which the post stages share) and each under its own
// timeout-minutes; a step's `if` decides whether it runs, and with the job
// failed only always() and failure() hold. The run's end still ends them.
void runStepsPastTheLimit(const Context& ctx, RunContext& rc, const std::vector<Executor>& mainByStep,
                          const reachedSteps& reached, std::optional<support::Context::Clock::time_point> graceEnd) {
  rc.pastTimeLimit = true;
  auto [graceCtx, cancel] =
      graceEnd ? support::WithDeadline(ctx, *graceEnd) : support::WithTimeout(ctx, timeoutMinutesLength(kGraceMinutes));
  for (size_t i = 0; i < mainByStep.size() && i < reached.size(); ++i) {
    if (graceCtx.Err()) break;
    if (reached[i] || !mainByStep[i]) continue;
    (void)mainByStep[i](graceCtx);  // a step's failure is in its result and the job's error
  }
  cancel();
}

// The job's context under its own timeout-minutes: the start of its
// environment and its steps end when it passes.
Result<std::pair<Context, support::CancelFunc>> jobDeadline(const Context& ctx, RunContext& rc) {
  auto job = rc.job();
  if (!job || job->TimeoutMinutes.empty()) return std::make_pair(ctx, support::CancelFunc([] {}));
  auto limited = withTimeoutMinutes(ctx, rc.evaluatorFor(ctx, job->TimeoutMinutes).get(), job->TimeoutMinutes);
  if (!limited) return support::Fail(Errorf("timeout-minutes of the job: %w", limited.error()));
  return limited;
}

// The post stages of a job with a limit of its own (one that ends `jobCtx`
// before `ctx`) have until that limit and the grace after it.
void boundPostStages(const Context& ctx, const Context& jobCtx, RunContext& rc, postBound& bound) {
  auto limit = jobCtx.Deadline();
  if (!limit || limit == ctx.Deadline()) return;
  bound.until = *limit + timeoutMinutesLength(kGraceMinutes);
  bound.why =
      support::gofmt::Sprintf("the job's time limit of %s minutes and the %d minutes of grace after it have passed",
                              rc.displayText(ctx, rc.job()->TimeoutMinutes), kGraceMinutes);
}

// The step of record i, with its id and number settled; a missing record
// is an error.
Result<std::shared_ptr<step>> makeStep(size_t i, const std::shared_ptr<model::Step>& stepModel,
                                       const std::shared_ptr<stepFactory>& sf, const std::shared_ptr<RunContext>& rc) {
  if (!stepModel) return support::Fail(Errorf("invalid Step %v: missing run or uses key", static_cast<int64_t>(i)));
  // The plan executor settles ids and numbers before the combinations
  // start; only a record it has not seen is written here.
  if (stepModel->ID.empty()) stepModel->ID = std::to_string(i);
  if (stepModel->Number != static_cast<int>(i)) stepModel->Number = static_cast<int>(i);
  return sf->newStep(stepModel, rc);
}

}  // namespace

void assignStepIDs(model::Job& job) {
  for (size_t i = 0; i < job.Steps.size(); ++i) {
    auto& s = job.Steps[i];
    if (!s) continue;
    if (s->ID.empty()) s->ID = std::to_string(i);
    s->Number = static_cast<int>(i);
  }
}

Executor useStepLogger(std::shared_ptr<RunContext> rc, std::shared_ptr<model::Step> stepModel, stepStage stage,
                       Executor executor) {
  return Executor([rc, stepModel, stage, executor](const Context& ctx) -> Error {
    // The name is evaluated when a stage of the step starts (runStepExecutor),
    // not for stages that never run.
    Context stepCtx = withStepLogger(ctx, stepModel->Number, stepModel->ID, rc->stepName(*stepModel), stage.String());
    logWriterSwap output(rc->JobContainer, rc->outputWriter(stepCtx));
    return executor ? executor(stepCtx) : Error();
  });
}

Executor newJobExecutor(std::shared_ptr<jobInfo> info, std::shared_ptr<stepFactory> sf,
                        std::shared_ptr<RunContext> rc) {
  std::vector<std::shared_ptr<model::Step>> steps = info->steps();
  if (steps.empty()) return common::NewDebugExecutor("No steps found");
  std::vector<Executor> preSteps{setupStage(rc)};
  std::vector<Executor> mainSteps{matrixLine(info)};
  auto reached = std::make_shared<reachedSteps>(steps.size(), 0);
  auto bound = std::make_shared<postBound>();
  std::vector<Executor> mainByStep;
  Executor postChain;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto made = makeStep(i, steps[i], sf, rc);
    if (!made) return common::NewErrorExecutor(made.error());
    std::shared_ptr<step> s = *made;
    preSteps.push_back(useStepLogger(rc, steps[i], stepStagePre, guarded(s->pre(), rc, steps[i], stepStagePre)));
    mainByStep.push_back(markReached(
        reached, i, useStepLogger(rc, steps[i], stepStageMain, guarded(s->main(), rc, steps[i], stepStageMain))));
    mainSteps.push_back(mainByStep.back());
    Executor post = useStepLogger(rc, steps[i], stepStagePost,
                                  boundedPost(bound, rc, steps[i], guarded(s->post(), rc, steps[i], stepStagePost)));
    postChain = postChain ? post.Finally(postChain) : post;
  }
  Executor cleanup = cleanupStage(info, rc, info->interpolateOutputs());
  std::vector<Executor> all = std::move(preSteps);
  for (auto& e : mainSteps) all.push_back(std::move(e));
  Executor pipeline = common::NewPipelineExecutor(std::move(all));

  Executor start = info->startContainer();
  Executor closeContainer = info->closeContainer();
  Executor post = postRunner(postChain, cleanup, bound);
  // Every part of the job is copied in.
  return Executor([=](const Context& ctx) -> Error {
    std::fill(reached->begin(), reached->end(), 0);
    rc->pastTimeLimit = false;
    rc->failedStage = false;
    *bound = postBound{};
    auto limited = jobDeadline(ctx, *rc);
    if (!limited) return failedStart(ctx, limited.error(), false, info, rc, closeContainer);
    auto& [jobCtx, cancel] = *limited;
    // The job's own limit, not the end of the run.
    auto overTime = [&, jobCtx = jobCtx]() -> Error {
      if (ctx.Err() || !support::Is(jobCtx.Err(), support::DeadlineExceeded)) return {};
      return Errorf("The job has exceeded the maximum execution time of %s minutes",
                    rc->displayText(ctx, rc->job()->TimeoutMinutes));
    };
    boundPostStages(ctx, jobCtx, *rc, *bound);
    Error startErr = start ? start(jobCtx) : Error();
    if (!startErr) startErr = jobCtx.Err();
    if (startErr) {
      Error over = overTime();
      if (over) startErr = over;
      if (jobCtx.Err()) settleUnreachedSteps(ctx, *rc, steps, *reached, static_cast<bool>(over));
      cancel();
      return failedStart(ctx, startErr, static_cast<bool>(over), info, rc, closeContainer);
    }
    Error err = pipeline(jobCtx);
    Error over = overTime();
    const bool cut = static_cast<bool>(jobCtx.Err());
    cancel();
    if (over) {
      // The job's own limit fails the job alone: the steps whose `if`
      // holds, the post stages and the clean-up still run, under the job's
      // own context, and the run goes on with the job's result.
      if (!common::JobError(ctx)) common::SetJobError(ctx, over);
      runStepsPastTheLimit(ctx, *rc, mainByStep, *reached, bound->until);
    }
    if (cut) settleUnreachedSteps(ctx, *rc, steps, *reached, static_cast<bool>(over));
    if (over) {
      // Said once the steps' log has ended, so that the line is the job's.
      common::Logger(ctx).Errorf("%v", over);
      err = Error();
    } else if (err && !endsTheRun(ctx, err)) {
      // The job's own error (its env that does not evaluate), which the
      // job error holds already: the post stages and the clean-up run, and
      // the run goes on with the job's result.
      rc->failedBecause(ctx, err);
      err = Error();
    }
    return common::NewErrorExecutor(err).Finally(post).Finally(closeContainer)(ctx);
  });
}

void setJobResult(const Context& ctx, std::shared_ptr<jobInfo> info, std::shared_ptr<RunContext> rc, bool success) {
  // The combination's own result; the job record (and a calling job)
  // gets it combined with those of the job's other combinations.
  const std::string result = success ? "success" : "failure";
  info->result(result);
  if (rc->caller) return;
  common::Logger(ctx).WithField("jobResult", result).Infof("🏁  Job %s", success ? "succeeded" : "failed");
}

Error setJobOutputs(const Context& ctx, std::shared_ptr<RunContext> rc) {
  if (!rc->caller || !rc->Run || !rc->Run->Workflow) return {};
  auto ee = rc->NewExpressionEvaluator(ctx);
  StringMap outputs;
  Error first;
  for (const auto& [name, output] : rc->Run->Workflow->WorkflowCallConfig().Outputs) {
    Result<std::string> once = ee->Interpolate(ctx, output.Value);
    Result<std::string> twice = once ? ee->Interpolate(ctx, *once) : once;
    if (!twice) {
      Error err = Errorf("the output %s of the called workflow: %w", name, twice.error());
      common::Logger(ctx).Errorf("%v", err);
      if (!first) first = err;
      continue;
    }
    outputs[name] = std::move(*twice);
  }
  auto callerRun = rc->caller->runContext;
  auto callerJob = callerRun ? callerRun->job() : nullptr;
  if (!callerJob) return first;
  std::lock_guard recordLock(jobRecordLock());
  callerJob->Outputs = std::move(outputs);
  return first;
}

}  // namespace vellicor::runner
