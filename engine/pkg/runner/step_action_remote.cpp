/*
 * Prepares and runs an action kept in a git repository. prepareActionExecutor expands `uses`,
 * parses it into remoteAction and refuses an action path that leaves the repository. It then
 * either notes a checkout of the job's own repository or clones or fetches into the action cache
 * and reads the metadata from the clone's tree under a per-directory reader lock. pre runs that
 * preparation, along with the inner remote steps of a composite action, and stores any failure in
 * preparationError. main returns that error instead of preparing again, and otherwise copies the
 * workspace for a local checkout or runs the action. Each job fetches a clone directory only once,
 * as recorded in the job run context's fetchedClones.
 */
#include "engine/pkg/runner/step_action_remote.h"

#include <filesystem>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/git/git.h"
#include "engine/pkg/runner/action_clone.h"
#include "engine/pkg/runner/action_composite.h"
#include "engine/pkg/runner/expression.h"
#include "support/gofmt/gofmt.h"
#include "support/text/path.h"
#include "support/text/unicode.h"

namespace vellicor::runner {

using common::Executor;
using support::gofmt::Errorf;
using support::text::CleanPath;

namespace {

// Where actions named in ReplaceGheActionWithGithubCom are fetched from.
constexpr const char* kGithubComURL = "https://github.com";

// Reads a file of the action's directory `within` (relative to the top of
// the clone in `dir`) from the clone's objects; a link that leads out of
// that directory is refused.
actionYamlReader cloneReader(git::Tree tree, std::string dir, std::string within) {
  // The reader owns the tree and both names, so it stays usable after cloneReader returns.
  return [tree = std::move(tree), dir = std::move(dir),
          within = std::move(within)](const std::string& filename) -> Result<std::unique_ptr<support::Reader>> {
    // The file name is joined under `within`, and `within` is also passed as the limit that
    // readCloneFile checks the resolved path against.
    auto bytes = readCloneFile(tree, dir, support::text::JoinPath(within, filename), within);
    if (!bytes) return support::Fail(bytes.error());
    // The whole file is held in memory and served through a StringReader.
    return std::unique_ptr<support::Reader>(std::make_unique<support::StringReader>(std::move(*bytes)));
  };
}

}  // namespace

bool isLocalCheckout(const model::GithubContext& github, const model::Step& step) {
  if (step.Type() != model::StepTypeUsesActionRemote) return false;
  auto ra = newRemoteAction(step.Uses);
  if (!ra || !ra->IsCheckout()) return false;
  // A key absent from `with` counts as matching. For example, repository "me/repo" matches a run
  // of "me/repo", but "other/repo" does not.
  if (auto it = step.With.find("repository"); it != step.With.end() && it->second != github.Repository) return false;
  if (auto it = step.With.find("ref"); it != step.With.end() && it->second != github.Ref) return false;
  return true;
}

std::string stepActionRemote::actionDir() const {
  // An empty Config supplies default values when the run context has none.
  const Config empty;
  const Config& config = RunContext->Config ? *RunContext->Config : empty;
  std::optional<runner::remoteAction> parsed;
  // Before preparation, the unexpanded `uses` is parsed so a directory can still be named.
  if (!remoteAction) parsed = newRemoteAction(Step->Uses);
  const runner::remoteAction* ra = remoteAction ? remoteAction.get() : parsed ? &*parsed : nullptr;
  // When `uses` cannot be parsed, the directory is named by the step's UsesHash instead.
  if (!ra) return RunContext->ActionCacheDir() + "/" + Step->UsesHash();
  // The name depends only on the clone URL and the ref, so owner/greet@v1 and owner/greet/sub@v1
  // share a single directory.
  return RunContext->ActionCacheDir() + "/" + cloneDirName(ra->CloneURL(config.DefaultActionInstance), ra->Ref);
}

bool stepActionRemote::cloneSkipTLS() const {
  const Config* config = RunContext->Config.get();
  if (!config || !config->InsecureSkipTLS) return false;
  // An explicit URL, such as the one set from ReplaceGheActionWithGithubCom, is what gets compared
  // with GitHubInstance. Otherwise the default action instance is compared.
  if (remoteAction && !remoteAction->URL.empty()) return remoteAction->URL == config->GitHubInstance;
  return config->DefaultActionInstance == config->GitHubInstance;
}

model::GithubContext stepActionRemote::getGithubContext(const Context& ctx) {
  auto github = RunContext->getGithubContext(ctx);
  if (remoteAction) {
    // The action repository and ref are set only once `uses` has been parsed.
    github.ActionRepository = remoteAction->Org + "/" + remoteAction->Repo;
    github.ActionRef = remoteAction->Ref;
  }
  return github;
}

bool stepActionRemote::skipsLocalCheckout(const Context& ctx) {
  bool noSkip = RunContext->Config && RunContext->Config->NoSkipCheckout;
  // This needs a parsed remoteAction, so it is false before preparation and whenever
  // NoSkipCheckout is set.
  return remoteAction && remoteAction->IsCheckout() && !noSkip && isLocalCheckout(getGithubContext(ctx), *Step);
}

std::string stepActionRemote::getIfExpression(const Context& ctx, stepStage stage) {
  switch (stage) {
    case stepStagePre:
      // A skipped checkout never runs its pre stage, whatever its metadata says.
      if (skipsLocalCheckout(ctx)) return "false";
      return action ? action->Runs.PreIf : std::string();
    case stepStageMain: return Step->If.Value();
    case stepStagePost: return action ? action->Runs.PostIf : std::string();
    default: return {};
  }
}

Executor stepActionRemote::prepareActionExecutor() {
  auto self = shared_from_this();
  return Executor([self](const Context& ctx) -> Error {
    // Once both the parsed reference and the action are present, preparation is a no-op.
    if (self->remoteAction && self->action) return {};
    auto& rc = *self->RunContext;
    auto uses = rc.NewExpressionEvaluator(ctx)->Interpolate(ctx, self->Step->Uses);
    if (!uses) common::Logger(ctx).Errorf("%v", uses.error());
    // An interpolation failure is logged, and `uses` becomes empty, so the parse below fails with
    // the format error.
    self->Step->Uses = uses ? *uses : std::string();
    auto parsed = newRemoteAction(self->Step->Uses);
    if (!parsed) {
      return Errorf("Expected format {org}/{repo}[/path]@ref. Actual '%s' Input string was not in a correct format",
                    self->Step->Uses);
    }
    // The action's directory stays inside its clone.
    if (!parsed->Path.empty() && !support::text::PathWithin(".", parsed->Path)) {
      return Errorf("the action path %q of %q leaves its repository", parsed->Path, self->Step->Uses);
    }
    // Set before skipsLocalCheckout is called, because that check reads remoteAction.
    self->remoteAction = std::make_shared<runner::remoteAction>(*parsed);
    if (self->skipsLocalCheckout(ctx)) {
      common::Logger(ctx).Debugf("Skipping local actions/checkout because workdir was already copied");
      return {};
    }
    const Config empty;
    const Config& config = rc.Config ? *rc.Config : empty;
    for (const auto& entry : config.ReplaceGheActionWithGithubCom) {
      // The org/repo pair is compared case-insensitively with each entry, and a match sends the
      // clone to github.com.
      if (support::text::EqualFold(parsed->Org + "/" + parsed->Repo, entry)) {
        self->remoteAction->URL = kGithubComURL;
      }
    }
    return self->cloneAndRead(ctx);
  });
}

Error stepActionRemote::cloneAndRead(const Context& ctx) {
  const Config empty;
  const Config& config = RunContext->Config ? *RunContext->Config : empty;
  std::string dir = actionDir();
  std::string url = remoteAction->CloneURL(config.DefaultActionInstance);
  runner::RunContext& job = RunContext->jobRun();
  // The first step of a job to use a directory fetches it; later steps of the same job use the
  // clone as it stands.
  bool update = !job.fetchedClones.contains(dir);
  Error err = newActionCloneExecutor({url, remoteAction->Ref, dir, getGitCloneToken(config, url),
                                      config.ActionOfflineMode, cloneSkipTLS(), update})(ctx);
  // Only a successful clone is recorded, so a later step of the job tries a failed clone again.
  if (!err) job.fetchedClones.insert(dir);
  if (err) {
    // An error of type git::Error is reported as a shortened commit SHA, with the full commit it
    // carries.
    if (const auto* withCommit = support::As<git::Error>(err); withCommit) {
      return Errorf(
          "Unable to resolve action `%s`, the provided ref `%s` is the shortened version of a commit SHA, which is "
          "not supported. Please use the full commit SHA `%s` instead",
          Step->Uses, remoteAction->Ref, withCommit->Commit());
    }
    return err;
  }
  auto self = shared_from_this();
  // The tree is read under the directory's reader lock, so a fetch elsewhere cannot change it
  // mid-read.
  return withCloneReadLock(dir, Executor([self, dir](const Context& ctx) -> Error {
                             auto tree = openCloneTree(dir);
                             if (!tree) return tree.error();
                             std::string within = CleanPath(self->remoteAction->Path);
                             // An action at the top of the clone has the path ".", which becomes
                             // empty.
                             if (within == ".") within.clear();
                             auto where = resolveInClone(*tree, dir, within, "");
                             // where->Path, the resolved action directory, becomes the limit that
                             // every metadata read is held to.
                             if (!where) return where.error();
                             // A synthetic action runs in, and its script goes into, the job's
                             // copy of the action.
                             std::string copy = actionRootDir(*self, true);
                             fileWriter addFile = [self, copy](const std::string& path, const std::string& bytes,
                                                               uint32_t mode) -> Error {
                               // Each added file is named relative to the job's copy and kept,
                               // with its mode and bytes, in addedFiles.
                               self->addedFiles.push_back({getOsSafeRelativePath(path, copy), mode, bytes});
                               return {};
                             };
                             // Cleared first, so that a repeated read does not keep the files of
                             // an earlier one.
                             self->addedFiles.clear();
                             // The action's location is the job's copy of it, while the metadata
                             // comes from the clone's tree.
                             auto read = self->readAction(ctx, *self->Step, copy, self->remoteAction->Path,
                                                          cloneReader(*tree, dir, where->Path), addFile);
                             if (!read) return read.error();
                             self->action = *read;
                             return {};
                           }))(ctx);
}

Executor stepActionRemote::preparePreExecutor() {
  auto self = shared_from_this();
  Executor prepare = prepareActionExecutor();
  return Executor([self, prepare](const Context& ctx) -> Error {
    Error err = prepare(ctx);
    if (!err) err = self->prepareCompositeParts(ctx);
    // Overwritten on every call, so a later success clears an earlier failure.
    self->preparationError = err;
    return err;
  });
}

Error stepActionRemote::prepareCompositeParts(const Context& ctx) {
  if (!action || action->Runs.Using != model::ActionRunsUsingComposite) return {};
  if (!compositeSteps) {
    // An environment that does not build is the stage's error to report,
    // which it does once it makes the parts itself.
    if (setupEnv(ctx, shared_from_this())) return {};
    (void)getCompositeRunContext(ctx);  // made for its executors
  }
  // Can still be null when making the parts failed.
  if (!compositeSteps) return {};
  for (const auto& inner : compositeSteps->steps) {
    auto remote = std::dynamic_pointer_cast<stepActionRemote>(inner);
    if (!remote) continue;
    // Only inner remote steps need fetching. Each is prepared the same way, which recurses into
    // nested composite actions, and the first failure stops the loop.
    if (Error err = remote->preparePreExecutor()(ctx)) return err;
  }
  return {};
}

Executor stepActionRemote::pre() {
  env.clear();
  auto self = shared_from_this();
  // Preparation comes first, so that hasPreStep and shouldRunPreStep see the action.
  return common::NewPipelineExecutor(
      {preparePreExecutor(),
       runStepExecutor(self, stepStagePre, runPreStep(self)).If(hasPreStep(self)).If(shouldRunPreStep(self))});
}

Executor stepActionRemote::main() {
  auto self = shared_from_this();
  Executor body([self](const Context& ctx) -> Error {
    // A failure in pre is the result of main, so nothing is fetched a second time.
    if (self->preparationError) return self->preparationError;
    if (self->skipsLocalCheckout(ctx)) return self->copyLocalCheckout(ctx);
    // The action runs from the job's own copy; only the copy reads the
    // clone (under its reader lock).
    return self->runAction(self, self->actionDir(), self->remoteAction)(ctx);
  });
  Executor prepare = prepareActionExecutor();
  Executor prepareOnce(
      [self, prepare](const Context& ctx) -> Error { return self->preparationError ? Error() : prepare(ctx); });
  return common::NewPipelineExecutor({prepareOnce, runStepExecutor(self, stepStageMain, body)});
}

Executor stepActionRemote::post() {
  auto self = shared_from_this();
  return runStepExecutor(self, stepStagePost, runPostStep(self)).If(hasPostStep(self)).If(shouldRunPostStep(self));
}

Error stepActionRemote::copyLocalCheckout(const Context& ctx) {
  auto& rc = *RunContext;
  // With a bound workspace the files are already in place, so nothing is copied.
  if (rc.Config && rc.Config->BindWorkdir) {
    common::Logger(ctx).Debugf("Skipping local actions/checkout because you bound your workspace");
    return {};
  }
  if (!rc.JobContainer) return Error::New("the job has no environment to copy the workspace into");
  std::string path;
  if (auto it = Step->With.find("path"); it != Step->With.end()) {
    auto expanded = rc.NewExpressionEvaluator(ctx)->Interpolate(ctx, it->second);
    if (!expanded) return expanded.error();
    path = *expanded;
  }
  // The checkout stays inside the workspace.
  if (!path.empty() && !support::text::PathWithin(".", path)) {
    return Errorf("the checkout path %q is outside the workspace", path);
  }
  std::string workdir = rc.Config ? rc.Config->Workdir : std::string();
  std::string dest = rc.JobContainer->ToContainerPath(workdir);
  // For example, with path "into" the copy goes to the container path of Workdir followed by
  // "/into", cleaned.
  if (!path.empty()) dest = CleanPath(dest + "/" + path);
  bool useGitIgnore = rc.Config && rc.Config->UseGitIgnore;
  container::CopyLeaveOut leaveOut = rc.Config ? rc.Config->WorkspaceLeaveOut : nullptr;
  // The "/." source copies the contents of Workdir rather than the directory itself.
  if (Error e = rc.JobContainer->CopyDir(dest, workdir + "/.", useGitIgnore, std::move(leaveOut))(ctx)) return e;
  // A failed refresh is only logged, so the checkout still succeeds.
  refreshCopiedIndex(ctx, workdir, dest);
  return {};
}

// The copy's git index still holds the stat data of the files it was
// copied from, so git takes every file of the copy for changed: the copy
// takes its own, as `git update-index --refresh` gives them. In a
// container that needs the container's git; without one there is no git
// to ask either. A refresh that fails leaves the copy as it is.
void stepActionRemote::refreshCopiedIndex(const Context& ctx, const std::string& workdir, const std::string& dest) {
  auto& rc = *RunContext;
  if (common::Dryrun(ctx)) return;
  std::error_code ec;
  // With no .git in Workdir there is no index to refresh. The error_code overload makes a
  // filesystem error count as absent rather than throw.
  if (!std::filesystem::exists(std::filesystem::path(workdir) / ".git", ec)) return;
  auto logger = common::Logger(ctx);
  // On the runner machine, git refreshes the index at dest directly.
  if (rc.IsHostEnv(ctx)) {
    if (Error e = git::RefreshIndex(ctx, dest)) logger.Debugf("The copy's git index is not refreshed: %v", e);
    return;
  }
  // dest arrives as $1, with "sh" as $0. The script exits 0 without git and 1 only when cd fails.
  // safe.directory='*' keeps git from refusing a copy owned by another user, and submodules are
  // refreshed recursively.
  const std::string script =
      "command -v git >/dev/null 2>&1 || exit 0; cd \"$1\" || exit 1; "
      "git -c safe.directory='*' update-index -q --refresh >/dev/null 2>&1; "
      "git -c safe.directory='*' submodule foreach --quiet --recursive 'git update-index -q --refresh' "
      ">/dev/null 2>&1; exit 0";
  if (Error e = rc.JobContainer->Exec({"sh", "-c", script, "sh", dest}, {}, "", "")(ctx))
    logger.Debugf("The copy's git index is not refreshed: %v", e);
}

std::shared_ptr<runner::RunContext> stepActionRemote::getCompositeRunContext(const Context& ctx) {
  auto self = shared_from_this();
  if (!compositeRunContext) {
    // Steps without a context mean that making the context failed earlier, so it is not tried
    // again.
    if (compositeSteps) return nullptr;  // the child could not be made
    std::string location = actionDir();
    // The child context is placed at the action's own directory inside the clone.
    if (remoteAction && !remoteAction->Path.empty()) location = CleanPath(location + "/" + remoteAction->Path);
    std::string containerActionDir = getContainerActionPaths(*Step, location, *RunContext).containerActionDir;
    return makeCompositeRunContext(ctx, RunContext, self, containerActionDir, compositeRunContext, compositeSteps);
  }
  auto env = evaluateCompositeInputAndEnv(ctx, *RunContext, self);
  // When evaluating inputs and env fails, the error is logged and the previous Env is kept.
  if (!env) {
    common::Logger(ctx).Errorf("%v", env.error());
  } else {
    compositeRunContext->Env = *env;
  }
  // The child always takes the parent's current ExtraPath.
  compositeRunContext->ExtraPath = RunContext->ExtraPath;
  return compositeRunContext;
}

}  // namespace vellicor::runner
