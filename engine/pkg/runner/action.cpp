// Reading an action's metadata and running its stages by runs.using.
#include "engine/pkg/runner/action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "embedded/trampoline_script.h"
#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/runner/action_clone.h"
#include "engine/pkg/runner/action_composite.h"
#include "engine/pkg/runner/action_docker.h"
#include "engine/pkg/runner/expression.h"
#include "engine/pkg/runner/step_action_remote.h"
#include "support/gofmt/gofmt.h"
#include "support/io/io.h"
#include "support/safefs/safefs.h"
#include "support/text/ascii.h"
#include "support/text/path.h"

namespace vellicor::runner {

using common::Executor;
using support::gofmt::Errorf;
using support::text::CleanPath;

namespace {

namespace fs = std::filesystem;

// Joins the messages in order with one newline between them, so an empty vector gives an empty
// string and one error gives its message alone.
std::string joinErrors(const std::vector<Error>& errs) {
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) text += (i ? "\n" : "") + errs[i].Message();
  return text;
}

// True only when at least one error was recorded and the latest one is of the kind
// support::NotExist; an empty vector counts as not missing.
bool missing(const std::vector<Error>& errs) { return !errs.empty() && support::Is(errs.back(), support::NotExist); }

// The action location: the directory joined with the action path.
std::string actionLocation(const std::string& actionDir, const std::string& actionPath) {
  // An empty path returns the directory as it stands, uncleaned; otherwise, for example, "/a" and
  // "sub/dir" give CleanPath("/a/sub/dir").
  return actionPath.empty() ? actionDir : CleanPath(actionDir + "/" + actionPath);
}

// A docker action whose image is the action directory's "Dockerfile", built when the directory has
// a Dockerfile but no action.yml or action.yaml.
std::shared_ptr<model::Action> syntheticDocker() {
  auto a = std::make_shared<model::Action>();
  a->Name = "(Synthetic)";
  a->Runs.Using = model::ActionRunsUsingDocker;
  a->Runs.Image = "Dockerfile";
  return a;
}

// Callers must check that step.With holds "args" first, as readActionImpl does, because the value
// is taken with at(). The script lands in the action location with mode 0400, and the inputs carry
// that location as cwd and the args as command.
Result<std::shared_ptr<model::Action>> syntheticTrampoline(const Context& ctx, const model::Step& step,
                                                           const std::string& location, const fileWriter& writer) {
  // The size comes from the embedded length, not a terminator, so every byte of the script is
  // kept.
  std::string script(reinterpret_cast<const char*>(embedded::trampoline_script_data), embedded::trampoline_script_size);
  // A failed write stops here, before any action is built.
  if (Error err = writer(CleanPath(location + "/trampoline.js"), script, 0400)) return support::Fail(err);
  auto a = std::make_shared<model::Action>();
  a->Name = "(Synthetic)";
  a->Runs.Using = model::ActionRunsUsingNode12;
  a->Runs.Main = "trampoline.js";
  a->Inputs["cwd"] = model::Input{"(Actual working directory)", false, location};
  a->Inputs["command"] = model::Input{"(Actual program)", false, step.With.at("args")};
  common::Logger(ctx).Debugf("Using synthetic action %v", a->Name);
  return a;
}

// A script path of the action (runs.main, pre or post) relative to the
// action directory; it may lie anywhere below the action's root
// (actionRootDir), and on the runner machine its links must stay there too.
Result<std::string> actionScript(actionStep& step, const std::string& containerActionDir, const std::string& script) {
  // The check is lexical on cleaned paths: with root "/w", directory "/w/act" and script
  // "../../etc/x", full becomes "/etc/x" and is rejected.
  auto rc = step.getRunContext();
  std::string root = CleanPath(actionRootDir(step, true));
  std::string full = CleanPath(containerActionDir + "/" + script);
  if (!support::text::PathBelow(root, full)) {
    return support::Fail(Errorf("the action's script '%s' lies outside '%s'", script, root));
  }
  // Only in a host environment are these container paths also runner paths, so only there can
  // links be resolved on disk through hostPathInside.
  if (rc->hostEnv) {
    if (Error err = hostPathInside(root, full)) return support::Fail(err);
  }
  return full;
}

// The action directory and path of the step, as the pre and post stages
// work them out from the step itself.
Result<std::pair<std::string, std::string>> stageActionDirs(actionStep& step) {
  auto rc = step.getRunContext();
  auto model = step.getStepModel();
  // A remote step uses its clone directory, plus the path inside the repository parsed from Uses
  // (empty when Uses does not parse). A local step uses localActionDir with an empty path.
  if (auto* remote = dynamic_cast<stepActionRemote*>(&step)) {
    auto parsed = newRemoteAction(model->Uses);
    std::string path = parsed ? parsed->Path : std::string();
    return std::make_pair(CleanPath(remote->actionDir()), path);
  }
  auto dir = localActionDir(*rc, *model);
  if (!dir) return support::Fail(dir.error());
  return std::make_pair(*dir, std::string());
}

// "node" on the script, with the step's environment and the extra path.
Error runNode(const Context& ctx, actionStep& step, const std::string& containerActionDir, const std::string& script) {
  // ApplyExtraPath edits the step's own environment map in place before the command runs, so the
  // change stays in that map afterwards.
  auto rc = step.getRunContext();
  auto full = actionScript(step, containerActionDir, script);
  if (!full) return full.error();
  std::vector<std::string> cmd{"node", *full};
  common::Logger(ctx).Debugf("executing remote job container: %s", cmd);
  StringMap& env = *step.getEnv();
  rc->ApplyExtraPath(ctx, &env);
  return rc->execJobContainer(cmd, env, "", "")(ctx);
}

// Builds the program S of a go action and runs it.
Error runGo(const Context& ctx, actionStep& step, const std::string& containerActionDir, const std::string& source) {
  // The output file is source plus ".out" and is checked against the action root before building.
  // For example, Main "cmd/main.go" in D builds "cmd/main.go.out" with D as working directory,
  // then runs "D/cmd/main.go.out" by its full path.
  auto rc = step.getRunContext();
  auto full = actionScript(step, containerActionDir, source + ".out");
  if (!full) return full.error();
  StringMap& env = *step.getEnv();
  return common::NewPipelineExecutor({
      rc->execJobContainer({"go", "build", "-o", source + ".out", source}, env, "", containerActionDir),
      rc->execJobContainer({*full}, env, "", ""),
  })(ctx);
}

}  // namespace

// Splits the path relative to the root. Root "." keeps the path as is, root "/" drops the leading
// slash, and for example root "/w" with path "/w/a/b.js" gives parent "a" and name "b.js".
Error writeFileReplacing(const std::string& root, const std::string& path, const std::string& bytes, uint32_t mode) {
  namespace safefs = support::safefs;
  const std::string base = CleanPath(root), full = CleanPath(path);
  if (!support::text::PathBelow(base, full)) return Errorf("cannot write %s: it lies outside %s", full, base);
  const std::string rel = base == "." ? full : full.substr(base == "/" ? 1 : base.size() + 1);
  const size_t slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
  // The root is opened first, and the parent is then opened below it, so that a link on the way is
  // an error rather than followed.
  auto top = safefs::OpenRoot(base);
  if (!top) return top.error();
  // Any user's folders will do (the repository's), but no link on the way.
  auto dir = safefs::OpenBelow(*top, parent);
  if (!dir) return dir.error();
  // The random hex suffix plus O_EXCL means the temporary file is always newly created, never an
  // existing file reused. It starts at 0600 and gets the requested mode only after the bytes are
  // written.
  auto random = support::RandomHex(8);
  if (!random) return random.error();
  const std::string tmp = "." + name + ".tmp-" + *random, shown = dir->Shown(name);
  auto fd = safefs::OpenRegular(*dir, tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fd.error();
  Error err;
  // Write, chmod and close run in that order, and the first failure skips the rest. release()
  // hands the descriptor to close so the wrapper does not own it any more.
  support::FdWriter out(fd->get());
  if (auto written = out.Write(bytes); !written) {
    err = Errorf("%s: %w", shown, written.error());
  } else if (::fchmod(fd->get(), static_cast<mode_t>(mode)) != 0) {
    err = support::PathError("chmod", shown, errno);
  } else if (::close(fd->release()) != 0) {
    err = support::PathError("close", shown, errno);
  }
  // The rename replaces whatever is at the name (a link as a link).
  if (!err) err = safefs::Rename(*dir, tmp, *dir, name);
  // Any failure, including a failed rename, removes the temporary file. An error from that removal
  // is dropped so the first error is what the caller sees.
  if (err) (void)safefs::Remove(*dir, tmp);
  return err;
}

// The open helper records each failure and clears the record on success, so errs is empty exactly
// when the latest open succeeded. A failure other than NotExist on action.yml or action.yaml ends
// the search at once.
Result<std::shared_ptr<model::Action>> readActionImpl(const Context& ctx, const model::Step& step,
                                                      const std::string& actionDir, const std::string& actionPath,
                                                      const actionYamlReader& reader, const fileWriter& writer) {
  std::vector<Error> errs;
  auto open = [&](const std::string& name) -> std::unique_ptr<support::Reader> {
    auto r = reader(name);
    if (!r) {
      errs.push_back(Errorf("failed to read '%s' from action '%s' with path '%s' of step %w", name, step.String(),
                            actionPath, r.error()));
      return nullptr;
    }
    // Clearing here lets the check below tell a found file from a chain of failures.
    errs.clear();
    return std::move(*r);
  };
  std::string fileName = "action.yml";
  std::unique_ptr<support::Reader> file = open(fileName);
  // Only absence moves on to the next name. For example, a permission error on action.yml is
  // returned without trying action.yaml.
  if (!file && missing(errs)) {
    fileName = "action.yaml";
    file = open(fileName);
    if (!file && missing(errs)) {
      if (auto dockerfile = open("Dockerfile")) {
        // Destroying the reader closes the Dockerfile; the synthetic action names it by its fixed
        // name.
        dockerfile.reset();  // only its presence counts
        auto a = syntheticDocker();
        common::Logger(ctx).Debugf("Using synthetic action %v for Dockerfile", a->Name);
        return a;
      }
      // missing(errs) makes sure the Dockerfile failed for being absent, not for another error,
      // before falling back to the trampoline.
      if (missing(errs) && step.With.contains("args")) {
        return syntheticTrampoline(ctx, step, actionLocation(actionDir, actionPath), writer);
      }
    }
  }
  // With all three files absent and no "args", the three messages are joined and the Dockerfile's
  // NotExist error is kept as the cause, so callers can still test for absence.
  if (!errs.empty()) return support::Fail(Error::WithCause(joinErrors(errs), errs.back()));
  // When errs is empty here, the file came from action.yml or action.yaml, so it is non-null and
  // fileName names the file actually opened.
  auto action = model::ReadAction(*file, fileName);
  if (!action) return support::Fail(action.error());
  return std::make_shared<model::Action>(std::move(*action));
}

// Works byte by byte. For example, "my input.v2" gives "INPUT_MY_INPUT_V2" and "foo-bar" gives
// "INPUT_FOO-BAR", while each byte outside ASCII letters, digits and "-" becomes its own "_".
std::string inputEnvName(const std::string& inputName) {
  std::string out = "INPUT_";
  for (unsigned char c : inputName) {
    char u = support::text::ToUpperASCII(static_cast<char>(c));
    bool keep = (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
    out += keep ? u : '_';
  }
  return out;
}

// Saved state is keyed by the step's ID; with no entry the environment is left unchanged, and an
// existing STATE_ variable of the same name is overwritten.
void populateEnvsFromSavedState(StringMap& env, actionStep& step, RunContext& rc) {
  auto it = rc.IntraActionState.find(step.getStepModel()->ID);
  if (it == rc.IntraActionState.end()) return;
  for (const auto& [name, value] : it->second) env["STATE_" + name] = value;
}

// Inputs already in the environment keep their values, and the evaluator is created only when a
// default must be interpolated. The first failing default returns at once, leaving the defaults
// already set in place.
Error populateEnvsFromInput(const Context& ctx, StringMap& env, const model::Action& action, RunContext& rc) {
  std::shared_ptr<ExpressionEvaluator> ee;
  for (const auto& [name, input] : action.Inputs) {
    std::string key = inputEnvName(name);
    if (env.contains(key)) continue;
    if (!ee) ee = rc.NewExpressionEvaluator(ctx);
    auto value = ee->Interpolate(ctx, input.Default);
    if (!value) return value.error();
    env[key] = std::move(*value);
  }
  return {};
}

// The order matters: the github environment is merged first, then STATE_ variables, then input
// defaults, which skip any name already present. Without an action model no defaults are added and
// no error is raised.
Error setupActionEnv(const Context& ctx, std::shared_ptr<actionStep> step, std::shared_ptr<remoteAction>) {
  auto rc = step->getRunContext();
  StringMap& env = *step->getEnv();
  env = rc->withGithubEnv(ctx, step->getGithubContext(ctx), std::move(env));
  populateEnvsFromSavedState(env, *step, *rc);
  const model::Action* action = step->getActionModel();
  return action ? populateEnvsFromInput(ctx, env, *action, *rc) : Error();
}

// The prefix is removed before backslashes are converted, so it must match the text's original
// separators. For example, "/cache/o/r" with prefix "/cache" gives "o/r", and only one leading "/"
// is dropped.
std::string getOsSafeRelativePath(std::string text, const std::string& prefix) {
  if (!prefix.empty() && text.starts_with(prefix)) text.erase(0, prefix.size());
  for (auto& c : text)
    if (c == '\\') c = '/';
  if (text.starts_with('/')) text.erase(0, 1);
  return text;
}

// A remote action's path is taken relative to the action cache and placed under the environment's
// GetOxaPath() plus "/actions/". A local one is taken relative to the workdir: "/w/.github/act"
// with workdir "/w" gives name "./.github/act".
containerActionPaths getContainerActionPaths(const model::Step& step, const std::string& location, RunContext& rc) {
  containerActionPaths out;
  auto& env = rc.JobContainer;
  if (step.Type() == model::StepTypeUsesActionRemote) {
    std::string rel = getOsSafeRelativePath(location, rc.ActionCacheDir());
    out.actionName = rel;
    out.containerActionDir = (env ? env->GetOxaPath() : std::string()) + "/actions/" + rel;
  } else {
    std::string workdir = rc.Config ? rc.Config->Workdir : std::string();
    std::string rel = getOsSafeRelativePath(location, workdir);
    out.actionName = "./" + rel;
    out.containerActionDir = (env ? env->ToContainerPath(workdir) : workdir) + "/" + rel;
  }
  // Only the remote branch can leave the name empty, when the location equals the cache directory;
  // the name then falls back to the location's last component.
  if (out.actionName.empty()) {
    std::string loc = location;
    for (auto& c : loc)
      if (c == '\\') c = '/';
    out.actionName = fs::path(loc).filename().string();
  }
  return out;
}

// Only remote steps copy anything. A trailing actionPath is cut off so the target is the
// repository's root: "/x/actions/r/sub" with path "sub" becomes "/x/actions/r/".
Error maybeCopyToActionDir(const Context& ctx, actionStep& step, const std::string& actionDir,
                           const std::string& actionPath, std::string containerActionDir) {
  if (step.getStepModel()->Type() != model::StepTypeUsesActionRemote) return {};
  if (!actionPath.empty() && containerActionDir.ends_with(actionPath)) {
    containerActionDir.erase(containerActionDir.size() - actionPath.size());
    common::Logger(ctx).Debugf("%s", containerActionDir);
  }
  if (!containerActionDir.ends_with('/')) containerActionDir += '/';
  auto rc = step.getRunContext();
  if (!rc->JobContainer) return Error::New("the job has no environment to copy the action into");
  bool host = rc->hostEnv != nullptr;
  // A dry run writes nothing into a container.
  if (common::Dryrun(ctx) && !host) return {};
  // A job copies a clone once for all its steps, as long as the clone stays
  // at the same commit. The copy is the commit's files alone, written from
  // the clone's objects.
  RunContext* job = &rc->jobRun();
  // The clone's tree is opened, compared and written inside the executor given to
  // withCloneReadLock, so the commit that is checked is the one that is copied.
  Error err = withCloneReadLock(actionDir, Executor([&](const Context& ctx) -> Error {
                                  auto tree = openCloneTree(actionDir);
                                  if (!tree) return tree.error();
                                  auto copied = job->copiedActions.find(containerActionDir);
                                  if (copied != job->copiedActions.end() && copied->second == tree->Commit()) {
                                    return {};
                                  }
                                  common::Logger(ctx).Debugf("Writing %s at %s to %s", actionDir, tree->Commit(),
                                                             containerActionDir);
                                  if (host) {
                                    if (Error err = writeCloneFiles(ctx, *tree, containerActionDir)) return err;
                                  } else {
                                    auto tar = cloneTarStream(*tree, "");
                                    if (!tar) return tar.error();
                                    if (Error err = rc->JobContainer->CopyTarStream(ctx, containerActionDir, **tar)) {
                                      return err;
                                    }
                                  }
                                  // The commit is recorded only after a successful write, so a
                                  // failed copy is tried again by the next step.
                                  job->copiedActions[containerActionDir] = tree->Commit();
                                  return {};
                                }))(ctx);
  if (err) return err;
  // Files added by the remote step are copied on every call, even when the clone's copy was
  // skipped as already done.
  auto* remote = dynamic_cast<stepActionRemote*>(&step);
  if (!remote || remote->addedFiles.empty()) return {};
  return rc->JobContainer->Copy(containerActionDir, remote->addedFiles)(ctx);
}

// The executor captures step, directory and remote by value. It checks the model, sets up the
// environment, works out the paths, then dispatches on runs.using; node, composite and go copy the
// action first, and docker does not.
Executor runActionImpl(std::shared_ptr<actionStep> step, const std::string& actionDir,
                       std::shared_ptr<remoteAction> remote) {
  return Executor([step, actionDir, remote](const Context& ctx) -> Error {
    auto rc = step->getRunContext();
    std::string actionPath = remote ? remote->Path : std::string();
    const model::Action* action = step->getActionModel();
    if (!action) return Error::New("the action's metadata has not been read");
    if (Error err = setupActionEnv(ctx, step, remote)) return err;
    std::string location = actionLocation(actionDir, actionPath);
    auto paths = getContainerActionPaths(*step->getStepModel(), location, *rc);
    common::Logger(ctx).Debugf(
        "type=%v actionDir=%s actionPath=%s workdir=%s actionCacheDir=%s actionName=%s containerActionDir=%s",
        step->getStepModel()->Type().String(), actionDir, actionPath, rc->Config ? rc->Config->Workdir : "",
        rc->ActionCacheDir(), paths.actionName, paths.containerActionDir);
    const auto& using_ = action->Runs.Using;
    if (using_.IsNode()) {
      if (Error err = maybeCopyToActionDir(ctx, *step, actionDir, actionPath, paths.containerActionDir)) return err;
      return runNode(ctx, *step, paths.containerActionDir, action->Runs.Main);
    }
    if (using_ == model::ActionRunsUsingDocker) {
      // A remote docker action builds from its location on the runner machine, a local one from
      // its directory in the environment; the last argument is true only for local actions.
      std::string base = remote ? location : paths.containerActionDir;
      return execAsDocker(step, paths.actionName, base, !remote)(ctx);
    }
    if (using_ == model::ActionRunsUsingComposite) {
      if (Error err = maybeCopyToActionDir(ctx, *step, actionDir, actionPath, paths.containerActionDir)) return err;
      return execAsComposite(step)(ctx);
    }
    if (using_ == model::ActionRunsUsingGo) {
      if (Error err = maybeCopyToActionDir(ctx, *step, actionDir, actionPath, paths.containerActionDir)) return err;
      // Go needs the extra path applied here, because runGo does not apply it while runNode does.
      rc->ApplyExtraPath(ctx, step->getEnv());
      return runGo(ctx, *step, paths.containerActionDir, action->Runs.Main);
    }
    return Errorf("The runs.using key must be one of: %v, got %s",
                  std::vector<std::string>{"docker", "node12", "node16", "node20", "node24", "composite", "go"},
                  using_.String());
  });
}

namespace {

// Composite counts as having every stage, since callers ask its inner steps instead. Node or go
// have a stage only when its script is set, and docker never does.
bool hasStage(const model::Action& a, const std::string& script) {
  if (a.Runs.Using == model::ActionRunsUsingComposite) return true;
  return (a.Runs.Using.IsNode() || a.Runs.Using == model::ActionRunsUsingGo) && !script.empty();
}

}  // namespace

namespace {

// Whether one of the composite action's inner steps passes `has`; `unmade`
// when the action's parts are not made.
bool anyInnerStep(actionStep& composite, bool unmade, const std::function<bool(const std::shared_ptr<step>&)>& has) {
  // Without composite steps the answer is the given `unmade` value, not a search.
  auto parts = composite.getCompositeSteps();
  if (!parts) return unmade;
  return std::ranges::any_of(parts->steps, has);
}

// A composite action has a pre stage when one of its inner steps has: a
// remote action step (a local one has no pre stage) whose action, read
// before the stage by the step's preparation, has one. Parts that are not
// made yet leave it to the stage, which says why they are missing.
bool compositeHasPre(const Context& ctx, actionStep& step) {
  // Unmade parts answer true so the pre stage runs and reports "missing steps in composite
  // action". Only remote inner steps with a read model are asked.
  return anyInnerStep(step, true, [&ctx](const std::shared_ptr<runner::step>& inner) {
    auto remote = std::dynamic_pointer_cast<stepActionRemote>(inner);
    return remote && remote->getActionModel() && hasPreStep(remote)(ctx);
  });
}

// A composite action has a post stage when one of its inner steps has: an
// action step whose action (read when its main stage ran) has one.
bool compositeHasPost(const Context& ctx, actionStep& step) {
  // Unmade parts answer false here, so no post stage is scheduled for a composite whose steps
  // never came into being.
  return anyInnerStep(step, false, [&ctx](const std::shared_ptr<runner::step>& inner) {
    auto action = std::dynamic_pointer_cast<actionStep>(inner);
    return action && action->getActionModel() && hasPostStep(action)(ctx);
  });
}

}  // namespace

// The action model must already be read; shouldRunPreStep is the check that guards this.
common::Conditional hasPreStep(std::shared_ptr<actionStep> step) {
  return common::Conditional([step](const Context& ctx) {
    const model::Action* a = step->getActionModel();
    if (a->Runs.Using == model::ActionRunsUsingComposite) return compositeHasPre(ctx, *step);
    return hasStage(*a, a->Runs.Pre);
  });
}

common::Conditional hasPostStep(std::shared_ptr<actionStep> step) {
  return common::Conditional([step](const Context& ctx) {
    const model::Action* a = step->getActionModel();
    if (a->Runs.Using == model::ActionRunsUsingComposite) return compositeHasPost(ctx, *step);
    return hasStage(*a, a->Runs.Post);
  });
}

common::Conditional shouldRunPreStep(std::shared_ptr<actionStep> step) {
  return common::Conditional([step](const Context& ctx) {
    if (step->getActionModel()) return true;
    common::Logger(ctx).Debugf("skip pre step for '%s': no action model available", step->getStepModel()->String());
    return false;
  });
}

// The post stage runs only when the main step has a recorded result, that result was not skipped,
// and the model is present. Each refusal is logged with a skipped stepResult field.
common::Conditional shouldRunPostStep(std::shared_ptr<actionStep> step) {
  return common::Conditional([step](const Context& ctx) {
    auto skipped = common::Logger(ctx).WithField("stepResult", model::StepStatusSkipped);
    auto rc = step->getRunContext();
    std::string name = step->getStepModel()->String();
    auto results = rc->getStepsContext();
    auto it = results.find(step->getStepModel()->ID);
    if (it == results.end() || !it->second) {
      skipped.Debugf("skipping post step for '%s'; step was not executed", name);
      return false;
    }
    if (it->second->Conclusion == model::StepStatusSkipped) {
      skipped.Debugf("skipping post step for '%s'; main step was skipped", name);
      return false;
    }
    if (!step->getActionModel()) {
      skipped.Debugf("skipping post step for '%s': no action model available", name);
      return false;
    }
    return true;
  });
}

// Unlike the main stage, pre fills only the input defaults, with no STATE_ variables. Docker and
// other kinds do nothing and succeed.
Executor runPreStep(std::shared_ptr<actionStep> step) {
  return Executor([step](const Context& ctx) -> Error {
    common::Logger(ctx).Debugf("run pre step for '%s'", step->getStepModel()->String());
    auto rc = step->getRunContext();
    const model::Action& action = *step->getActionModel();
    const auto& using_ = action.Runs.Using;
    if (using_ == model::ActionRunsUsingComposite) {
      // The run context is built only for its side effect of making the composite steps, whose pre
      // executor is used next.
      if (!step->getCompositeSteps()) (void)step->getCompositeRunContext(ctx);  // made for its executors
      auto parts = step->getCompositeSteps();
      if (!parts || !parts->pre) return Error::New("missing steps in composite action");
      return parts->pre(ctx);
    }
    if (!using_.IsNode() && using_ != model::ActionRunsUsingGo) return {};
    if (Error err = populateEnvsFromInput(ctx, *step->getEnv(), action, *rc)) return err;
    auto dirs = stageActionDirs(*step);
    if (!dirs) return dirs.error();
    auto paths = getContainerActionPaths(*step->getStepModel(), actionLocation(dirs->first, dirs->second), *rc);
    if (Error err = maybeCopyToActionDir(ctx, *step, dirs->first, dirs->second, paths.containerActionDir)) return err;
    if (using_.IsNode()) return runNode(ctx, *step, paths.containerActionDir, action.Runs.Pre);
    rc->ApplyExtraPath(ctx, step->getEnv());
    return runGo(ctx, *step, paths.containerActionDir, action.Runs.Pre);
  });
}

// Node and go read STATE_ variables saved by earlier stages. Only the composite branch copies the
// action again, and any other kind returns success doing nothing.
Executor runPostStep(std::shared_ptr<actionStep> step) {
  return Executor([step](const Context& ctx) -> Error {
    common::Logger(ctx).Debugf("run post step for '%s'", step->getStepModel()->String());
    auto rc = step->getRunContext();
    const model::Action& action = *step->getActionModel();
    auto dirs = stageActionDirs(*step);
    if (!dirs) return dirs.error();
    auto paths = getContainerActionPaths(*step->getStepModel(), actionLocation(dirs->first, dirs->second), *rc);
    const auto& using_ = action.Runs.Using;
    if (using_.IsNode()) {
      populateEnvsFromSavedState(*step->getEnv(), *step, *rc);
      return runNode(ctx, *step, paths.containerActionDir, action.Runs.Post);
    }
    if (using_ == model::ActionRunsUsingComposite) {
      if (Error err = maybeCopyToActionDir(ctx, *step, dirs->first, dirs->second, paths.containerActionDir)) {
        return err;
      }
      auto parts = step->getCompositeSteps();
      if (!parts || !parts->post) return Error::New("missing steps in composite action");
      return parts->post(ctx);
    }
    if (using_ == model::ActionRunsUsingGo) {
      populateEnvsFromSavedState(*step->getEnv(), *step, *rc);
      rc->ApplyExtraPath(ctx, step->getEnv());
      return runGo(ctx, *step, paths.containerActionDir, action.Runs.Post);
    }
    return {};
  });
}

// Without a config the workdir is ".". For example, workdir "/w" with uses "./act" gives "/w/act",
// while "../x" gives "/x" and fails.
Result<std::string> localActionDir(const RunContext& rc, const model::Step& step) {
  std::string workdir = CleanPath(rc.Config ? rc.Config->Workdir : std::string("."));
  std::string dir = CleanPath(workdir + "/" + step.Uses);
  if (!support::text::PathWithin(workdir, dir)) {
    return support::Fail(Errorf("the local action '%s' lies outside the working directory '%s'", step.Uses, workdir));
  }
  return dir;
}

// In the environment, a remote action's root is derived the same way as getContainerActionPaths
// derives its path. A local action without a job environment falls back to the runner's cleaned
// workdir.
std::string actionRootDir(actionStep& step, bool inEnvironment) {
  RunContext& rc = *step.getRunContext();
  auto& env = rc.JobContainer;
  if (auto* remote = dynamic_cast<stepActionRemote*>(&step)) {
    std::string clone = remote->actionDir();
    if (!inEnvironment) return CleanPath(clone);
    return (env ? env->GetOxaPath() : std::string()) + "/actions/" + getOsSafeRelativePath(clone, rc.ActionCacheDir());
  }
  std::string workdir = rc.Config ? rc.Config->Workdir : std::string();
  return inEnvironment && env ? env->ToContainerPath(workdir) : CleanPath(workdir);
}

// weakly_canonical resolves links along the part that exists and keeps any missing tail as
// written. For example, base "/w" and path "/w/link/x" with link pointing to "/etc" resolves to
// "/etc/x" and fails.
Error hostPathInside(const std::string& base, const std::string& path) {
  std::error_code ec;
  fs::path realBase = fs::weakly_canonical(base, ec);
  if (ec) return Errorf("resolve %s: %s", base, ec.message());
  fs::path realPath = fs::weakly_canonical(path, ec);
  if (ec) return Errorf("resolve %s: %s", path, ec.message());
  std::string b = CleanPath(realBase.string()), p = realPath.string();
  if (support::text::PathWithin(b, p)) return {};
  return Errorf("symlink tries to access file '%s' outside of '%s'", p, b);
}

}  // namespace vellicor::runner
