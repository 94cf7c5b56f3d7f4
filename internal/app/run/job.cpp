// The steps of one task's run: workflow, plan, contexts, engine settings
// and the engine's run under the reporter's log hook.
#include <chrono>
#include <filesystem>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/run_lock.h"
#include "engine/pkg/model/github_context.h"
#include "engine/pkg/model/planner.h"
#include "engine/pkg/model/workflow.h"
#include "engine/pkg/runner/action_cache_dir.h"
#include "engine/pkg/runner/host_job_dir.h"
#include "engine/pkg/runner/logger.h"
#include "engine/pkg/runner/runner.h"
#include "internal/app/run/runner.h"
#include "internal/app/run/task.h"
#include "internal/pkg/client/client.h"
#include "internal/pkg/report/reporter.h"
#include "internal/pkg/ver/ver.h"
#include "protocol/runner/v1/messages.pb.h"
#include "support/gofmt/gofmt.h"
#include "support/http/auth.h"
#include "support/log/log.h"

namespace vellicor::run {

using support::Error;
namespace log = support::log;

std::shared_ptr<model::GithubContext> presetGithubContext(const ::runner::v1::Task& task);
std::shared_ptr<runner::JobLoggerFactory> newNullLogger();

namespace {

std::string trimLeadingSlashes(std::string s) {
  // Removes every leading slash: "//work" becomes "work", and a string of only slashes becomes
  // empty.
  s.erase(0, s.find_first_not_of('/') == std::string::npos ? s.size() : s.find_first_not_of('/'));
  return s;
}

std::map<std::string, std::string> jobEnvironment(const std::map<std::string, std::string>& envs,
                                                  const ::runner::v1::Task& task, const std::string& jobToken) {
  // Starts from the runner's configured variables; the keys set below replace any of the same
  // name.
  std::map<std::string, std::string> env = envs;
  // The ID-token pair is set only when the task's context gives a request URL.
  if (std::string url = contextString(task, "actions_id_token_request_url"); !url.empty()) {
    env["ACTIONS_ID_TOKEN_REQUEST_URL"] = url;
    env["ACTIONS_ID_TOKEN_REQUEST_TOKEN"] = contextString(task, "actions_id_token_request_token");
  }
  std::string runtime = contextString(task, "tuvel_runtime_token");
  // The context's runtime token is preferred; without one, the job token stands in.
  env["ACTIONS_RUNTIME_TOKEN"] = runtime.empty() ? jobToken : runtime;
  return env;
}

std::string taskRunsDir(const config::Config& cfg) {
  // Both runSteps's run lock and the leftover sweep use this directory, so the sweep finds the
  // runs the lock records.
  return (std::filesystem::path(cfg.Host.WorkdirParent) / kTaskRunsDir).string();
}

// The prefix of the ids of tasks: no id of an `exec` run has it.
constexpr const char* kTaskRunPrefix = "task-";

std::chrono::nanoseconds containerLifetime(const support::Context& ctx) {
  auto deadline = ctx.Deadline();
  // With no deadline on ctx, containers may live 3 hours; otherwise they get the time left until
  // the deadline.
  if (!deadline) return std::chrono::hours(3);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - support::Context::Clock::now());
}

}  // namespace

void RemoveLeftoversOfDeadTasks(const support::Context& ctx, const config::Config& cfg) {
  // Only runs whose ids start with kTaskRunPrefix are removed, so leftovers of exec runs are left
  // alone.
  container::RemoveLeftoversOfDeadRuns(ctx, taskRunsDir(cfg), kTaskRunPrefix);
  runner::RemoveDeadWorkflowDirs(ctx, cfg.Host.WorkdirParent);
  // Host jobs keep their private directories (and control groups) where
  // the task runner puts the action cache.
  runner::Config taskConfig;
  // A Config with only ActionCacheDir set, so ActionCacheDirOf resolves the same directory that
  // runSteps's jobs use.
  taskConfig.ActionCacheDir = cfg.Host.WorkdirParent;
  runner::RemoveDeadHostJobDirs(runner::ActionCacheDirOf(&taskConfig));
}

Error Runner::runSteps(const support::Context& ctx, ::runner::v1::Task& task,
                       const std::shared_ptr<report::Reporter>& reporter) {
  reporter->Logf("%s(version:%s) received task %v of job %v, be triggered by event: %s", name, ver::Version(),
                 task.id(), contextString(task, "job"), contextString(task, "event_name"));
  // Yields the workflow and the id of the job to run; on failure the error goes back as it is,
  // before anything is logged to the instance.
  auto generated = generateWorkflow(task);
  if (!generated) return generated.error();
  auto& [workflow, jobID] = *generated;
  auto planned = model::CombineWorkflowPlanner({workflow})->PlanJob(jobID);
  // A job that cannot be planned ends the run before the lock is taken or any engine setting is
  // built.
  if (planned.Err) return planned.Err;
  auto job = workflow->GetJob(jobID);
  // The reporter expects as many steps as the job lists, or 0 when the job is not found.
  reporter->ResetSteps(job ? static_cast<int>(job->Steps.size()) : 0);
  log::Std().Infof("task %v repo is %v %v %v", task.id(), contextString(task, "repository"), getDefaultActionsURL(task),
                   client->Address());

  // Held until the job's containers are gone: a daemon killed before
  // leaves what the task made to the next start's sweep.
  auto runLock = container::RunLock::Claim(taskRunsDir(*cfg), kTaskRunPrefix);
  if (!runLock) return runLock.error();
  auto github = presetGithubContext(task);
  auto config = std::make_shared<runner::Config>();
  // With "/workspace/" as the container parent and "owner/repo" as the repository, this gives
  // "/workspace/owner/repo".
  config->Workdir =
      support::gofmt::Sprintf("/%s/%s", trimLeadingSlashes(cfg->Container.WorkdirParent), github->Repository);
  config->ActionCacheDir = cfg->Host.WorkdirParent;
  config->ForcePull = cfg->Container.ForcePull;
  config->ForceRebuild = cfg->Container.ForceRebuild;
  config->LogOutput = true;
  config->Env = jobEnvironment(envs, task, github->Token);
  config->Secrets = {task.secrets().begin(), task.secrets().end()};
  // The job's lines hide what the reporter hides: the task's tokens too.
  config->Masks = reporter->Masks();
  config->Vars = {task.vars().begin(), task.vars().end()};
  config->Privileged = cfg->Container.Privileged;
  config->ContainerDaemonSocket = cfg->Container.DockerHost;
  config->ContainerOptions = cfg->Container.Options;
  std::string instance = client->Address();
  if (instance.ends_with('/')) instance.pop_back();
  config->GitHubInstance = instance;
  config->AutoRemove = true;
  config->NoSkipCheckout = true;
  config->ContainerNetworkMode = cfg->Container.Network;
  config->PresetGitHubContext = github;
  config->EventJSON = encodeEventJSON(github->Event);
  // Task 42 gives the prefix "VELLICOR-ACTIONS-TASK-42".
  config->ContainerNamePrefix = support::gofmt::Sprintf("VELLICOR-ACTIONS-TASK-%d", task.id());
  config->ContainerMaxLifetime = containerLifetime(ctx);
  config->DefaultActionInstance = getDefaultActionsURL(task);
  // The picker holds its own copy of labels, so it does not depend on this Runner's member while
  // the job runs.
  config->PlatformPicker = [l = labels](const std::vector<std::string>& runsOn) { return l.PickPlatform(runsOn); };
  config->ValidVolumes = cfg->Container.ValidVolumes;
  config->AllowedHostOptions = cfg->Container.AllowedHostOptions;
  config->InsecureSkipTLS = cfg->Runner.Insecure;
  // The containers carry the run lock's id, which ties them to the run the lock records.
  config->RunLabels = container::RunLabels(runLock->ID());

  // The step cache server answers this task's runtime token while it runs.
  const std::string cacheToken = config->Env["ACTIONS_RUNTIME_TOKEN"];
  struct TokenScope {
    std::shared_ptr<support::http::TokenSet> set;
    std::string token;
    ~TokenScope() {
      // Runs on every return after this point, including the engine's failure, so the token stops
      // being accepted once the run ends.
      if (set) set->Remove(token);
    }
  } tokenScope{cacheTokens, cacheToken};
  if (cacheTokens) cacheTokens->Add(cacheToken);

  auto engine = runner::New(config);
  if (!engine) return engine.error();
  // The executor runs the whole planned job when it is called with a context.
  common::Executor executor = (*engine)->NewPlanExecutor(planned.Plan);
  reporter->Logf("workflow prepared");

  support::Context runCtx = common::WithLoggerHook(ctx, reporter);
  if (log::StandardLogger()->GetLevel() <= log::Level::Info) {
    // At this log level, the engine's per-job logger is replaced by the factory from
    // newNullLogger; the job's lines still reach the reporter through the hook.
    runCtx = runner::WithJobLoggerFactory(runCtx, newNullLogger());
  }
  Error err = executor(runCtx);
  // The outputs are set even when the job failed, so the reporter gets whatever the job produced.
  if (job) reporter->SetOutputs({job->Outputs.begin(), job->Outputs.end()});
  return err;
}

}  // namespace vellicor::run
