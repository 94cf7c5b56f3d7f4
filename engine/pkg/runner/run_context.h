// The state of one job run: one matrix combination of a planned job, or the
// inner run of a composite action. Decides who the job is (its names and
// environment), whether it runs (its `if`) and where (its image).
//
// Threads: a run context belongs to the thread that runs its job (one per
// matrix combination, started by the plan executor); a composite action's
// run is used on its job's thread too. That thread makes every change to
// the fields, with these exceptions:
// - In a container job the command handler (commandHandler: Env,
//   GlobalEnv, ExtraPath, the outputs in StepResults, IntraActionState,
//   Masks) runs on the thread that copies an exec's output. The job's
//   thread waits for that exec meanwhile, and the copy has ended when the
//   exec returns, so the two never use the fields at the same time. On the
//   runner machine the handler runs on the job's thread.
// - Masks is read by the job logger on whichever thread logs, output-copy
//   threads included: MaskList locks itself.
// - The service containers' operations run one worker thread per service,
//   each reading Config and its own entry of ServiceContainers.
// Run contexts running side by side share Config, Parts and Run with its
// workflow (read only, except the job records' Result, FailedRun,
// FailedCause and Outputs, guarded by jobRecordLock) and caller (its results guarded by its
// updateResultLock). gitLookupsLogged (atomic) and gitFacts (locks
// itself) are a job's own, shared only with its composite runs.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/common/git/git.h"
#include "engine/pkg/common/line_writer.h"
#include "engine/pkg/common/masks.h"
#include "engine/pkg/container/environment.h"
#include "engine/pkg/container/host_options.h"
#include "engine/pkg/model/action.h"
#include "engine/pkg/model/github_context.h"
#include "engine/pkg/model/matrix.h"
#include "engine/pkg/model/planner.h"
#include "engine/pkg/runner/expression.h"
#include "engine/pkg/runner/runner.h"
#include "engine/pkg/runner/step.h"
#include "engine/pkg/runner/step_files.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/value/value.h"

namespace vellicor::container {
class HostEnvironment;
}

namespace vellicor::runner {

struct MappableOutput {
  std::string StepID;
  std::string OutputName;
  friend auto operator<=>(const MappableOutput&, const MappableOutput&) = default;
};

// The values a job's log shows as "***" (see common::MaskList).
using MaskList = common::MaskList;

// How the job pipeline sees a run context.
class jobInfo {
 public:
  virtual ~jobInfo() = default;
  virtual common::Executor closeContainer() = 0;
  virtual common::Executor interpolateOutputs() = 0;
  virtual model::Combination matrix() = 0;
  // Combines the result of this combination into the job record's
  // result (combinedJobResult), under jobRecordLock; the first failed
  // combination is recorded by its name (Job::FailedRun). A job of a
  // called workflow hands the combined result to its caller.
  virtual void result(const std::string& result) = 0;
  virtual common::Executor startContainer() = 0;
  virtual std::vector<std::shared_ptr<model::Step>> steps() = 0;
  virtual common::Executor stopContainer() = 0;
};

// Whether an error ends the whole run rather than one job: the context
// ended, a thread or memory could not be had, or a bound of the run was
// passed (model::BoundPassed).
bool endsTheRun(const Context& ctx, const Error& err);

// Run contexts are made as shared objects (std::make_shared): the job's
// executors and composite children hold on to them. The methods live in
// run_context.cpp unless their section names another file.
class RunContext : public jobInfo, public std::enable_shared_from_this<RunContext> {
 public:
  std::string Name;  // the job's name interpolated, with "-<n>" for one of several combinations
  std::shared_ptr<const runner::Config> Config;  // shared by the plan; a copy without secrets for a composite run
  model::Combination Matrix;
  std::shared_ptr<model::Run> Run;
  // The record of the run's job in its workflow; null without one.
  std::shared_ptr<model::Job> job() const { return Run ? Run->Job() : nullptr; }
  std::string EventJSON;
  std::optional<StringMap> Env;          // built by the first GetEnv
  std::shared_ptr<StringMap> GlobalEnv;  // created on first use; a composite run shares its parent's
  std::vector<std::string> ExtraPath;    // first entry first
  std::string CurrentStep;
  std::map<std::string, std::shared_ptr<model::StepResult>> StepResults;
  std::map<std::string, StringMap> IntraActionState;
  std::shared_ptr<ExpressionEvaluator> ExprEval;
  std::shared_ptr<container::ExecutionsEnvironment> JobContainer;
  // JobContainer itself when the job's steps run on the runner machine,
  // else null: settled once when the job starts (useHostEnvironment); a
  // composite run takes its parent's.
  std::shared_ptr<container::HostEnvironment> hostEnv;
  std::vector<std::shared_ptr<container::ExecutionsEnvironment>> ServiceContainers;
  std::map<MappableOutput, MappableOutput> OutputMappings;
  std::string JobName;  // the job's name without the combination number
  // Set on the job's thread once the job has passed its timeout-minutes:
  // the steps run afterwards see the job's status as "failure".
  bool pastTimeLimit = false;
  // Set on the job's thread once a stage of the job failed with an error
  // (a pre stage, an action that could not be had): the job's status is
  // "failure" from then on, also where no step result says so.
  bool failedStage = false;
  std::string ActionPath;
  std::shared_ptr<RunContext> Parent;  // set for a composite action's run
  // The run of the job itself: the outermost of a composite action's runs.
  // A composite run reads the job-wide state below (copiedActions,
  // fetchedClones, localWorkflowDir, stageFiles, runtimeToken) there.
  RunContext& jobRun() {
    RunContext* job = this;
    while (job->Parent) job = job->Parent.get();
    return *job;
  }
  const RunContext& jobRun() const {
    const RunContext* job = this;
    while (job->Parent) job = job->Parent.get();
    return *job;
  }
  // Makes this a composite action's run inside `parent`, which becomes
  // Parent: the names, the event, the job environment (shared), the
  // global environment (shared), copies of the masks and the extra path,
  // the Config without secrets, the parts, and a run record with an empty
  // job of the parent's id. What the composite adds (its inputs' Env, its
  // ActionPath) comes after.
  void inheritFrom(std::shared_ptr<RunContext> parent);
  std::string compositeUses;  // a composite action's run: the `uses` of the step that runs it
  // The action clones copied into the job's environment: destination ->
  // the commit copied.
  std::map<std::string, std::string> copiedActions;
  // The action clone directories this job has already fetched: a job
  // fetches each clone once, at its first step that uses it.
  std::set<std::string> fetchedClones;
  MaskList Masks;
  common::Executor cleanUpJobContainer;
  std::shared_ptr<runner::caller> caller;                // set for a job of a called workflow
  std::optional<std::string> containerDaemonSocket;      // see jobContainerDaemonSocket
  std::optional<std::vector<std::string>> validVolumes;  // see jobValidVolumes
  // The runner directory that the job container and the Docker actions'
  // containers share at "<engine dir>/workflow" (empty: none).
  std::string localWorkflowDir;
  // The step files of the job's stages; used in the job's own run
  // (jobRun), which its composite runs share.
  stepFileStages stageFiles;
  // The environment of the step whose stage runs now (set by
  // runStepExecutor for the stage's run), else null.
  const StringMap* StepEnv = nullptr;
  // By step id, the name each step was shown under when a stage of it last
  // started (its display text interpolated then); a step none of whose
  // stages has started is shown under its raw display text.
  std::map<std::string, std::string> stepNames;
  // The engine's parts this run uses (job_parts.h); a composite action's
  // run takes its parent's. Absent parts fail what needs them.
  std::shared_ptr<const jobParts> Parts;
  // The artifact server's token for this run when the runner process has
  // none of its own: random, made once per engine run.
  std::string runtimeToken;
  // Set once the workspace's git look-ups of the github context have been
  // logged: they give the same answer for the whole run, so later look-ups
  // stay quiet instead of repeating a warning at every evaluation.
  std::shared_ptr<std::atomic<bool>> gitLookupsLogged = std::make_shared<std::atomic<bool>>(false);
  // The workspace repository's answers to those look-ups, read once for
  // the job (a composite run shares its parent's).
  std::shared_ptr<git::RepositoryFacts> gitFacts = git::NewRepositoryFacts();

  // --- names, environment, masks

  // "<workflow name>/<Name>", preceded by "<caller's Name>/" for a job of a
  // called workflow.
  std::string String() const;
  // The run's environment: built once from the workflow's, the job's and
  // the Config's env (later ones win); OXA and OXA_SKIP_CHECKOUT are set on
  // every call. The same map every time.
  StringMap& GetEnv();
  void AddMask(std::string value);
  // Whether the value holds a secret of the Config or a masked value.
  bool holdsSecret(const std::string& value) const;
  // The name of the job container, the stem of its volumes, network and
  // service containers.
  std::string jobContainerName() const;
  // Where remote actions and called workflows are cloned.
  std::string ActionCacheDir() const;

  // --- where and whether the job runs

  // True when the job's steps run on the runner machine. A container image
  // or runs-on label whose expression fails counts as no host job: the
  // job's `if` gate (isEnabled) has already failed the job for it.
  // startContainer asks it once to choose the start; what runs later reads
  // hostEnv.
  bool IsHostEnv(const Context& ctx);
  // The job runs on the runner machine in `env`: it becomes JobContainer
  // and hostEnv.
  void useHostEnvironment(std::shared_ptr<container::HostEnvironment> env);
  // The job's executor by job type, behind the gate on its `if`; the error
  // of an invalid `uses`.
  Result<common::Executor> Executor();
  // The image of the job's container, interpolated; an expression that
  // fails is an error.
  Result<std::string> containerImage(const Context& ctx);
  Result<std::string> runsOnImage(const Context& ctx);
  std::vector<std::string> runsOnPlatformNames(const Context& ctx);
  Result<std::string> platformImage(const Context& ctx);
  // The `docker run` options of the job container; an expression in the
  // container's options that fails is an error.
  Result<std::string> options(const Context& ctx);
  Result<bool> isEnabled(const Context& ctx);
  std::map<std::string, std::shared_ptr<model::StepResult>> getStepsContext() const { return StepResults; }

  // --- jobInfo
  common::Executor closeContainer() override;
  common::Executor interpolateOutputs() override;
  model::Combination matrix() override { return Matrix; }
  void result(const std::string& result) override;
  // String() with the job's secrets and masks hidden, as its lines show it.
  std::string maskedName();
  // An error of the job itself (its `if` that does not evaluate, an
  // environment that does not start, a called workflow that cannot be
  // fetched) as the failure of this combination alone: it is logged,
  // recorded as the job's cause (Job::FailedCause) when this is the first
  // combination that failed, and the job fails, so that the run goes on and
  // the jobs that need it follow their `if`. Success is returned then; an
  // error that ends the run (endsTheRun) is returned as it is. `logged`:
  // the job's log already holds the error.
  Error failJob(const Context& ctx, const Error& cause, bool logged = false);
  // Records the cause alone, for a combination whose result is set
  // elsewhere.
  void failedBecause(const Context& ctx, const Error& cause);
  common::Executor startContainer() override;
  std::vector<std::shared_ptr<model::Step>> steps() override;
  common::Executor stopContainer() override;

  // --- the evaluators (expression_contexts.cpp)

  std::shared_ptr<ExpressionEvaluator> NewExpressionEvaluator(const Context& ctx);
  std::shared_ptr<ExpressionEvaluator> NewExpressionEvaluatorWithEnv(const Context& ctx, const StringMap& env);
  std::shared_ptr<ExpressionEvaluator> NewStepExpressionEvaluator(const Context& ctx, std::shared_ptr<step> s);
  // The same for an expression evaluated at once and then dropped (a
  // step's if and continue-on-error): the contexts that take the most to
  // make are made when the expression reads them, from the step and this
  // run context as they stand then. It must not outlive this run context.
  std::shared_ptr<ExpressionEvaluator> NewStepConditionEvaluator(const Context& ctx, std::shared_ptr<step> s);
  // A job evaluator made now when the text holds an expression (null when
  // it holds none), so that it sees the variables and step outputs as they
  // stand at this moment.
  std::shared_ptr<ExpressionEvaluator> evaluatorFor(const Context& ctx, const std::string& text);
  // A text that is only shown (a step's name) interpolated with
  // evaluatorFor; a failure is a warning and gives "".
  std::string displayText(const Context& ctx, const std::string& text);
  // The name of the step as its entries show it now: the name it was shown
  // under when a stage of it last started, else its raw display text, which
  // is not evaluated (what it reads may not exist yet).
  std::string stepName(const model::Step& stepModel) const;

  // --- the github context and the job's variables (github_env.cpp)

  // A new github context record for the run on every call.
  model::GithubContext getGithubContext(const Context& ctx);
  // The environment with CI, the GITHUB_* variables of the context and the
  // runner variables written into it.
  StringMap withGithubEnv(const Context& ctx, const model::GithubContext& github, StringMap env);

  // --- the extra search path (run_context_extra_path.cpp)

  // Puts ExtraPath in front of the environment's search path.
  void ApplyExtraPath(const Context& ctx, StringMap* env);
  // Reads the path step file back into ExtraPath.
  Error UpdateExtraPath(const Context& ctx, const std::string& githubEnvPath);

  // --- binds, volumes and registry credentials of the job's containers
  // (run_context_binds.cpp)

  // Binds and named-volume mounts of the job's containers; fills the job's
  // daemon-socket default and extends the job's valid-volume list.
  std::pair<std::vector<std::string>, StringMap> GetBindsAndMounts();
  // The named volumes of GetBindsAndMounts that belong to this job alone
  // (its workspace and engine directory; not the shared tool cache nor
  // the workflow's own volumes).
  std::set<std::string> ownVolumes() const;
  // What the workflow's options of the job container (`service` false) or
  // of a service may use: the configuration's allowed host options and
  // valid volumes; a service may not name the volumes of ownVolumes nor the
  // shared tool cache.
  container::HostOptionRules hostOptionRules(const Context& ctx, bool service) const;
  // Binds and mounts of a service container from its (interpolated) volume
  // entries.
  std::pair<std::vector<std::string>, StringMap> GetServiceBindsAndMounts(const std::vector<std::string>& svcVolumes);
  // The registry user name and password of the job container's image.
  Result<std::pair<std::string, std::string>> handleCredentials(const Context& ctx);
  // The registry user name and password of a service's image (none: empty).
  Result<std::pair<std::string, std::string>> handleServiceCredentials(const Context& ctx,
                                                                       const StringMap* credentials);
  // The job's own copies of the Config's ContainerDaemonSocket and
  // ValidVolumes, taken on first use; the shared Config is never written.
  std::string& jobContainerDaemonSocket();
  std::vector<std::string>& jobValidVolumes();

  // --- the job's environment: on the runner machine
  // (run_context_host.cpp, with useHostEnvironment) or in Docker
  // (job_container.cpp)

  // Sets the job up on the runner machine: a private directory tree under
  // the action cache directory, a HostEnvironment over it as JobContainer,
  // the runner context and the process environment in Env, and the event
  // file.
  common::Executor startHostEnvironment();
  // Builds and starts the job container with its network and services
  // (job_container.h).
  common::Executor startJobContainer();
  // Runs a command in JobContainer (run_context.cpp).
  common::Executor execJobContainer(std::vector<std::string> cmd, StringMap env, std::string user, std::string workdir);

  // --- workflow commands in a step's output (command.cpp)

  // The handler that carries out workflow commands in step output.
  common::LineHandler commandHandler(const Context& ctx);
  // The writer of a step's or container's output: workflow commands
  // carried out, then each line logged with "raw_output" (info with
  // LogOutput, else debug) through the logger of ctx.
  std::shared_ptr<common::LineWriter> outputWriter(const Context& ctx);
  void setEnv(const Context& ctx, const StringMap& kvPairs, const std::string& arg);
  void setOutput(const Context& ctx, const StringMap& kvPairs, const std::string& arg);
  void saveState(const Context& ctx, const StringMap& kvPairs, const std::string& arg);
  void addPath(const Context& ctx, const std::string& arg);

  // --- composite actions (action_composite.cpp, with inheritFrom)

  std::shared_ptr<compositeSteps> compositeExecutor(const model::Action& action);
};

// The host path of the daemon socket to bind into containers, from the
// daemon's address.
std::string getDockerDaemonSocketMountPath(const std::string& daemonPath);

// Container names: parts cleaned to [a-zA-Z0-9-], empty ones dropped, the
// rest joined with "_".
std::string createSimpleContainerName(const std::vector<std::string>& parts);
// The longest name given to the engine for a container, network or volume
// made from the job container's name: room is left for the suffixes
// ("-env", "-<job id>-network") below the 255 bytes a volume's directory
// name may have.
inline constexpr size_t maxNameLength = 200;
// The name unchanged when it is at most maxNameLength long; otherwise its
// head, "-" and the SHA-256 of the whole name in hex, maxNameLength long,
// so that two long names never share a shortened form.
std::string limitName(const std::string& name);
// The parts joined with "-" and cleaned, cut to 63 characters, then "-" and
// the SHA-256 of the whole cleaned text in hex.
std::string createContainerName(const std::vector<std::string>& parts);

// The result of a job whose record holds `stored` once a combination of
// it ends with `result`: failure before cancelled before success before
// skipped (an empty or other text counts least).
std::string combinedJobResult(const std::string& stored, const std::string& result);

// Several combinations of one job write its result into the shared job
// record side by side; this lock guards Result, FailedRun and Outputs of
// job records while a plan runs. It is the one lock of those fields, recursive so that
// jobInfo::result, which takes it, may be called by a holder that read the
// stored result first.
std::recursive_mutex& jobRecordLock();

}  // namespace vellicor::runner
