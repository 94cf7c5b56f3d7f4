// The step object of a `run` step: its script written into the job's
// environment and run there by a shell. Used by the job's own thread only.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/pkg/lookpath/lookpath.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step.h"

namespace vellicor::runner {

class stepRun final : public step, public std::enable_shared_from_this<stepRun> {
 public:
  stepRun(std::shared_ptr<model::Step> stepModel, std::shared_ptr<RunContext> rc)
      : Step(std::move(stepModel)), RunContext(std::move(rc)) {}

  std::shared_ptr<model::Step> Step;  // shared with the other combinations: never written
  std::shared_ptr<runner::RunContext> RunContext;
  std::vector<std::string> cmd;  // the command as words, set when the script is prepared
  std::string cmdline;           // the same as one line
  StringMap env;
  std::string WorkingDirectory;  // resolved; empty: the environment's default
  std::string Shell;             // resolved for this run of the step
  // Where the default shell was found on the runner machine, and with
  // which search path, so that starting it needs no second search.
  std::string foundShell, foundShellSearchPath;

  StringMap* getEnv() override { return &env; }
  model::GithubContext getGithubContext(const Context& ctx) override;
  std::string getIfExpression(const Context& ctx, stepStage stage) override;
  std::shared_ptr<runner::RunContext> getRunContext() override { return RunContext; }
  std::shared_ptr<model::Step> getStepModel() override { return Step; }
  common::Executor main() override;
  common::Executor post() override;
  common::Executor pre() override;

  common::Executor setupShellCommandExecutor();
  // The script's name (relative to the engine directory) and text.
  Result<std::pair<std::string, std::string>> setupShellCommand(const Context& ctx);
  Error setupShell(const Context& ctx);
  Error setupWorkingDirectory(const Context& ctx);
};

// "workflow/" and the step's id, preceded by the ids of the steps that run
// the enclosing composite actions; each id encoded for a file name.
std::string getScriptName(const RunContext& rc, const model::Step& stepModel);

// The step's variables as the executable search sees them.
class localEnv final : public lookpath::Env {
 public:
  explicit localEnv(StringMap env) : env(std::move(env)) {}
  std::string Getenv(std::string_view name) const override;
  StringMap env;
};

}  // namespace vellicor::runner
