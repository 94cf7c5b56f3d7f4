// The step object of a remote action (`uses: owner/repo[/path]@ref`): an
// action kept in a git repository, cloned (or fetched again) into the
// engine's action cache directory before its pre or main stage, read from
// the clone's objects and written into the job's environment to run (a
// plain tree of files, without the repository). A checkout of the
// job's own repository at its own ref copies the workspace instead. Used by
// the job's own thread only; the clones are shared and locked per directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/container/container_types.h"
#include "engine/pkg/runner/action.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step.h"

namespace vellicor::runner {

// Whether the step is actions/checkout of the run's own repository at the
// run's own ref (no other "repository" or "ref" in its `with`).
bool isLocalCheckout(const model::GithubContext& github, const model::Step& step);

class stepActionRemote final : public actionStep, public std::enable_shared_from_this<stepActionRemote> {
 public:
  // Works on its own copy of the step record: the workflow's record, shared
  // by every combination of the job, keeps its unexpanded `uses`.
  stepActionRemote(const std::shared_ptr<model::Step>& stepModel, std::shared_ptr<runner::RunContext> rc)
      : Step(std::make_shared<model::Step>(*stepModel)), RunContext(std::move(rc)) {}

  std::shared_ptr<model::Step> Step;
  std::shared_ptr<runner::RunContext> RunContext;
  std::shared_ptr<runner::RunContext> compositeRunContext;
  std::shared_ptr<runner::compositeSteps> compositeSteps;
  runner::readAction readAction = readActionImpl;
  runner::runAction runAction = runActionImpl;
  std::shared_ptr<model::Action> action;
  StringMap env;
  std::shared_ptr<runner::remoteAction> remoteAction;
  // Files the step adds to its copy of the action (a synthetic action's
  // script), named relative to the top of the clone.
  std::vector<container::FileEntry> addedFiles;
  // Why the pre stage could not prepare the step (the action could not be
  // fetched or read): the main stage fails with it, when its `if` holds,
  // rather than fetching again.
  Error preparationError;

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

  // The clone (or fetch) and the reading of the metadata; does nothing once
  // both are done. A clone is fetched at the first step of the job that
  // uses it; later steps of the job use it as it is.
  common::Executor prepareActionExecutor();
  // All that the pre stage's conditions read: the action, and for a
  // composite action its parts, made with the step's environment as its pre
  // stage sees it, with its inner remote action steps prepared the same
  // way. Does nothing once done.
  common::Executor preparePreExecutor();
  // Whether the clone may skip certificate checks: only for the service's
  // own instance, and only with InsecureSkipTLS.
  bool cloneSkipTLS() const;
  // The clone directory in the action cache: one per repository address and
  // ref, shared by every action of that repository at that ref (and by
  // called workflows). Before the step is prepared, the one its unexpanded
  // `uses` names.
  std::string actionDir() const;

 private:
  bool skipsLocalCheckout(const Context& ctx);
  Error cloneAndRead(const Context& ctx);
  Error prepareCompositeParts(const Context& ctx);
  Error copyLocalCheckout(const Context& ctx);
  void refreshCopiedIndex(const Context& ctx, const std::string& workdir, const std::string& dest);
};

}  // namespace vellicor::runner
