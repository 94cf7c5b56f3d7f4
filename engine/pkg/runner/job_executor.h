// The executors of a job by its kind: the job pipeline of a plain job and
// the executors of jobs that call a reusable workflow.
// The executors may run on any thread.
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step.h"
#include "support/context/context.h"

namespace vellicor::runner {

// The job pipeline: start the environment, the steps' pre, main and post
// stages, clean-up, the job's result and outputs.
common::Executor newJobExecutor(std::shared_ptr<jobInfo> info, std::shared_ptr<stepFactory> sf,
                                std::shared_ptr<RunContext> rc);
// Settles and records the finished job's result.
void setJobResult(const Context& ctx, std::shared_ptr<jobInfo> info, std::shared_ptr<RunContext> rc, bool success);
// Gives a called workflow's declared outputs to the calling job.
void setJobOutputs(const Context& ctx, std::shared_ptr<RunContext> rc);

common::Executor newLocalReusableWorkflowExecutor(std::shared_ptr<RunContext> rc);
common::Executor newRemoteReusableWorkflowExecutor(std::shared_ptr<RunContext> rc);

}  // namespace vellicor::runner
