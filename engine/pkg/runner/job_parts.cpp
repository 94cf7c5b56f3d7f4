/*
 * Fills, checks and installs the record of job parts: defaultJobParts binds each slot to the
 * engine's real function, missingJobParts names which of the three slots every plan needs are
 * empty, and newRunnerWithParts stores the record in a new runner, shared and read-only, before
 * configuring it.
 */
#include "engine/pkg/runner/job_parts.h"

#include <vector>

#include "engine/pkg/runner/github_env.h"
#include "engine/pkg/runner/job_executor.h"
#include "engine/pkg/runner/logger.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::runner {

jobParts defaultJobParts() {
  jobParts p;
  p.newExpressionEvaluator = [](const Context& ctx, RunContext& rc) { return rc.NewExpressionEvaluator(ctx); };
  p.evalBool = EvalBool;
  p.withJobLogger = WithJobLogger;
  // The job pipeline and the executors of called workflows.
  p.newJobExecutor = [](std::shared_ptr<RunContext> rc) {
    // The run context serves both as the jobInfo and as the last argument, and each executor made
    // gets a step factory of its own.
    return newJobExecutor(rc, std::make_shared<stepFactoryImpl>(), rc);
  };
  p.newLocalReusableWorkflowExecutor = newLocalReusableWorkflowExecutor;
  p.newRemoteReusableWorkflowExecutor = newRemoteReusableWorkflowExecutor;
  // The two starts of a job's environment.
  p.startHostEnvironment = [](std::shared_ptr<RunContext> rc) { return rc->startHostEnvironment(); };
  p.startJobContainer = [](std::shared_ptr<RunContext> rc) { return rc->startJobContainer(); };
  return p;
}

Error missingJobParts(const jobParts& p) {
  std::vector<std::string> missing;
  if (!p.newExpressionEvaluator) missing.push_back("expression evaluator");
  if (!p.evalBool) missing.push_back("condition evaluator");
  if (!p.withJobLogger) missing.push_back("job logger");
  if (missing.empty()) return {};
  return support::gofmt::Errorf("the engine cannot run jobs: no %v", missing);
}

Result<std::shared_ptr<Runner>> newRunnerWithParts(std::shared_ptr<const Config> config, jobParts parts) {
  auto r = std::make_shared<runnerImpl>();
  r->config = std::move(config);
  r->parts = std::make_shared<const jobParts>(std::move(parts));
  // A runtime token in the config is kept; a missing config or an empty token gets a fresh one
  // from newRuntimeToken.
  r->runtimeToken = r->config && !r->config->RuntimeToken.empty() ? r->config->RuntimeToken : newRuntimeToken();
  return r->configure();
}

}  // namespace vellicor::runner
