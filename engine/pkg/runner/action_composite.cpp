/*
 * Builds and runs composite actions. newCompositeRunContext derives a child RunContext from the
 * step's parent context: secrets are cleared, inputs become INPUT_ variables, and nesting depth is
 * limited. compositeExecutor turns the action's steps into pre, main and post executors. Each
 * inner step's failure is logged and recorded as a job error instead of stopping the pipeline, and
 * the last main executor returns that job error. execAsComposite runs the main stage and then
 * handBack passes masks, outputs, the extra path and the global env back to the parent.
 */
#include "engine/pkg/runner/action_composite.h"

#include <set>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/runner/expression.h"
#include "engine/pkg/runner/log_writer_swap.h"
#include "engine/pkg/runner/logger.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::runner {

using common::Executor;

namespace {

// Runs the executor in a context whose job errors go to a table of its own.
Executor withOwnJobError(Executor e) {
  // pre and main each get their own job error table, so errors that inner steps record reach the
  // composite's final main executor and not the parent's table directly.
  return Executor([e](const Context& ctx) -> Error { return e(common::WithJobErrorContainer(ctx)); });
}

// Logs and stores a failure, or the end of the context, as the job error.
void settle(const Context& ctx, const Error& err) {
  // When the executor returned no error but the context has ended, the end is recorded, so a
  // cancelled composite still counts as failed.
  Error failure = err ? err : ctx.Err();
  if (!failure) return;
  common::Logger(ctx).Errorf("%v", failure);
  common::SetJobError(ctx, failure);
}

// Runs the executor with the child's workflow-command handling and masks;
// the environment's writers are given back on every way out.
Executor newCompositeCommandExecutor(std::shared_ptr<RunContext> child, Executor executor) {
  return Executor([child, executor](const Context& ctx) -> Error {
    Context c = WithCompositeLogger(ctx, &child->Masks);
    logWriterSwap output(child->JobContainer, child->outputWriter(c));
    return executor ? executor(c) : Error();
  });
}

// Adds the values of `from` that `to` does not hold yet.
void addNewMasks(MaskList& to, const MaskList& from) {
  // Values already in `to` are skipped, so a mask shared by parent and child is not added twice;
  // new values keep their order in `from`.
  auto have = to.Values();
  std::set<std::string> known(have.begin(), have.end());
  for (auto& v : from.Values()) {
    if (known.insert(v).second) to.Add(v);
  }
}

// What flows back to the parent after the main stage.
Error handBack(const Context& ctx, RunContext& parent, RunContext& child, const model::Action& action) {
  // The masks first: the parent logs each output it is handed.
  addNewMasks(parent.Masks, child.Masks);
  // Every output is still tried after a failure; a failed one is logged and left unset, and only
  // the first error is returned.
  Error outputErr;
  auto ee = child.NewExpressionEvaluator(ctx);
  for (const auto& [name, output] : action.Outputs) {
    auto value = ee->Interpolate(ctx, output.Value);
    if (!value) {
      common::Logger(ctx).Errorf("%v", value.error());
      if (!outputErr) outputErr = value.error();
      continue;
    }
    parent.setOutput(ctx, StringMap{{"name", name}}, *value);
  }
  // The child's ExtraPath began as a copy of the parent's (inheritFrom), so this keeps the
  // parent's entries plus whatever the inner steps added.
  parent.ExtraPath = child.ExtraPath;
  if (!parent.GlobalEnv) parent.GlobalEnv = std::make_shared<StringMap>();
  if (child.GlobalEnv) {
    bool folded = parent.JobContainer && parent.JobContainer->IsEnvironmentCaseInsensitive();
    auto merge = folded ? mergeIntoMapCaseInsensitive : mergeIntoMapCaseSensitive;
    // A copy is taken because child and parent usually share one GlobalEnv map through
    // inheritFrom, and merging a map into itself is skipped below; the job's env still gets the
    // values.
    const StringMap childEnv = *child.GlobalEnv;
    if (child.GlobalEnv != parent.GlobalEnv) merge(*parent.GlobalEnv, {childEnv});
    merge(parent.GetEnv(), {childEnv});
  }
  return outputErr;
}

// How deep composite actions may nest inside a job's step.
constexpr size_t kMaxCompositeDepth = 10;

// Refuses a composite action that would run deeper than kMaxCompositeDepth
// below the job, naming the actions on the way.
Error compositeDepthError(const RunContext& parent, const std::string& uses) {
  std::vector<std::string> chain{uses};
  // Walks up the Parent chain and adds each nested context's compositeUses. A job-level parent has
  // no Parent, so its chain is just [uses] (size 1); the eleventh nested level gives 11 entries
  // and fails.
  for (const RunContext* r = &parent; r && r->Parent; r = r->Parent.get()) chain.push_back(r->compositeUses);
  if (chain.size() <= kMaxCompositeDepth) return {};
  std::string text;
  // Reversed so the message reads from the outermost action inward, joined with " -> ".
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) text += (text.empty() ? "" : " -> ") + *it;
  return support::gofmt::Errorf("composite actions nest deeper than %d levels: %s", kMaxCompositeDepth, text);
}

}  // namespace

Result<StringMap> evaluateCompositeInputAndEnv(const Context& ctx, RunContext& parent,
                                               std::shared_ptr<actionStep> step) {
  // The step's INPUT_ variables are left out here because every declared input is set again below;
  // any INPUT_ key for an undeclared input is dropped.
  StringMap env;
  const StringMap& stepEnv = *step->getEnv();
  for (const auto& [k, v] : stepEnv) {
    if (!k.starts_with("INPUT_")) env[k] = v;
  }
  const model::Action* action = step->getActionModel();
  auto stepModel = step->getStepModel();
  std::shared_ptr<ExpressionEvaluator> ee;
  for (const auto& [name, input] : action ? action->Inputs : std::map<std::string, model::Input>{}) {
    std::string key = inputEnvName(name);
    auto given = stepEnv.find(key);
    // The step's value is used only when the input appears in `with` and the step env holds it;
    // otherwise the action's default is interpolated.
    if (stepModel->With.contains(name) && given != stepEnv.end()) {
      env[key] = given->second;
      continue;
    }
    // Made lazily, once, and only when some input needs its default evaluated.
    if (!ee) ee = parent.NewStepExpressionEvaluator(ctx, step);
    auto value = ee->Interpolate(ctx, input.Default);
    if (!value) return support::Fail(value.error());
    env[key] = std::move(*value);
  }
  model::GithubContext github = step->getGithubContext(ctx);
  env["GITHUB_ACTION_REPOSITORY"] = github.ActionRepository;
  env["GITHUB_ACTION_REF"] = github.ActionRef;
  return env;
}

std::shared_ptr<RunContext> makeCompositeRunContext(const Context& ctx, std::shared_ptr<RunContext> parent,
                                                    std::shared_ptr<actionStep> step,
                                                    Result<std::string> containerActionDir,
                                                    std::shared_ptr<RunContext>& child,
                                                    std::shared_ptr<compositeSteps>& steps) {
  // A failure to find the action's directory in the container travels the same path as a failure
  // to build the child context.
  Result<std::shared_ptr<RunContext>> made =
      containerActionDir ? newCompositeRunContext(ctx, std::move(parent), step, *containerActionDir)
                         : Result<std::shared_ptr<RunContext>>(support::Fail(containerActionDir.error()));
  if (!made) {
    // The main stage reports the error through the composite's executors.
    steps = std::make_shared<compositeSteps>();
    // A null return with this error executor as main tells execAsComposite to report the error
    // without a child.
    steps->main = common::NewErrorExecutor(made.error());
    return nullptr;
  }
  child = *made;
  const model::Action* action = step->getActionModel();
  // Without an action model the composite has no steps, so main only returns the job error.
  steps = child->compositeExecutor(action ? *action : model::Action{});
  return child;
}

Result<std::shared_ptr<RunContext>> newCompositeRunContext(const Context& ctx, std::shared_ptr<RunContext> parent,
                                                           std::shared_ptr<actionStep> step,
                                                           const std::string& containerActionDir) {
  std::string uses = step->getStepModel()->Uses;
  if (Error err = compositeDepthError(*parent, uses)) return support::Fail(err);
  auto env = evaluateCompositeInputAndEnv(ctx, *parent, step);
  if (!env) return support::Fail(env.error());
  auto child = std::make_shared<RunContext>();
  child->inheritFrom(std::move(parent));
  child->ActionPath = containerActionDir;
  child->Env = std::move(*env);
  child->compositeUses = std::move(uses);
  child->ExprEval = child->NewExpressionEvaluator(ctx);
  return child;
}

void RunContext::inheritFrom(std::shared_ptr<RunContext> parent) {
  Name = parent->Name;
  JobName = parent->JobName;
  EventJSON = parent->EventJSON;
  // The child gets a fresh Run whose workflow holds only an empty job under the parent's job ID
  // and keeps the parent's workflow name.
  auto workflow = std::make_shared<model::Workflow>();
  std::string jobID = parent->Run ? parent->Run->JobID : std::string();
  if (parent->Run && parent->Run->Workflow) workflow->Name = parent->Run->Workflow->Name;
  workflow->Jobs[jobID] = std::make_shared<model::Job>();
  Run = std::make_shared<model::Run>();
  Run->Workflow = workflow;
  Run->JobID = jobID;
  // The parent's settings are copied, not shared, so clearing the secrets leaves the parent's own
  // Config untouched.
  auto config = std::make_shared<runner::Config>(parent->Config ? *parent->Config : runner::Config{});
  config->Secrets.clear();  // a composite action sees no secrets
  Config = config;
  JobContainer = parent->JobContainer;
  hostEnv = parent->hostEnv;
  // The same GlobalEnv pointer is shared, which is why handBack checks for identity before
  // merging.
  GlobalEnv = parent->GlobalEnv;
  Masks = parent->Masks;
  ExtraPath = parent->ExtraPath;
  Parts = parent->Parts;
  gitLookupsLogged = parent->gitLookupsLogged;  // the workspace is the same: warn once
  gitFacts = parent->gitFacts;
  Parent = std::move(parent);
}

std::shared_ptr<compositeSteps> RunContext::compositeExecutor(const model::Action& action) {
  auto self = shared_from_this();
  auto factory = std::make_shared<stepFactoryImpl>();
  std::vector<common::Executor> preSteps, mainSteps;
  std::vector<std::shared_ptr<step>> inner;
  common::Executor post;
  for (size_t i = 0; i < action.Runs.Steps.size(); ++i) {
    auto stepModel = std::make_shared<model::Step>(action.Runs.Steps[i]);
    // Steps without an ID get their index as one ("0", "1", ...), which also names them in the
    // composite step logger.
    if (stepModel->ID.empty()) stepModel->ID = std::to_string(i);
    std::string id = stepModel->ID;
    auto made = factory->newStep(stepModel, self);
    // One step that cannot be made turns the whole main stage into that error, with no pre or
    // post.
    if (!made)
      return std::make_shared<compositeSteps>(compositeSteps{{}, common::NewErrorExecutor(made.error()), {}, {}});
    std::shared_ptr<step> s = *made;
    inner.push_back(s);
    preSteps.push_back(newCompositeStepLogExecutor(newCompositeCommandExecutor(self, s->pre()), id));
    common::Executor main = newCompositeCommandExecutor(self, s->main());
    // The wrapper records the step's failure and returns success, so later inner steps still run;
    // the last main executor below returns the collected job error.
    mainSteps.push_back(common::Executor([main, id](const Context& ctx) -> Error {
      Context c = WithCompositeStepLogger(ctx, id);
      settle(c, main(c));
      return {};
    }));
    common::Executor stepPost = newCompositeCommandExecutor(self, s->post());
    // Each new post runs before the posts already chained, so posts run in reverse step order, and
    // each runs even when a later one fails.
    if (post) stepPost = stepPost.Finally(post);
    post = newCompositeStepLogExecutor(stepPost, id);
  }
  mainSteps.push_back(common::Executor([](const Context& ctx) { return common::JobError(ctx); }));
  auto parts = std::make_shared<compositeSteps>();
  parts->pre = withOwnJobError(common::NewPipelineExecutor(std::move(preSteps)));
  parts->main = withOwnJobError(common::NewPipelineExecutor(std::move(mainSteps)));
  parts->post = post;
  parts->steps = std::move(inner);
  return parts;
}

Executor newCompositeStepLogExecutor(Executor executor, const std::string& stepID) {
  return Executor([executor, stepID](const Context& ctx) -> Error {
    Context c = WithCompositeStepLogger(ctx, stepID);
    settle(c, executor ? executor(c) : Error());
    return {};
  });
}

Executor execAsComposite(std::shared_ptr<actionStep> step) {
  return Executor([step](const Context& ctx) -> Error {
    auto child = step->getCompositeRunContext(ctx);
    auto parts = step->getCompositeSteps();
    if (!parts || !parts->main) return Error::New("missing steps in composite action");
    if (!child) return parts->main(ctx);  // the error that kept the child from being made
    // handBack runs even when main failed, so outputs and env set before the failure still reach
    // the parent; main's error takes precedence over an output error.
    Error err = parts->main(WithCompositeLogger(ctx, &child->Masks));
    const model::Action* action = step->getActionModel();
    Error outputErr = action ? handBack(ctx, *step->getRunContext(), *child, *action) : Error();
    return err ? err : outputErr;
  });
}

}  // namespace vellicor::runner
