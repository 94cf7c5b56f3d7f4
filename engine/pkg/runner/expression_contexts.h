// The job-level and step-level evaluators of a run context
// (RunContext::NewExpressionEvaluator and its kin, declared with the run
// context) with every context they fill: github, env, job, jobs, steps,
// runner, secrets, vars, strategy, matrix, needs, inputs and hashFiles in
// the job's environment. Used on the thread that runs the job.
#pragma once

#include <functional>
#include <vector>

#include "engine/pkg/model/action.h"
#include "engine/pkg/model/github_context.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/value/value.h"

namespace vellicor::runner {

class RunContext;
class step;

// Pieces of the evaluators of a run context.
model::JobContext getJobContext(RunContext& rc);
support::Value getStepsContext(const RunContext& rc);
support::Value getWorkflowVars(const RunContext& rc);
support::Value getStrategyContext(const RunContext& rc);
support::Value getNeedsContext(const RunContext& rc);
support::Value getJobsContext(const RunContext& rc);
// The inputs a called workflow's jobs get from the calling job.
support::Error setupWorkflowInputs(const support::Context& ctx, support::Value::Object& inputs, RunContext& rc);
// The inputs context; `s` may be null.
support::Result<support::Value> getEvaluatorInputs(const support::Context& ctx, RunContext& rc, step* s,
                                                   const model::GithubContext& github);
support::Result<support::Value> getWorkflowSecrets(const support::Context& ctx, RunContext& rc);
// hashFiles run by the script in the job's environment; the run context
// must outlive the function. No job environment, or a dry run: the empty
// text. A script that fails, or ends without its digest, is an error that
// quotes the script's last line.
std::function<support::Result<support::Value>(const std::vector<support::Value>&)> getHashFilesFunction(
    const support::Context& ctx, RunContext* rc);

}  // namespace vellicor::runner
