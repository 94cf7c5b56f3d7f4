// A step whose `uses` names an image ("docker://image"): it runs the image
// once as a step container on the job container's network, with the
// step's environment, the job's binds and volumes, and the `with` values
// "args" and "entrypoint" as its command and entry point. Threads: a step
// object belongs to its job and runs on the job's thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/container/environment.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step.h"
#include "support/context/context.h"

namespace vellicor::runner {

// The prefix of a `uses` (or runs.image) that names an image.
inline constexpr std::string_view kDockerPrefix = "docker://";

// The step's `with` value of the key; empty when it has none.
std::string stepWithValue(const model::Step& s, const std::string& key);

// A step container for step `s` (not yet created) on the job container's
// network (the default network for a job on the runner machine, which has
// no job container), with the step's environment and the job's binds and
// volumes; its output goes through the workflow-command handler. In a job
// on the runner machine the job's workspace and engine directory are bound
// in at the paths a job container has them. `engineOptions`: the Config's
// ContainerOptions apply (Docker actions; not image steps).
std::shared_ptr<container::ExecutionsEnvironment> newStepContainer(const support::Context& ctx, step& s,
                                                                   const std::string& image,
                                                                   std::vector<std::string> cmd,
                                                                   std::vector<std::string> entrypoint,
                                                                   bool engineOptions);

// How long the removal of a step container may take once its step ended,
// as long as the job's clean-up may take for the job container.
inline constexpr std::chrono::seconds kStepContainerRemoveTime{60};

// Runs `work` (the pipeline of a step container `c`), then removes the
// container (unless `reuse`) and closes it. The removal runs under a
// context of its own, bounded by kStepContainerRemoveTime, that keeps the
// step's values but not its end: a step cut by its time limit, a signal or
// the daemon's shutdown leaves no container running.
common::Executor runThenRemoveStepContainer(std::shared_ptr<container::ExecutionsEnvironment> c,
                                            common::Executor work, bool reuse);

class stepDocker final : public step, public std::enable_shared_from_this<stepDocker> {
 public:
  stepDocker(std::shared_ptr<model::Step> stepModel, std::shared_ptr<RunContext> rc)
      : Step(std::move(stepModel)), RunContext(std::move(rc)) {}

  common::Executor pre() override;
  // Empties env, then runs the container inside the main stage's wrapper.
  common::Executor main() override;
  common::Executor post() override;
  std::shared_ptr<runner::RunContext> getRunContext() override { return RunContext; }
  model::GithubContext getGithubContext(const support::Context& ctx) override;
  std::shared_ptr<model::Step> getStepModel() override { return Step; }
  std::map<std::string, std::string>* getEnv() override { return &env; }
  std::string getIfExpression(const support::Context& ctx, stepStage stage) override;

  // Pull, remove a leftover (unless containers are reused), create, start
  // attached and wait; then remove (unless reused) and close in every case.
  common::Executor runUsesContainer();
  // newStepContainer of this step.
  std::shared_ptr<container::ExecutionsEnvironment> newStepContainer(const support::Context& ctx,
                                                                     const std::string& image,
                                                                     std::vector<std::string> cmd,
                                                                     std::vector<std::string> entrypoint);

  std::shared_ptr<model::Step> Step;
  std::shared_ptr<runner::RunContext> RunContext;
  std::map<std::string, std::string> env;
};

}  // namespace vellicor::runner
