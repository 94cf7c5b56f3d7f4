// The parts of a job run that other files of the engine provide: the
// job-level evaluator and conditions, the job logger, the executors of each
// kind of job and the start of the job's environment. They are carried by
// value: `New` fills a `jobParts` with the real parts (defaultJobParts, in
// job_parts.cpp), the engine (`runnerImpl::parts`) holds it, and every run
// context it makes points at the same record (`RunContext::Parts`); a
// composite action's run context takes its parent's. Tests make an engine
// with stand-ins through newRunnerWithParts; nothing is process-wide. An
// empty part makes what needs it fail with an error that names it.
//
// Plugging a part in: add one line to defaultJobParts, for example
//   p.newJobExecutor = [](std::shared_ptr<RunContext> rc) { return newJobExecutor(rc, <step factory>, rc); };
//   p.startJobContainer = [](std::shared_ptr<RunContext> rc) { return rc->startJobContainer(); };
//   p.startHostEnvironment = [](std::shared_ptr<RunContext> rc) { return rc->startHostEnvironment(); };
//
// A jobParts record is filled before the engine is made and only read
// afterwards, from every job's thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/exprparser/interpreter.h"
#include "engine/pkg/model/matrix.h"
#include "engine/pkg/runner/expression.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/runner.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::runner {

struct jobParts {
  // RunContext::NewExpressionEvaluator.
  std::function<std::shared_ptr<ExpressionEvaluator>(const Context&, RunContext&)> newExpressionEvaluator;
  // EvalBool.
  std::function<Result<bool>(const Context&, ExpressionEvaluator&, const std::string&, exprparser::DefaultStatusCheck)>
      evalBool;
  // WithJobLogger.
  std::function<Context(const Context&, const std::string& jobID, const std::string& jobName, const Config&,
                        MaskList* masks, const model::Combination& matrix)>
      withJobLogger;
  // The job pipeline over the run context as jobInfo, the step factory and
  // the run context.
  std::function<common::Executor(std::shared_ptr<RunContext>)> newJobExecutor;
  std::function<common::Executor(std::shared_ptr<RunContext>)> newLocalReusableWorkflowExecutor;
  std::function<common::Executor(std::shared_ptr<RunContext>)> newRemoteReusableWorkflowExecutor;
  // The two starts that RunContext::startContainer chooses between: the
  // job container with its network and services, and the runner machine
  // itself for a host job (IsHostEnv).
  std::function<common::Executor(std::shared_ptr<RunContext>)> startJobContainer;
  std::function<common::Executor(std::shared_ptr<RunContext>)> startHostEnvironment;
};

// The real parts of the engine.
jobParts defaultJobParts();

// An error naming the empty parts that every plan needs (evaluator,
// conditions, job logger); success when all are filled.
Error missingJobParts(const jobParts& parts);

// The engine for one run with the given parts (New uses defaultJobParts).
Result<std::shared_ptr<Runner>> newRunnerWithParts(std::shared_ptr<const Config> config, jobParts parts);

}  // namespace vellicor::runner
