// The executors of a job by its kind: the job pipeline of a plain job and
// the executors of jobs that call a reusable workflow. An executor runs on
// the thread that runs its job; building one writes only the job's step
// records.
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
// Gives every stage of a step its step logger and routes the environment's
// output through the workflow-command handler into it.
common::Executor useStepLogger(std::shared_ptr<RunContext> rc, std::shared_ptr<model::Step> stepModel, stepStage stage,
                               common::Executor executor);
// Gives each step of the job its id (its position, when it has none) and
// its number. The plan executor calls it before a job's combinations start
// side by side on the shared records.
void assignStepIDs(model::Job& job);
// Records the finished combination's result, which the job's record (and
// a calling job) combines with those of its other combinations, and logs
// the combination's own result line.
void setJobResult(const Context& ctx, std::shared_ptr<jobInfo> info, std::shared_ptr<RunContext> rc, bool success);
// Gives a called workflow's declared outputs to the calling job; an output
// that does not evaluate is left out and is the error (the first one).
[[nodiscard]] Error setJobOutputs(const Context& ctx, std::shared_ptr<RunContext> rc);

common::Executor newLocalReusableWorkflowExecutor(std::shared_ptr<RunContext> rc);
common::Executor newRemoteReusableWorkflowExecutor(std::shared_ptr<RunContext> rc);

}  // namespace vellicor::runner
