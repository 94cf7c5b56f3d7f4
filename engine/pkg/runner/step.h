// The step objects of a job: the interfaces every step kind implements,
// the stages a step runs in, the factory that makes a step from its
// workflow record, and the life cycle every stage runs through. A job's
// steps are built and run by the job's own thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/model/action.h"
#include "engine/pkg/model/github_context.h"
#include "engine/pkg/model/workflow.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::runner {

class RunContext;
class ExpressionEvaluator;
using StepEnvMap = std::map<std::string, std::string>;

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
  // The inner steps, in order; they decide whether the composite has a
  // post stage.
  std::vector<std::shared_ptr<step>> steps;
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

  // The clone address: URL when set, else `defaultServer` ("https://" added
  // when it has no scheme); then "/", Org, "/", Repo.
  std::string CloneURL(const std::string& defaultServer) const;
  // actions/checkout, letter case as written.
  bool IsCheckout() const { return Org == "actions" && Repo == "checkout"; }
};

// Parses a repository `uses:`: owner/repo[/path][@ref], optionally after
// "https://" or "http://" and a host; none for any other form or an empty
// ref.
std::optional<remoteAction> newRemoteAction(const std::string& action);

class stepFactory {
 public:
  virtual ~stepFactory() = default;
  // The step object for the record's type.
  virtual support::Result<std::shared_ptr<step>> newStep(std::shared_ptr<model::Step> stepModel,
                                                         std::shared_ptr<RunContext> rc) = 0;
};

// The factory of the engine: a `run` step for a record with `run`; the
// a local action step for `uses: ./path`; a remote action step for a
// repository `uses:`.
class stepFactoryImpl final : public stepFactory {
 public:
  support::Result<std::shared_ptr<step>> newStep(std::shared_ptr<model::Step> stepModel,
                                                 std::shared_ptr<RunContext> rc) override;
};

// The wrapper every stage of every step kind runs through: current step,
// result record, step environment, `if`, step files, time limit,
// continue-on-error, result line, step files read back.
common::Executor runStepExecutor(std::shared_ptr<step> s, stepStage stage, common::Executor executor);
// A step's display text as its lines show it: "add-mask command" in place
// of a text that holds an add-mask command.
std::string shownStepName(std::string displayText);

// Fills the step's environment: the job's part, the step's own env and
// inputs, interpolated. Fails when a value does not interpolate.
support::Error setupEnv(const support::Context& ctx, const std::shared_ptr<step>& s);
// The job part of the step's environment.
void mergeEnv(const support::Context& ctx, const std::shared_ptr<step>& s);
// Case-insensitive merge when the step's job environment ignores case.
void mergeIntoMap(step& s, StepEnvMap* target, const std::vector<StepEnvMap>& maps);
// The same for one map, which is not copied on the way; merging a list is
// merging its maps in turn.
void mergeIntoMap(step& s, StepEnvMap* target, const StepEnvMap& map);
void mergeIntoMapCaseSensitive(StepEnvMap& target, const std::vector<StepEnvMap>& maps);
// A key that differs from an existing one only in ASCII letter case keeps
// the existing spelling.
void mergeIntoMapCaseInsensitive(StepEnvMap& target, const std::vector<StepEnvMap>& maps);

support::Result<bool> isStepEnabled(const support::Context& ctx, const std::string& expr,
                                    const std::shared_ptr<step>& s, stepStage stage);
support::Result<bool> isContinueOnError(const support::Context& ctx, const std::string& expr,
                                        const std::shared_ptr<step>& s, stepStage stage);
// The stage's context under the step's timeout-minutes (none: the given
// one); a limit too large to represent saturates to no limit.
support::Result<std::pair<support::Context, support::CancelFunc>> evaluateStepTimeout(const support::Context& ctx,
                                                                                      ExpressionEvaluator* ee,
                                                                                      const model::Step& stepModel);
// The context under a timeout-minutes text, interpolated with `ee` when one
// is given: a whole number of minutes limits it, any other text does not.
support::Result<std::pair<support::Context, support::CancelFunc>> withTimeoutMinutes(const support::Context& ctx,
                                                                                     ExpressionEvaluator* ee,
                                                                                     const std::string& timeoutMinutes);

// `minutes` minutes as timeout-minutes counts them.
std::chrono::nanoseconds timeoutMinutesLength(int64_t minutes);

using envFileSetter = std::function<void(const support::Context&, const StepEnvMap&, const std::string&)>;
// Reads an environment-format step file (name relative to the engine
// directory) and hands each pair to the setter.
support::Error processRunnerEnvFileCommand(const support::Context& ctx, const std::string& fileName, RunContext& rc,
                                           const envFileSetter& setter);

// The path a symbolic link at `fileName` with target `sym` names, when it
// stays below `parent`.
support::Result<std::string> symlinkJoin(const std::string& fileName, const std::string& sym,
                                         const std::string& parent);

// A step id as a part of a file name: every byte outside [A-Za-z0-9_-]
// becomes "%" and two upper-case hex digits.
std::string encodeStepIDForFileName(std::string_view id);

}  // namespace vellicor::runner
