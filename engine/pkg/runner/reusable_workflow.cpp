// The executors of jobs that call a workflow, local or remote.
#include "engine/pkg/runner/reusable_workflow.h"

#include <re2/re2.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/git/git.h"
#include "engine/pkg/filecollector/tar.h"
#include "engine/pkg/model/planner.h"
#include "engine/pkg/runner/action_clone.h"
#include "engine/pkg/runner/job_executor.h"
#include "engine/pkg/runner/plan_executor.h"
#include "engine/pkg/runner/run_limits.h"
#include "support/gofmt/gofmt.h"
#include "support/text/hex.h"
#include "support/text/path.h"

namespace vellicor::runner {

namespace fs = std::filesystem;
using common::Executor;
using support::gofmt::Errorf;

namespace {

const char* const kShortFormError =
    "expected format {owner}/{repo}/.{git_platform}/workflows/{filename}@{ref}. Actual '%s' Input string was not in "
    "a correct format";
const char* const kAbsoluteFormError =
    "expected format http(s)://{domain}/{owner}/{repo}/.{git_platform}/workflows/{filename}@{ref}. Actual '%s' Input "
    "string was not in a correct format";

bool hasScheme(const std::string& text) { return text.starts_with("http://") || text.starts_with("https://"); }

// Serialises the clone step of every called workflow of the process; taken
// before a clone directory's lock and the git clone lock.
std::mutex& executorLock() {
  static std::mutex mu;
  return mu;
}

// Refuses the call of the workflow `id` by the job of `rc` when that job
// already runs inside `id` (a cycle) or when the call would nest deeper
// than kMaxCallDepth; an ended context ends the call too. An empty `id`
// checks the depth alone.
Error callChainError(const Context& ctx, const RunContext& rc, const std::string& id) {
  if (Error err = ctx.Err()) return err;
  std::vector<const runner::caller*> callers;
  const RunContext* top = &rc;
  for (const runner::caller* c = rc.caller.get(); c && c->runContext; c = c->runContext->caller.get()) {
    callers.push_back(c);
    top = c->runContext.get();
  }
  bool cycle = false;
  for (const auto* c : callers) cycle = cycle || (!id.empty() && c->workflowID == id);
  if (!cycle && callers.size() < kMaxCallDepth) return {};
  auto job = rc.job();
  std::string chain = top->Run && top->Run->Workflow ? top->Run->Workflow->File : std::string();
  for (auto it = callers.rbegin(); it != callers.rend(); ++it) chain += " -> " + (*it)->uses;
  chain += " -> " + (job ? job->Uses : std::string());
  if (cycle)
    return Error::New(model::BoundPassed, support::gofmt::Sprintf("the called workflows form a cycle: %s", chain));
  return Error::New(model::BoundPassed,
                    support::gofmt::Sprintf("called workflows nest deeper than %d levels: %s", kMaxCallDepth, chain));
}

// The identity of a workflow file on this machine: its path with links
// resolved.
std::string workflowFileID(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? support::text::CleanPath(path) : real.string();
}

std::optional<std::string> callerResult(runner::caller& c);

// A called workflow that cannot be had or read (cloned, found, parsed,
// named) fails its calling job alone; a bound of the run passed and the
// run's end still end the run.
Executor failsItsCallingJob(std::shared_ptr<RunContext> rc, Executor executor) {
  return Executor([rc, executor](const Context& ctx) -> Error { return rc->failJob(ctx, executor(ctx)); });
}

// Runs the plan of a called workflow in a child engine, then settles the
// calling job's result.
Error runCalledWorkflow(const Context& ctx, std::shared_ptr<RunContext> rc, model::PlanResult planned,
                        const std::string& id) {
  if (planned.Err) return planned.Err;
  if (Error err = lookAheadJobRuns(ctx, rc->Config.get(), *planned.Plan)) return err;
  auto child = NewReusableWorkflowRunner(rc);
  if (!child) return child.error();
  (*child)->caller->workflowID = id;
  auto job = rc->job();
  (*child)->caller->uses = job ? job->Uses : std::string();
  Error err = (*child)->NewPlanExecutor(planned.Plan)(ctx);
  const bool calledJobFailed = support::Is(err, JobFailed);
  // Which called job failed, in the calling job's log.
  if (calledJobFailed) common::Logger(ctx).Errorf("%v", err);
  // The calling job's result is settled also when a called job failed.
  Error settled = common::NewErrorExecutor(err).Finally(setReusedWorkflowCallerResult(rc, *child))(ctx);
  // A called job that failed fails the calling job, whose result is now
  // settled, and nothing more: the run goes on with that result.
  if (calledJobFailed && callerResult(*(*child)->caller) == "failure") return {};
  return settled;
}

// The clone address with its expressions expanded by the job's evaluator.
Result<std::string> expandedCloneURL(const Context& ctx, RunContext& rc, const remoteReusableWorkflow& ref) {
  return rc.NewExpressionEvaluator(ctx)->Interpolate(ctx, ref.CloneURL());
}

// The called workflow read from the objects of its clone in `dir`, and run.
Error fromCloneFile(const Context& ctx, std::shared_ptr<RunContext> rc, const std::string& dir,
                    const remoteReusableWorkflow& ref) {
  std::string file = support::text::CleanPath(ref.FilePath());
  if (!support::text::PathWithin(".", file)) {
    return Errorf("the called workflow %s is outside of its repository", ref.FilePath());
  }
  std::string id, text;
  Error readErr =
      withCloneReadLock(dir, Executor([&](const Context&) -> Error {
                          auto tree = openCloneTree(dir);
                          if (!tree) return tree.error();
                          auto where = tree->Resolve(file);
                          if (!where) return where.error();
                          if (!support::text::PathWithin(".", where->Path) || where->Path.starts_with('/')) {
                            return Errorf("the called workflow %s is outside of its repository", ref.FilePath());
                          }
                          id = support::text::JoinPath(dir, where->Path);
                          auto bytes = readCloneFile(*tree, dir, file, "");
                          if (!bytes) return bytes.error();
                          text = std::move(*bytes);
                          return {};
                        }))(ctx);
  if (readErr) return readErr;
  if (Error err = callChainError(ctx, *rc, id)) return err;
  std::string name = fs::path(file).filename().string();
  auto planner = name.ends_with(".yml") || name.ends_with(".yaml")
                     ? model::NewSingleWorkflowPlanner(name, std::string_view(text))
                     : Result<std::shared_ptr<model::WorkflowPlanner>>(model::CombineWorkflowPlanner({}));
  if (!planner) return planner.error();
  return runCalledWorkflow(ctx, rc, (*planner)->PlanEvent("workflow_call"), id);
}

// Clones the workflow's repository into the action cache, or brings the
// clone up to date with its ref, then runs the workflow from the clone. `token` decides
// the token for the expanded clone address.
Executor fromClone(std::shared_ptr<RunContext> rc, remoteReusableWorkflow ref,
                   std::function<std::string(const std::string& url)> token) {
  return Executor([rc, ref = std::move(ref), token = std::move(token)](const Context& ctx) -> Error {
    if (Error err = callChainError(ctx, *rc, "")) return err;
    auto url = expandedCloneURL(ctx, *rc, ref);
    if (!url) return url.error();
    std::string dir = support::text::JoinPath(rc->ActionCacheDir(), cloneDirName(*url, ref.Ref));
    actionCloneInput in;
    in.URL = *url;
    in.Ref = ref.Ref;
    in.Dir = dir;
    in.Token = token(*url);
    in.OfflineMode = rc->Config && rc->Config->ActionOfflineMode;
    in.InsecureSkipTLS = false;  // certificates of called workflows' servers are always checked
    // A branch or tag may have moved since the clone was made: it is
    // fetched again at every call. A full commit hash names one text.
    in.Update = !support::text::IsLowerHex(ref.Ref, 40);
    if (Error err = newMutexExecutor(newActionCloneExecutor(std::move(in)))(ctx)) {
      return Errorf("unable to clone %s at %s: %w", git::RedactURL(*url), ref.Ref, err);
    }
    return fromCloneFile(ctx, rc, dir, ref);
  });
}

// The workflow file `file` below `dir`, refused when it (or a link on the
// way) leads outside `dir`.
Result<std::string> workflowPath(const std::string& dir, const std::string& file) {
  std::string path = support::text::JoinPath(dir, file);
  bool outside = !support::text::PathWithin(dir, path);
  std::error_code ec;
  fs::path realDir = fs::weakly_canonical(dir, ec);
  fs::path realPath = ec ? fs::path() : fs::weakly_canonical(path, ec);
  if (!ec && !outside) outside = !support::text::PathWithin(realDir.string(), realPath.string());
  if (outside) return support::Fail(Errorf("the called workflow %s is outside of its repository", file));
  return path;
}

// The calling job's own result when nothing is pending.
std::optional<std::string> callerResult(runner::caller& c) {
  std::lock_guard lock(c.updateResultLock);
  std::string result = "success";
  for (const auto& [job, r] : c.reusedWorkflowJobResults) {
    if (r == "pending") return std::nullopt;
    if (r == "failure") result = "failure";
  }
  return result;
}

// The planner over the workflow file as the action cache has it: the first
// entry of its tar stream of the file.
Result<std::shared_ptr<model::WorkflowPlanner>> plannerFromCache(const Context& ctx, ActionCache& cache,
                                                                 const std::string& key, const std::string& sha,
                                                                 const remoteReusableWorkflow& ref) {
  std::string path = support::text::CleanPath(ref.FilePath());
  if (!support::text::PathWithin(".", path)) {
    return support::Fail(Errorf("the called workflow %s is outside of its repository", ref.Filename));
  }
  auto stream = cache.GetTarArchive(ctx, key, sha, path);
  if (!stream) return support::Fail(stream.error());
  filecollector::TarReader tar(**stream);
  auto header = tar.Next();
  if (!header) return support::Fail(header.error());
  if (!*header) return support::Fail(Errorf("%s: no such file in the action cache", path));
  return model::NewSingleWorkflowPlanner(ref.Filename, tar);
}

}  // namespace

Executor newActionCacheReusableWorkflowExecutor(std::shared_ptr<RunContext> rc, std::string key,
                                                remoteReusableWorkflow ref) {
  return Executor([rc, key = std::move(key), ref = std::move(ref)](const Context& ctx) mutable -> Error {
    model::GithubContext github = rc->getGithubContext(ctx);
    ref.URL = github.ServerURL;
    ActionCache& cache = *rc->Config->ActionCache;
    if (Error err = callChainError(ctx, *rc, "")) return err;
    auto sha = cache.Fetch(ctx, key, ref.CloneURL(), ref.Ref, github.Token);
    if (!sha) return sha.error();
    std::string id = "cache:" + key + ":" + support::text::CleanPath(ref.FilePath());
    if (Error err = callChainError(ctx, *rc, id)) return err;
    auto planner = plannerFromCache(ctx, cache, key, *sha, ref);
    if (!planner) return planner.error();
    return runCalledWorkflow(ctx, rc, (*planner)->PlanEvent("workflow_call"), id);
  });
}

std::string remoteReusableWorkflow::CloneURL() const {
  if (hasScheme(URL)) return support::gofmt::Sprintf("%s/%s/%s", URL, Org, Repo);
  return support::gofmt::Sprintf("https://%s/%s/%s", URL, Org, Repo);
}

std::string remoteReusableWorkflow::FilePath() const {
  return support::gofmt::Sprintf("./.%s/workflows/%s", GitPlatform, Filename);
}

std::optional<remoteReusableWorkflow> newRemoteReusableWorkflowWithPlat(const std::string& server,
                                                                        const std::string& uses) {
  static const RE2 form(R"(^([^/]+)/([^/]+)/\.([^/]+)/workflows/([^@]+)@(.*)$)");
  remoteReusableWorkflow r;
  if (!RE2::FullMatch(uses, form, &r.Org, &r.Repo, &r.GitPlatform, &r.Filename, &r.Ref)) return std::nullopt;
  r.URL = server;
  return r;
}

std::optional<remoteReusableWorkflow> newRemoteReusableWorkflowFromAbsoluteURL(const std::string& uses) {
  static const RE2 form(R"(^(https?://.*)/([^/]+)/([^/]+)/\.([^/]+)/workflows/([^@]+)@(.*)$)");
  remoteReusableWorkflow r;
  if (!RE2::FullMatch(uses, form, &r.URL, &r.Org, &r.Repo, &r.GitPlatform, &r.Filename, &r.Ref)) return std::nullopt;
  return r;
}

Executor newMutexExecutor(Executor executor) {
  return Executor([executor = std::move(executor)](const Context& ctx) -> Error {
    std::lock_guard lock(executorLock());
    return executor ? executor(ctx) : Error();
  });
}

Result<std::shared_ptr<runnerImpl>> NewReusableWorkflowRunner(std::shared_ptr<RunContext> rc) {
  auto child = std::make_shared<runnerImpl>();
  child->config = rc->Config;
  child->caller = std::make_shared<runner::caller>();
  child->caller->runContext = rc;
  child->parts = rc->Parts;
  child->runtimeToken = rc->runtimeToken;
  auto configured = child->configure();
  if (!configured) return support::Fail(configured.error());
  return child;
}

Executor setReusedWorkflowCallerResult(std::shared_ptr<RunContext> rc, std::shared_ptr<runnerImpl> child) {
  return Executor([rc, child](const Context& ctx) -> Error {
    // Every called job has ended: the lock only keeps the read tidy.
    auto result = callerResult(*child->caller);
    if (!result) return {};
    if (rc->caller) {
      // A called workflow that calls another: its own outputs may be made
      // of this job's, which the inner workflow has just set.
      Error outputsErr = setJobOutputs(ctx, rc);
      rc->result(outputsErr ? "failure" : *result);
      return {};
    }
    rc->result(*result);
    common::Logger(ctx)
        .WithField("jobResult", *result)
        .Infof("🏁  Job %s", *result == "success" ? "succeeded" : "failed");
    return {};
  });
}

Result<localWorkflowFile> findLocalWorkflow(const std::string& dir, const std::string& file) {
  auto path = workflowPath(dir, file);
  if (!path) return support::Fail(path.error());
  return localWorkflowFile{*path, workflowFileID(*path)};
}

std::optional<std::string> localWorkflowRoot(const Config* config) {
  if (config && config->NoSkipCheckout) return std::nullopt;
  return config && !config->Workdir.empty() ? config->Workdir : std::string(".");
}

Executor newReusableWorkflowExecutor(std::shared_ptr<RunContext> rc, std::string dir, std::string file) {
  return Executor([rc, dir = std::move(dir), file = std::move(file)](const Context& ctx) -> Error {
    auto found = findLocalWorkflow(dir, file);
    if (!found) return found.error();
    if (Error err = callChainError(ctx, *rc, found->id)) return err;
    std::shared_ptr<model::WorkflowPlanner> planner;
    Error readErr = withCloneReadLock(dir, Executor([&](const Context&) -> Error {
                                        auto made = model::NewWorkflowPlanner(found->path, true);
                                        if (!made) return made.error();
                                        planner = *made;
                                        return {};
                                      }))(ctx);
    if (readErr) return readErr;
    return runCalledWorkflow(ctx, rc, planner->PlanEvent("workflow_call"), found->id);
  });
}

namespace {

Executor localCall(const std::shared_ptr<RunContext>& rc) {
  auto job = rc->job();
  std::string uses = job ? job->Uses : std::string();
  const Config* config = rc->Config.get();
  if (config && config->NoSkipCheckout) {
    // The workflow as the instance has it at the task's commit.
    if (!config->PresetGitHubContext) {
      return common::NewErrorExecutor(
          Errorf("the called workflow %s needs the github context of the task (repository and commit)", uses));
    }
    std::string path = uses.starts_with("./") ? uses.substr(2) : uses;
    std::string rebuilt = support::gofmt::Sprintf("%s/%s@%s", config->PresetGitHubContext->Repository, path,
                                                  config->PresetGitHubContext->Sha);
    auto ref = newRemoteReusableWorkflowWithPlat(config->GitHubInstance, rebuilt);
    if (!ref) return common::NewErrorExecutor(Errorf(kShortFormError, rebuilt));
    std::string token = config->GetToken();
    return fromClone(rc, std::move(*ref), [token](const std::string&) { return token; });
  }
  // The workflow from the workspace.
  return newReusableWorkflowExecutor(rc, *localWorkflowRoot(config), uses);
}

Executor remoteCall(const std::shared_ptr<RunContext>& rc) {
  auto job = rc->job();
  std::string uses = job ? job->Uses : std::string();
  std::shared_ptr<const Config> config = rc->Config ? rc->Config : std::make_shared<const Config>();
  bool absolute = hasScheme(uses);
  // Without an instance (a local run given none), a short reference is
  // fetched from where remote actions are.
  const std::string& server = config->GitHubInstance.empty() ? config->DefaultActionInstance : config->GitHubInstance;
  auto ref =
      absolute ? newRemoteReusableWorkflowFromAbsoluteURL(uses) : newRemoteReusableWorkflowWithPlat(server, uses);
  if (!ref) return common::NewErrorExecutor(Errorf(absolute ? kAbsoluteFormError : kShortFormError, uses));
  if (config->ActionCache) {
    std::string key = support::gofmt::Sprintf("%s/%s@%s", ref->Org, ref->Repo, ref->Ref);
    return newActionCacheReusableWorkflowExecutor(rc, std::move(key), std::move(*ref));
  }
  return fromClone(rc, std::move(*ref), [config](const std::string& url) { return getGitCloneToken(*config, url); });
}

}  // namespace

Executor newLocalReusableWorkflowExecutor(std::shared_ptr<RunContext> rc) {
  return failsItsCallingJob(rc, localCall(rc));
}

Executor newRemoteReusableWorkflowExecutor(std::shared_ptr<RunContext> rc) {
  return failsItsCallingJob(rc, remoteCall(rc));
}

}  // namespace vellicor::runner
