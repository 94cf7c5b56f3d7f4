// The parts of a job run that other files of the engine provide (the
// job-level evaluator and conditions, the job logger, the executors of each
// kind of job, the start of the job's environment), reached through these
// slots so that the plan executor and the run context stand on their own
// and can be run with stand-ins. The code that provides a part fills its
// slot in job_parts.cpp; an empty slot makes what needs it fail with an
// error that names it.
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
  // newJobExecutor over the run context as jobInfo and the step factory.
  std::function<common::Executor(std::shared_ptr<RunContext>)> newJobExecutor;
  std::function<common::Executor(std::shared_ptr<RunContext>)> newLocalReusableWorkflowExecutor;
  std::function<common::Executor(std::shared_ptr<RunContext>)> newRemoteReusableWorkflowExecutor;
  // RunContext::startContainer.
  std::function<common::Executor(std::shared_ptr<RunContext>)> startContainer;
};

// The process-wide slots: filled before any plan runs, then only read.
jobParts& currentJobParts();

// An error naming the empty slots that every plan needs (evaluator,
// conditions, job logger); success when all are filled.
Error missingJobParts();

}  // namespace vellicor::runner
