// Test helpers of docker actions: a stand-in action step over a read
// action record, and a run context of a job on the runner machine.
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/runner/action_docker.h"
#include "engine/pkg/runner/job_container_testing.h"
#include "engine/pkg/runner/run_context.h"

namespace vellicor::runner::testing {

class fakeActionStep final : public actionStep {
 public:
  fakeActionStep(std::shared_ptr<RunContext> rc, std::shared_ptr<model::Step> s, model::Action a)
      : rc_(std::move(rc)), step_(std::move(s)), action_(std::move(a)) {}
  std::map<std::string, std::string>* getEnv() override { return &env_; }
  model::GithubContext getGithubContext(const Context& ctx) override { return rc_->getGithubContext(ctx); }
  std::string getIfExpression(const Context&, stepStage) override { return ""; }
  std::shared_ptr<RunContext> getRunContext() override { return rc_; }
  std::shared_ptr<model::Step> getStepModel() override { return step_; }
  common::Executor main() override {
    return common::Executor([](const Context&) -> Error { return {}; });
  }
  common::Executor post() override { return main(); }
  common::Executor pre() override { return main(); }
  const model::Action* getActionModel() override { return &action_; }
  std::shared_ptr<RunContext> getCompositeRunContext(const Context&) override { return nullptr; }
  std::shared_ptr<compositeSteps> getCompositeSteps() override { return nullptr; }

 private:
  std::shared_ptr<RunContext> rc_;
  std::shared_ptr<model::Step> step_;
  model::Action action_;
  std::map<std::string, std::string> env_;
};

// A job "build" on the runner machine whose environment is a host
// environment over `workdir`.
inline std::shared_ptr<RunContext> hostJobContext(Config config, const std::string& workdir) {
  auto w = model::ReadWorkflow("name: w\non: push\njobs:\n  build:\n    runs-on: self-hosted\n    steps: [{run: a}]\n");
  EXPECT_TRUE(w.has_value());
  config.Platforms["self-hosted"] = "-self-hosted";
  config.Workdir = workdir;
  auto rc = std::make_shared<RunContext>();
  rc->Config = std::make_shared<const Config>(std::move(config));
  rc->Run = std::make_shared<model::Run>(model::Run{*w, "build"});
  rc->Name = "build";
  rc->JobName = "build";
  auto host = std::make_shared<container::HostEnvironment>();
  host->Path = workdir;
  host->Workdir = workdir;
  rc->useHostEnvironment(host);
  return rc;
}

// A step with the given `with` values and an action read from its text.
inline std::shared_ptr<fakeActionStep> actionStepOf(std::shared_ptr<RunContext> rc, const std::string& actionYAML,
                                                    model::StringMap with, std::string id = "act") {
  auto action = model::ReadAction(actionYAML);
  EXPECT_TRUE(action.has_value()) << (action ? "" : action.error().Message());
  auto s = std::make_shared<model::Step>();
  s->ID = std::move(id);
  s->With = std::move(with);
  return std::make_shared<fakeActionStep>(std::move(rc), std::move(s), action.value_or(model::Action{}));
}

}  // namespace vellicor::runner::testing
