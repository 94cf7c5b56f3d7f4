// The step object of a local action (`uses: ./path`): an action whose
// metadata and code lie in a directory of the job's own workspace, read
// through the job's environment. It has no pre stage; its post stage is
// the shared one of action steps. Used by the job's own thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "engine/pkg/runner/action.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step.h"

namespace vellicor::runner {

class stepActionLocal final : public actionStep, public std::enable_shared_from_this<stepActionLocal> {
 public:
  stepActionLocal(std::shared_ptr<model::Step> stepModel, std::shared_ptr<runner::RunContext> rc)
      : Step(std::move(stepModel)), RunContext(std::move(rc)) {}

  std::shared_ptr<model::Step> Step;  // shared with the other combinations: never written
  std::shared_ptr<runner::RunContext> RunContext;
  std::shared_ptr<runner::RunContext> compositeRunContext;
  std::shared_ptr<runner::compositeSteps> compositeSteps;
  runner::runAction runAction = runActionImpl;
  runner::readAction readAction = readActionImpl;
  StringMap env;
  std::shared_ptr<model::Action> action;

  const model::Action* getActionModel() override { return action.get(); }
  std::shared_ptr<runner::RunContext> getCompositeRunContext(const Context& ctx) override;
  std::shared_ptr<runner::compositeSteps> getCompositeSteps() override { return compositeSteps; }
  StringMap* getEnv() override { return &env; }
  model::GithubContext getGithubContext(const Context& ctx) override;
  std::string getIfExpression(const Context& ctx, stepStage stage) override;
  std::shared_ptr<runner::RunContext> getRunContext() override { return RunContext; }
  std::shared_ptr<model::Step> getStepModel() override { return Step; }
  common::Executor main() override;
  common::Executor post() override;
  common::Executor pre() override;

  // The action directory on the runner machine and inside the job's
  // environment; an error when either leaves the workspace.
  Result<std::pair<std::string, std::string>> actionDirs();
  // Reads a metadata file of the action out of the job's environment,
  // following links that stay inside the action directory.
  actionYamlReader environmentReader(const Context& ctx, const std::string& containerActionDir);
};

}  // namespace vellicor::runner
