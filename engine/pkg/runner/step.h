// The step objects of a job: the interfaces every step kind implements,
// the stages a step runs in, and the factory that makes a step from its
// workflow record.
// A step belongs to one job and runs on one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/model/action.h"
#include "engine/pkg/model/github_context.h"
#include "engine/pkg/model/workflow.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::runner {

class RunContext;

// The stage of a step: Pre 0, Main 1, Post 2.
struct stepStage {
  int value = 0;
  constexpr operator int() const { return value; }
  // "Pre", "Main", "Post"; "Unknown" for any other value.
  std::string String() const;
};
inline constexpr stepStage stepStagePre{0};
inline constexpr stepStage stepStageMain{1};
inline constexpr stepStage stepStagePost{2};

class step {
 public:
  virtual ~step() = default;
  // The step's own environment; operations that add step variables write
  // into it.
  virtual std::map<std::string, std::string>* getEnv() = 0;
  // The github context as this step sees it.
  virtual model::GithubContext getGithubContext(const support::Context& ctx) = 0;
  // The `if` condition that guards the stage.
  virtual std::string getIfExpression(const support::Context& ctx, stepStage stage) = 0;
  virtual std::shared_ptr<RunContext> getRunContext() = 0;
  virtual std::shared_ptr<model::Step> getStepModel() = 0;
  virtual common::Executor main() = 0;
  virtual common::Executor post() = 0;
  virtual common::Executor pre() = 0;
};

// The three executors of a composite action's inner steps; any may be
// absent.
struct compositeSteps {
  common::Executor pre;
  common::Executor main;
  common::Executor post;
};

// A step that runs an action.
class actionStep : public step {
 public:
  // The action record, or null while it has not been read.
  virtual const model::Action* getActionModel() = 0;
  // The run context of a composite action's own steps, made on first call.
  virtual std::shared_ptr<RunContext> getCompositeRunContext(const support::Context& ctx) = 0;
  // Null before they are made.
  virtual std::shared_ptr<compositeSteps> getCompositeSteps() = 0;
};

// A repository `uses:` parsed.
struct remoteAction {
  std::string URL;
  std::string Org;
  std::string Repo;
  std::string Path;  // the action's directory in the repository; empty for its root
  std::string Ref;
};

class stepFactory {
 public:
  virtual ~stepFactory() = default;
  // The step object for the record's type.
  virtual support::Result<std::shared_ptr<step>> newStep(std::shared_ptr<model::Step> stepModel,
                                                         std::shared_ptr<RunContext> rc) = 0;
};

// The wrapper every stage of every step kind runs through.
common::Executor runStepExecutor(std::shared_ptr<step> s, stepStage stage, common::Executor executor);

}  // namespace vellicor::runner
