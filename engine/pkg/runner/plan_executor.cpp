#include "engine/pkg/runner/plan_executor.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/model/matrix.h"
#include "engine/pkg/runner/expression.h"
#include "engine/pkg/runner/job_executor.h"
#include "engine/pkg/runner/job_parts.h"
#include "engine/pkg/runner/logger.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/run_limits.h"
#include "engine/pkg/runner/runner.h"
#include "support/gofmt/gofmt.h"
#include "support/log/log.h"
#include "support/process/cpus.h"

namespace vellicor::runner {

namespace gofmt = support::gofmt;

const support::ErrorKind JobFailed{"job failed"};

namespace {

// The job ids of every stage, for the debug line of the plan.
gofmt::Arg stagesArg(const model::Plan& plan) {
  gofmt::Arg::List stages;
  for (const auto& stage : plan.Stages) stages.emplace_back(stage ? stage->GetJobIDs() : std::vector<std::string>{});
  return gofmt::Arg(std::move(stages), "[]*model.Stage");
}

gofmt::Arg runsArg(const model::Stage& stage) {
  gofmt::Arg::List runs;
  for (const auto& run : stage.Runs) runs.emplace_back(run ? run->String() : std::string("<nil>"));
  return gofmt::Arg(std::move(runs), "[]*model.Run");
}

void logJob(const model::Job& job) {
  auto log = support::log::Std();
  if (!log.Enabled(support::log::Level::Debug)) return;
  log.Debugf("Job.Name: %v", job.Name);
  log.Debugf("Job.RawNeeds: %v", job.RawNeeds);
  log.Debugf("Job.RawRunsOn: %v", job.RawRunsOn);
  log.Debugf("Job.Env: %v", job.Env);
  log.Debugf("Job.If: %v", job.If);
  for (const auto& s : job.Steps) {
    if (s) log.Debugf("Job.Steps: %v", s->String());
  }
  log.Debugf("Job.TimeoutMinutes: %v", job.TimeoutMinutes);
  std::vector<std::string> services;
  for (const auto& [id, spec] : job.Services) services.push_back(id);
  log.Debugf("Job.Services: %v", services);
  if (job.Strategy) {
    log.Debugf("Job.Strategy: %v",
               gofmt::Sprintf("{%v %v %s %s %v}", job.Strategy->FailFast, job.Strategy->MaxParallel,
                              job.Strategy->FailFastString, job.Strategy->MaxParallelString, job.Strategy->RawMatrix));
  } else {
    log.Debugf("Job.Strategy: %v", nullptr);
  }
  log.Debugf("Job.RawContainer: %v", job.RawContainer);
  log.Debugf("Job.Defaults.Run.Shell: %v", job.Defaults.Run.Shell);
  log.Debugf("Job.Defaults.Run.WorkingDirectory: %v", job.Defaults.Run.WorkingDirectory);
  log.Debugf("Job.Outputs: %v", job.Outputs);
  log.Debugf("Job.Uses: %v", job.Uses);
  log.Debugf("Job.With: %v", job.With);
  log.Debugf("Job.Result: %v", job.Result);
  if (job.Strategy) {
    log.Debugf("Job.Strategy.FailFast: %v", job.Strategy->FailFast);
    log.Debugf("Job.Strategy.MaxParallel: %v", job.Strategy->MaxParallel);
    log.Debugf("Job.Strategy.FailFastString: %v", job.Strategy->FailFastString);
    log.Debugf("Job.Strategy.MaxParallelString: %v", job.Strategy->MaxParallelString);
    log.Debugf("Job.Strategy.RawMatrix: %v", job.Strategy->RawMatrix);
  }
}

}  // namespace

std::vector<model::Combination> selectMatrixes(
    const std::vector<model::Combination>& originalMatrixes,
    const std::map<std::string, std::map<std::string, bool>>& targetMatrixValues) {
  std::vector<model::Combination> kept;
  for (const auto& combination : originalMatrixes) {
    bool allowed = true;
    for (const auto& [key, value] : combination) {
      auto filter = targetMatrixValues.find(key);
      if (filter == targetMatrixValues.end()) continue;
      if (!filter->second.contains(gofmt::Sprintf("%v", value))) {
        allowed = false;
        break;
      }
    }
    if (allowed) kept.push_back(combination);
  }
  return kept;
}

namespace {

// A run context of the engine for the run and combination, its name not
// yet set.
std::shared_ptr<RunContext> unnamedRunContext(const Context& ctx, const runnerImpl& self,
                                              const std::shared_ptr<model::Run>& run,
                                              const std::optional<model::Combination>& matrix) {
  auto rc = std::make_shared<RunContext>();
  rc->Config = self.config;
  rc->Run = run;
  rc->EventJSON = self.eventJSON;
  if (matrix) rc->Matrix = *matrix;
  rc->caller = self.caller;
  rc->Parts = self.parts;
  rc->runtimeToken = self.runtimeToken;
  if (self.parts && self.parts->newExpressionEvaluator) rc->ExprEval = self.parts->newExpressionEvaluator(ctx, *rc);
  return rc;
}

// The job's name as written (its id when it has none).
std::string writtenJobName(const std::shared_ptr<model::Run>& run) {
  auto job = run ? run->Job() : nullptr;
  if (!job) return {};
  return job->Name.empty() ? run->JobID : job->Name;
}

}  // namespace

std::shared_ptr<RunContext> runnerImpl::newRunContext(const Context& ctx, const std::shared_ptr<model::Run>& run,
                                                      const std::optional<model::Combination>& matrix) {
  auto rc = unnamedRunContext(ctx, *this, run, matrix);
  std::string name = writtenJobName(run);
  rc->Name = rc->ExprEval ? InterpolateDisplay(ctx, *rc->ExprEval, name) : name;
  return rc;
}

namespace {

// A job's name as its lines show it: with the run's secrets hidden, which
// a matrix value may hold, so that the widths of the names are those of
// what is shown.
std::string shownName(const RunContext& rc) { return rc.Config ? MaskSecrets(*rc.Config, rc.String()) : rc.String(); }

}  // namespace

common::Executor runnerImpl::failedMatrixJob(const Context& ctx, const std::shared_ptr<model::Run>& run, Error err,
                                             std::shared_ptr<std::atomic<size_t>> maxJobNameLen) {
  auto rc = newRunContext(ctx, run, std::nullopt);
  rc->JobName = rc->Name;
  if (rc->caller) rc->caller->setReusedWorkflowJobResult(rc->JobName, "failure");
  return [rc, err, maxJobNameLen](const Context& ctx) -> Error {
    std::string jobName = gofmt::Sprintf("%-*s", static_cast<int64_t>(maxJobNameLen->load()), shownName(*rc));
    Context jobCtx = rc->Parts->withJobLogger(ctx, rc->Run->JobID, jobName, *rc->Config, &rc->Masks, {});
    common::Logger(jobCtx).WithField("jobResult", "failure").Errorf("Error while get job's matrix: %v", err);
    rc->result("failure");
    if (!rc->caller) common::Logger(jobCtx).WithField("jobResult", "failure").Infof("🏁  Job failed");
    // The job's failure alone, also for a matrix past its bound (what one
    // job's data reached), and the run goes on; the run's own bounds were
    // held before it started.
    rc->failedBecause(jobCtx, err);
    return Error();
  };
}

namespace {

// The combinations of the run's matrix that the settings select. The
// matrix is evaluated first, in a run context of its own.
Result<std::vector<model::Combination>> selectedMatrixes(const Context& ctx, runnerImpl& self,
                                                         const std::shared_ptr<model::Run>& run, model::Job& job) {
  auto log = support::log::Std();
  if (job.Strategy) {
    auto matrixContext = self.newRunContext(ctx, run, std::nullopt);
    if (matrixContext->ExprEval) {
      if (Error err = matrixContext->ExprEval->EvaluateYamlNode(ctx, job.Strategy->RawMatrix)) {
        log.Errorf("Error while evaluating matrix: %v", err);
        return support::Fail(gofmt::Errorf("Error while evaluating matrix: %w", err));
      }
    }
  }
  auto expanded = model::GetMatrixes(job);
  if (!expanded) {
    log.Errorf("Error while get job's matrix: %v", expanded.error());
    return expanded;
  }
  log.Debugf("Job Matrices: %v", *expanded);
  log.Debugf("Runner Matrices: %v",
             self.config ? self.config->Matrix : std::map<std::string, std::map<std::string, bool>>{});
  return self.config ? selectMatrixes(*expanded, self.config->Matrix) : *expanded;
}

// Raises the widest job name seen so far to `len`.
void widenJobNames(std::atomic<size_t>& maxJobNameLen, size_t len) {
  for (size_t cur = maxJobNameLen.load(); len > cur && !maxJobNameLen.compare_exchange_weak(cur, len);) {
  }
}

// The names of combination i of `count`: the job's name interpolated for
// it, and that with its number.
struct combinationNames {
  std::string JobName;
  std::string Name;
};

// A job name with an expression is interpolated in a run context made for
// it alone; the job's own is made when the job starts.
combinationNames namesOf(const Context& ctx, runnerImpl& self, const std::shared_ptr<model::Run>& run,
                         const model::Combination& matrix, size_t i, size_t count) {
  combinationNames names;
  names.JobName = writtenJobName(run);
  if (HasExpression(names.JobName)) names.JobName = self.newRunContext(ctx, run, matrix)->Name;
  names.Name = count > 1 ? gofmt::Sprintf("%s-%d", names.JobName, i + 1) : names.JobName;
  return names;
}

// The job of combination i of `count`. Its names are worked out now, so
// that every job's name counts for the width before any job logs a line;
// its run context is made when it starts, so that a run holds the run
// contexts of the jobs that run and not of every combination planned.
common::Executor combinationJob(const Context& ctx, runnerImpl& self, const std::shared_ptr<model::Run>& run,
                                model::Combination matrix, size_t i, size_t count,
                                const std::shared_ptr<std::atomic<size_t>>& maxJobNameLen) {
  combinationNames names = namesOf(ctx, self, run, matrix, i, count);
  {
    RunContext named;  // only for its text
    named.Run = run;
    named.caller = self.caller;
    named.Name = names.Name;
    named.Config = self.config;
    widenJobNames(*maxJobNameLen, shownName(named).size());
  }
  if (self.caller) self.caller->setReusedWorkflowJobResult(names.JobName, "pending");
  return [self = self.shared_from_this(), run, matrix = std::move(matrix), names = std::move(names),
          maxJobNameLen](const Context& ctx) -> Error {
    auto rc = unnamedRunContext(ctx, *self, run, matrix);
    rc->JobName = names.JobName;
    rc->Name = names.Name;
    std::string jobID = run->JobID;
    std::string jobName = gofmt::Sprintf("%-*s", static_cast<int64_t>(maxJobNameLen->load()), shownName(*rc));
    auto executor = rc->Executor();
    Context jobCtx = rc->Parts->withJobLogger(ctx, jobID, jobName, *rc->Config, &rc->Masks, matrix);
    // A job whose `uses` names nothing to run fails alone.
    if (!executor) return rc->failJob(jobCtx, executor.error());
    jobCtx = common::WithJobErrorContainer(jobCtx);
    // The error leaves the job for a logger of the process: it is masked
    // while the job's masks are known.
    return MaskedError(jobCtx, (*executor)(jobCtx));
  };
}

// A run: the jobs of its selected combinations side by side, at most
// max-parallel of them at once (4 without a strategy). A matrix that does
// not expand gives one job that fails. Combinations that would take the run
// past its bound of job runs are an error, and nothing of the stage runs.
Result<common::Executor> runExecutor(const Context& ctx, runnerImpl& self, const std::shared_ptr<model::Run>& run,
                                     model::Job& job, const std::shared_ptr<std::atomic<size_t>>& maxJobNameLen) {
  auto matrixes = selectedMatrixes(ctx, self, run, job);
  if (!matrixes) return self.failedMatrixJob(ctx, run, matrixes.error(), maxJobNameLen);
  support::log::Std().Debugf("Final matrix after applying user inclusions '%v'", *matrixes);
  if (Error err = countJobRuns(ctx, *run->Workflow, matrixes->size())) {
    // As for a matrix that does not expand, the caller learns of the failure.
    if (self.caller)
      self.caller->setReusedWorkflowJobResult(self.newRunContext(ctx, run, std::nullopt)->Name, "failure");
    return support::Fail(err);
  }

  int64_t maxParallel = job.Strategy ? job.Strategy->MaxParallel : 4;
  assignStepIDs(job);
  std::vector<common::Executor> jobStarts;
  jobStarts.reserve(matrixes->size());
  for (size_t i = 0; i < matrixes->size(); ++i) {
    jobStarts.push_back(combinationJob(ctx, self, run, std::move((*matrixes)[i]), i, matrixes->size(), maxJobNameLen));
  }
  int64_t workers = std::clamp<int64_t>(std::min<int64_t>(static_cast<int64_t>(matrixes->size()), maxParallel),
                                        std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  return common::NewParallelExecutor(static_cast<int>(workers), std::move(jobStarts));
}

// A stage: its runs side by side, as many at once as the machine has CPUs.
// A run whose job the workflow does not hold fails the stage before any
// job starts.
Error runPlanStage(const Context& ctx, runnerImpl& self, const model::Stage& stage,
                   const std::shared_ptr<std::atomic<size_t>>& maxJobNameLen) {
  if (Error missing = missingJobParts(self.parts ? *self.parts : jobParts{})) return missing;
  auto log = support::log::Std();
  // The list of the stage's runs is made once, and only for a debug log.
  const bool debug = log.Enabled(support::log::Level::Debug);
  const gofmt::Arg runs = debug ? runsArg(stage) : gofmt::Arg(gofmt::Arg::List{}, "[]*model.Run");
  std::vector<common::Executor> runExecutors;
  for (const auto& run : stage.Runs) {
    if (debug) log.Debugf("Stages Runs: %v", runs);
    auto job = run ? run->Job() : nullptr;
    if (!job) {
      return gofmt::Errorf("unable to find job %s in workflow %s", run ? run->JobID : std::string(),
                           run && run->Workflow ? run->Workflow->Name : std::string());
    }
    logJob(*job);
    auto executor = runExecutor(ctx, self, run, *job, maxJobNameLen);
    if (!executor) return executor.error();
    runExecutors.push_back(std::move(*executor));
  }
  // The processors this process may use, not those the machine has: a
  // runner held to two of them (taskset, a container's or a service's
  // limit) runs two jobs at once.
  int ncpu = support::process::UsableCPUs();
  log.Debugf("Detected CPUs: %d", ncpu);
  return common::NewParallelExecutor(ncpu, std::move(runExecutors))(ctx);
}

// The error of the plan once every stage ran: the first job, in plan order,
// whose result is "failure", named as its lines name it (its first
// combination that failed), with the cause when an error of the job itself
// failed it.
Error failedJobError(const model::Plan& plan) {
  for (const auto& stage : plan.Stages) {
    if (!stage) continue;
    for (const auto& run : stage->Runs) {
      auto job = run ? run->Job() : nullptr;
      if (!job) continue;
      std::string result, failedRun, cause;
      {
        std::lock_guard lock(jobRecordLock());
        result = job->Result;
        failedRun = job->FailedRun;
        cause = job->FailedCause;
      }
      if (result == "failure") {
        std::string text = gofmt::Sprintf("Job '%s' failed", failedRun.empty() ? run->String() : failedRun);
        if (!cause.empty()) text += ": " + cause;
        return Error::New(JobFailed, std::move(text));
      }
    }
  }
  return {};
}

}  // namespace

common::Executor runnerImpl::NewPlanExecutor(std::shared_ptr<model::Plan> plan) {
  if (!plan) plan = std::make_shared<model::Plan>();
  support::log::Std().Debugf("Plan Stages: %v", stagesArg(*plan));

  auto maxJobNameLen = std::make_shared<std::atomic<size_t>>(0);
  auto self = shared_from_this();
  std::vector<common::Executor> pipeline;
  pipeline.reserve(plan->Stages.size() + 1);
  for (const auto& stage : plan->Stages) {
    pipeline.emplace_back([self, stage, maxJobNameLen](const Context& ctx) -> Error {
      return stage ? runPlanStage(ctx, *self, *stage, maxJobNameLen) : Error();
    });
  }
  pipeline.emplace_back([plan](const Context&) -> Error { return failedJobError(*plan); });
  common::Executor stages = common::NewPipelineExecutor(std::move(pipeline));
  // Whatever leaves the run, its end line among it, hides the run's secrets.
  return [self, plan, stages](const Context& ctx) -> Error {
    Error err = runWithinBounds(ctx, self->config.get(), *plan, stages);
    return self->config ? MaskSecrets(*self->config, std::move(err)) : err;
  };
}

}  // namespace vellicor::runner
