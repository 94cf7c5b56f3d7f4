// The engine of one run: its settings (Config), the engine object that turns
// a plan into an executor, and the calling side of a called workflow.
// A Runner may be shared by the threads of its run: the executors it builds
// run on any thread, and the result of a called workflow is updated under
// updateResultLock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/model/github_context.h"
#include "engine/pkg/model/matrix.h"
#include "engine/pkg/model/planner.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/io/io.h"
#include "support/log/log.h"

namespace vellicor::common {
class RunMasks;  // masks.h
}  // namespace vellicor::common

namespace vellicor::runner {

using support::Context;
using support::Error;
using support::Result;
using StringMap = std::map<std::string, std::string>;

class RunContext;
struct jobParts;  // job_parts.h

// Fetches and packs remote actions and called workflows in place of git
// clones into the action cache directory.
class ActionCache {
 public:
  virtual ~ActionCache() = default;
  // Makes the repository at `ref` available under `cacheDir` (the cache
  // key) and gives the commit the ref resolved to.
  virtual Result<std::string> Fetch(const Context& ctx, const std::string& cacheDir, const std::string& url,
                                    const std::string& ref, const std::string& token) = 0;
  // A tar stream of everything below `includePrefix` at commit `sha`.
  virtual Result<std::unique_ptr<support::Reader>> GetTarArchive(const Context& ctx, const std::string& cacheDir,
                                                                 const std::string& sha,
                                                                 const std::string& includePrefix) = 0;
};

// Chooses the image for a job's runs-on labels (already interpolated); an
// empty answer means no choice, and the labels are looked up in Platforms.
using PlatformPicker = std::function<std::string(const std::vector<std::string>& labels)>;

// The settings of one engine run. Filled by the caller before New and only
// read afterwards, by every job of the plan at once: a job that needs to
// change a field works on its own copy. Absent maps and lists are empty.
struct Config {
  std::string Actor;           // the github actor when no preset context is given ("dovrel/oxa" when empty)
  std::string Workdir;         // the workspace on the runner machine
  std::string ActionCacheDir;  // where remote actions and called workflows are cloned
  bool ActionOfflineMode = false;
  bool BindWorkdir = false;  // bind-mount the workspace instead of a volume
  std::string EventName;
  std::string EventPath;  // read when EventJSON is empty
  std::string DefaultBranch;
  bool ReuseContainers = false;
  bool ForcePull = false;
  bool ForceRebuild = false;
  bool LogOutput = false;  // raw step output at info level (else debug)
  bool JSONLogger = false;
  bool LogPrefixJobID = false;
  StringMap Env;  // wins over the workflow's and the job's env
  StringMap Inputs;
  StringMap Secrets;
  StringMap Vars;
  std::string Token;
  bool InsecureSecrets = false;  // job logs are not masked
  // The values every line of the run hides (NewRunMasks): the secrets'
  // values and any the caller adds, such as the tokens the service hands
  // the run. Empty: the secrets' values (RunMasksOf).
  std::shared_ptr<const common::RunMasks> Masks;
  StringMap Platforms;           // lower-cased runs-on label -> image
  bool Privileged = false;
  std::string UsernsMode;
  std::string ContainerArchitecture;
  std::string ContainerDaemonSocket;  // empty: "/var/run/docker.sock"; "-": none
  std::string ContainerOptions;
  bool UseGitIgnore = false;
  // What the working directory holds of the runner's own (the artifact
  // store, when it lies there): left out of every copy of the workspace
  // unless git tracks it, whatever UseGitIgnore says. Null: nothing.
  std::function<bool(const std::vector<std::string>& path, bool isDir)> WorkspaceLeaveOut;
  std::string GitHubInstance;
  std::vector<std::string> ContainerCapAdd;
  std::vector<std::string> ContainerCapDrop;
  bool AutoRemove = false;
  std::string ArtifactServerPath;
  std::string ArtifactServerAddr;
  std::string ArtifactServerPort;
  bool NoSkipCheckout = false;
  std::string RemoteName;
  std::vector<std::string> ReplaceGheActionWithGithubCom;
  std::string ReplaceGheActionTokenWithGithubCom;
  std::map<std::string, std::map<std::string, bool>> Matrix;  // matrix key -> allowed value texts
  std::string ContainerNetworkMode;                           // empty: a network of the engine's own per job
  std::shared_ptr<runner::ActionCache> ActionCache;
  std::shared_ptr<model::GithubContext> PresetGitHubContext;
  std::string EventJSON;
  std::string ContainerNamePrefix;
  std::chrono::nanoseconds ContainerMaxLifetime{0};
  std::string DefaultActionInstance;
  runner::PlatformPicker PlatformPicker;
  std::optional<support::log::Level> JobLoggerLevel;  // none: trace
  std::vector<std::string> ValidVolumes;
  bool InsecureSkipTLS = false;
  // The token of the run's own servers, handed to jobs as
  // ACTIONS_RUNTIME_TOKEN together with the URL of the run's artifact
  // server, in place of any the runner process inherited. Empty: the
  // process's own are used, else a random token per run.
  std::string RuntimeToken;
  // Labels of every container, network and volume the run makes for
  // itself on the Docker engine, by which a later start finds what a run
  // that died left there.
  StringMap RunLabels;
  // The container option flags ("--pid", "--device", "--cap-add" ...) by
  // which a workflow's job and service containers may reach more of the
  // machine than their own (container::RefuseHostOptions); "*" allows
  // every one. Empty: none.
  std::vector<std::string> AllowedHostOptions;

  // The instance token: the secret GITHUB_TOKEN, replaced by TUVEL_TOKEN
  // when that one is not empty.
  std::string GetToken() const;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // The executor of the whole plan; nothing runs until it is called.
  virtual common::Executor NewPlanExecutor(std::shared_ptr<model::Plan> plan) = 0;
};

// The calling side of a called workflow: the calling job's run context and
// the results of the called workflow's jobs by job name ("pending",
// "skipped", "failure" or the job's result).
struct caller {
  std::shared_ptr<RunContext> runContext;
  std::mutex updateResultLock;
  std::map<std::string, std::string> reusedWorkflowJobResults;  // guarded by updateResultLock
  // The called workflow: where its file lies (the path with links resolved,
  // or the action cache's key and path) and the calling job's `uses`. Set
  // before the called jobs start, read-only afterwards.
  std::string workflowID;
  std::string uses;

  void setReusedWorkflowJobResult(const std::string& jobName, const std::string& result);
};

class runnerImpl : public Runner, public std::enable_shared_from_this<runnerImpl> {
 public:
  std::shared_ptr<const runner::Config> config;  // shared, not copied
  std::string eventJSON;
  std::shared_ptr<runner::caller> caller;  // set for the engine of a called workflow
  // The parts every run context of this engine runs with (job_parts.h);
  // the engine of a called workflow takes the calling run context's.
  std::shared_ptr<const jobParts> parts;
  // The fallback artifact-server token of this run (random).
  std::string runtimeToken;

  // Settles eventJSON from the Config (always recomputed).
  Result<std::shared_ptr<Runner>> configure();
  common::Executor NewPlanExecutor(std::shared_ptr<model::Plan> plan) override;
  // A run context for one combination of the run (none: the throw-away
  // context that evaluates a job's matrix).
  std::shared_ptr<RunContext> newRunContext(const Context& ctx, const std::shared_ptr<model::Run>& run,
                                            const std::optional<model::Combination>& matrix);
  // The job of a matrix that cannot be expanded: it fails with the error,
  // logged on its job logger.
  common::Executor failedMatrixJob(const Context& ctx, const std::shared_ptr<model::Run>& run, Error err,
                                   std::shared_ptr<std::atomic<size_t>> maxJobNameLen);
};

// The engine for one task or local run.
Result<std::shared_ptr<Runner>> New(std::shared_ptr<const Config> config);

}  // namespace vellicor::runner
