#include "internal/app/cmd/exec.h"

#include <cstdlib>
#include <filesystem>
#include <random>

#include "engine/pkg/artifactcache/handler.h"
#include "engine/pkg/artifacts/artifacts.h"
#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/utils.h"
#include "engine/pkg/filecollector/filecollector.h"
#include "engine/pkg/model/planner.h"
#include "engine/pkg/runner/action_cache_dir.h"
#include "engine/pkg/runner/host_job_dir.h"
#include "engine/pkg/runner/logger.h"
#include "engine/pkg/runner/runner.h"
#include "internal/app/cmd/exec_internal.h"
#include "internal/app/cmd/exec_runs.h"
#include "internal/app/run/runner.h"
#include "support/glob/glob.h"
#include "support/gofmt/gofmt.h"
#include "support/http/auth.h"
#include "support/log/log.h"
#include "support/process/process.h"
#include "support/safefs/safefs.h"
#include "support/text/hex.h"

namespace vellicor::cmd {

namespace fs = std::filesystem;
using support::Error;

std::unique_ptr<Command> loadExecCmd(const support::Context& ctx) {
  auto c = std::make_unique<Command>("exec", "Run workflow locally.");
  auto& a = c->Own<executeArgs>();
  c->MaxArgs = 20;
  c->RunE = [ctx, &a](Command& self, const std::vector<std::string>&) {
    a.artifactServerPortGiven = self.Changed("artifact-server-port");
    return runExec(ctx, a, self.Out());
  };

  c->BoolFlag("list", 'l', &a.runList, false, "list workflows");
  c->StringFlag("job", 'j', &a.job, "", "run a specific job ID");
  c->StringFlag("event", 'E', &a.event, "", "run a event name");
  c->StringFlag("workflows", 'W', &a.workflowsPath, "./.tuvel/workflows/", "path to workflow file(s)");
  c->StringFlag("directory", 'C', &a.workdir, ".", "working directory");
  c->BoolFlag("no-recurse", 0, &a.noWorkflowRecurse, false,
              "Flag to disable running workflows from subdirectories of specified path in '--workflows'/'-W' flag");
  c->BoolFlag("detect-event", 0, &a.autodetectEvent, false,
              "Use first event type from workflow as event that triggered the workflow");
  c->BoolFlag("pull", 'p', &a.forcePull, false, "pull docker image(s) even if already present");
  c->BoolFlag("rebuild", 0, &a.forceRebuild, false, "rebuild local action docker image(s) even if already present");
  c->BoolFlag("json", 0, &a.jsonLogger, false, "Output logs in json format");
  c->StringArrayFlag("env", 0, &a.envs,
                     "env to make available to actions with optional value (e.g. --env myenv=foo or --env myenv)");
  c->StringFlag("env-file", 0, &a.envfile, ".env", "environment file to read and use as env in the containers");
  c->StringArrayFlag("secret", 's', &a.secrets,
                     "secret to make available to actions with optional value (e.g. -s mysecret=foo or -s mysecret)");
  c->StringArrayFlag("var", 0, &a.vars,
                     "variable to make available to actions with optional value (e.g. --var myvar=foo or --var myvar)");
  c->BoolFlag("insecure-secrets", 0, &a.insecureSecrets, false,
              "NOT RECOMMENDED! Doesn't hide secrets while printing logs.");
  c->BoolFlag("privileged", 0, &a.privileged, false, "use privileged mode");
  c->StringFlag("userns", 0, &a.usernsMode, "", "user namespace to use");
  c->StringFlag("container-architecture", 0, &a.containerArchitecture, "",
                "Architecture which should be used to run containers, e.g.: linux/amd64. If not specified, will use "
                "host default architecture. Requires Docker server API Version 1.41+. Ignored on earlier Docker "
                "server platforms.");
  c->StringFlag("container-daemon-socket", 0, &a.containerDaemonSocket, "/var/run/docker.sock",
                "Path to Docker daemon socket which will be mounted to containers. By default the host's Docker "
                "engine socket is bound into every job and service container, which hands full control of the "
                "host's engine to every job; use \"-\" to mount none");
  c->BoolFlag("use-gitignore", 0, &a.useGitIgnore, true,
              "Controls whether paths specified in .gitignore should be copied into container");
  c->StringArrayFlag("container-cap-add", 0, &a.containerCapAdd,
                     "kernel capabilities to add to the workflow containers (e.g. --container-cap-add SYS_PTRACE)");
  c->StringArrayFlag("container-cap-drop", 0, &a.containerCapDrop,
                     "kernel capabilities to remove from the workflow containers (e.g. --container-cap-drop "
                     "SYS_PTRACE)");
  c->StringFlag("container-opts", 0, &a.containerOptions, "", "container options");
  c->StringFlag("artifact-server-path", 0, &a.artifactServerPath, ".",
                "Defines the path where the artifact server stores uploads and retrieves downloads from. If not "
                "specified the current directory is used; if given empty, a temporary directory that is removed "
                "when the run ends.");
  c->StringFlag("artifact-server-addr", 0, &a.artifactServerAddr, "",
                "Defines the address where the artifact server listens (default: the machine's outbound address)");
  c->StringFlag("artifact-server-port", 0, &a.artifactServerPort, "34567",
                "Defines the port where the artifact server listens on its address; 0 takes any free port. When "
                "not specified and the default port is taken, a free port is taken and logged.");
  c->StringFlag("default-actions-url", 0, &a.defaultActionsURL, "https://github.com",
                "Defines the default url of action instance.");
  c->BoolFlag("no-skip-checkout", 0, &a.noSkipCheckout, false, "Do not skip actions/checkout");
  c->BoolFlag("debug", 'd', &a.debug, false, "enable debug log");
  c->BoolFlag("dryrun", 'n', &a.dryrun, false, "dryrun mode");
  c->StringFlag("image", 'i', &a.image, "pondweld/runner-images:ubuntu-latest",
                "Docker image to use. Use \"-self-hosted\" to run directly on the host.");
  c->StringFlag("network", 0, &a.network, "", "Specify the network to which the container will connect");
  c->StringFlag("vellicor-instance", 0, &a.githubInstance, "", "Vellicor instance to use.");
  return c;
}

namespace {

// The event of the run, with the line that says how it was chosen.
std::string chooseEvent(const model::WorkflowPlanner& planner, const executeArgs& args) {
  auto log = support::log::Std();
  auto events = planner.GetEvents();
  if (!args.event.empty()) {
    log.Infof("Using chosed event for filtering: %s", args.event);
    return args.event;
  }
  if (events.size() == 1 && !events[0].empty()) {
    log.Infof("Using the only detected workflow event: %s", events[0]);
    return events[0];
  }
  if (args.autodetectEvent && !events.empty() && !events[0].empty()) {
    log.Infof("Using first detected workflow event: %s", events[0]);
    return events[0];
  }
  log.Infof("Using default workflow event: push");
  return "push";
}

// A fresh directory "vellicor-oxa-<random number>" in the temporary
// directory.
support::Result<std::string> makeArtifactTempDir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return support::Fail(Error::New("temporary directory: " + ec.message()));
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = base / ("vellicor-oxa-" + std::to_string(rd()));
    if (fs::create_directory(dir, ec)) return dir.string();
    if (ec) return support::Fail(Error::New("mkdir " + dir.string() + ": " + ec.message()));
  }
  return support::Fail(Error::New("mkdir " + (base / "vellicor-oxa-*").string() + ": file exists"));
}

// Removes the run's temporary artifact directory when the command returns.
struct tempDirGuard {
  std::string path;
  ~tempDirGuard() {
    if (!path.empty()) (void)support::safefs::RemoveAllPath(path);  // a left-over temporary directory harms nothing
  }
};

std::shared_ptr<runner::Config> newExecConfig(const executeArgs& args, const std::string& eventName,
                                              const std::string& runID, std::chrono::nanoseconds maxLifetime) {
  auto c = std::make_shared<runner::Config>();
  c->Workdir = args.Workdir();
  // The github context's event_name (and GITHUB_EVENT_NAME) of the jobs is
  // the event they were planned for.
  c->EventName = eventName;
  c->ForcePull = args.forcePull;
  c->ForceRebuild = args.forceRebuild;
  c->LogOutput = true;
  c->JSONLogger = args.jsonLogger;
  c->InsecureSecrets = args.insecureSecrets;
  c->Privileged = args.privileged;
  c->UsernsMode = args.usernsMode;
  c->ContainerArchitecture = args.containerArchitecture;
  c->ContainerDaemonSocket = args.containerDaemonSocket;
  c->UseGitIgnore = args.useGitIgnore;
  c->GitHubInstance = args.githubInstance;
  c->ContainerCapAdd = args.containerCapAdd;
  c->ContainerCapDrop = args.containerCapDrop;
  c->ContainerOptions = args.containerOptions;
  c->AutoRemove = true;
  c->NoSkipCheckout = args.noSkipCheckout;
  // The run's own id keeps two runs of one workflow at once apart on the
  // engine.
  c->ContainerNamePrefix = "VELLICOR-ACTIONS-TASK-" + eventName + "-" + runID;
  c->RunLabels = container::RunLabels(runID);
  c->ContainerMaxLifetime = maxLifetime;
  c->ContainerNetworkMode = args.network;
  c->DefaultActionInstance = args.defaultActionsURL;
  c->PlatformPicker = [image = args.image](const std::vector<std::string>&) { return image; };
  c->ValidVolumes = {"**"};
  // The user runs a workflow of their own: it may reach what they may.
  c->AllowedHostOptions = {"*"};
  if (!args.debug) c->JobLoggerLevel = support::log::Level::Info;
  return c;
}

std::string tokenOf(const StringMap& secrets) {
  for (const char* name : {"TUVEL_TOKEN", "GITHUB_TOKEN"}) {
    if (auto it = secrets.find(name); it != secrets.end() && !it->second.empty()) return it->second;
  }
  return {};
}

support::Result<std::shared_ptr<model::Plan>> planRun(model::WorkflowPlanner& planner, const executeArgs& args,
                                                      const std::string& eventName) {
  model::PlanResult planned;
  if (!args.job.empty()) {
    support::log::Std().Infof("Planning job: %s", args.job);
    planned = planner.PlanJob(args.job);
  } else {
    support::log::Std().Infof("Planning jobs for event: %s", eventName);
    planned = planner.PlanEvent(eventName);
  }
  if (planned.Err) return support::Fail(planned.Err);
  // An event asked for that no workflow has would run nothing.
  if (args.job.empty() && !args.event.empty() && planned.Plan->Stages.empty()) {
    auto events = planner.GetEvents();
    std::string listed;
    for (const auto& e : events) listed += (listed.empty() ? "" : ", ") + e;
    return support::Fail(Error::New(
        support::gofmt::Sprintf("No workflow is triggered by the event '%s'. The workflows have the events: %s",
                                eventName, listed.empty() ? std::string("none") : listed)));
  }
  return planned.Plan;
}

// Where the artifact server listens and keeps its files: the outbound
// address when none is given; "." is the process's current directory; an
// empty path asks for a temporary directory, removed by `temp`.
Error settleArtifactServer(executeArgs& args, tempDirGuard& temp, support::Writer& out) {
  if (args.artifactServerAddr.empty()) {
    auto ip = common::GetOutboundIP();
    if (!ip) return Error::New("unable to determine outbound IP address");
    args.artifactServerAddr = *ip;
  }
  if (args.artifactServerPath.empty()) {
    auto dir = makeArtifactTempDir();
    if (!dir) {
      (void)out.Write(dir.error().Message() + "\n");  // the run goes on without an artifact directory
    } else {
      args.artifactServerPath = temp.path = *dir;
    }
  } else if (!fs::path(args.artifactServerPath).is_absolute()) {
    std::error_code ec;
    fs::path abs = fs::absolute(args.artifactServerPath, ec);
    if (!ec) args.artifactServerPath = abs.lexically_normal().string();
  }
  return {};
}

// Whether a name at the top of the working directory is one that a copy
// of the workspace takes for the user's own without a word: git tracks
// something at or below it, or (with ignore rules) ignores it, so that no
// copy takes it.
std::function<bool(const std::string&)> copiedAsTheUsers(const std::string& workdir, bool useGitIgnore) {
  std::shared_ptr<const filecollector::GitIndex> index;
  if (auto opened = filecollector::DefaultFs().OpenGitIndex(workdir)) index = *opened;
  auto ignore = std::make_shared<support::glob::IgnoreMatcher>();
  if (useGitIgnore) {
    std::vector<support::glob::IgnorePattern> patterns;
    (void)support::glob::ReadIgnoreFiles(workdir, patterns);  // the patterns read are what the copy uses too
    ignore = std::make_shared<support::glob::IgnoreMatcher>(std::move(patterns));
  }
  return [index, ignore](const std::string& name) {
    if (index && (index->Find(name) || index->HasEntryUnder(name))) return true;
    return ignore->Match(std::vector<std::string>{name}, true);
  };
}

// Says where the run's artifacts are, once it has stored any. Those in a
// temporary directory go with it.
void tellArtifacts(const artifacts::Served& served, const tempDirGuard& temp) {
  std::vector<std::string> runs = served.storedRuns ? served.storedRuns() : std::vector<std::string>();
  if (!temp.path.empty()) return;
  for (const std::string& dir : runs) support::log::Std().Infof("The artifacts of this run are in %s", dir);
}

}  // namespace

Error runExec(const support::Context& ctx, executeArgs& args, support::Writer& out) {
  auto planner = model::NewWorkflowPlanner(args.WorkflowsPath(), args.noWorkflowRecurse);
  if (!planner) return planner.error();
  if (args.runList) return runExecList(ctx, **planner, args, out);
  // Its servers keep serving while the machine has descriptors; the jobs'
  // processes get the limit they would have had.
  support::process::RaiseDescriptorLimit();

  const std::string eventName = chooseEvent(**planner, args);
  auto plan = planRun(**planner, args, eventName);
  if (!plan) return plan.error();

  std::chrono::nanoseconds maxLifetime = std::chrono::hours(3);
  if (auto deadline = ctx.Deadline()) maxLifetime = *deadline - support::Context::Clock::now();

  auto tokens = std::make_shared<support::http::TokenSet>();
  try {
    args.runtimeToken = support::text::HexEncode(support::http::RandomBytes(16));
  } catch (const std::exception& e) {
    return Error::New(std::string("make the run's token: ") + e.what());
  }
  tokens->Add(args.runtimeToken);
  auto cache = execServers::startCacheServer(tokens);
  if (!cache) return cache.error();
  args.cacheHandler = *cache;
  // The server is stopped (its threads joined) when the command returns,
  // also on failure: the process ends right after, and no server thread may
  // run while it does.
  struct stopCacheServer {
    executeArgs& args;
    ~stopCacheServer() { args.cacheHandler.reset(); }
  } stopCache{args};
  support::log::Std().Infof("cache handler listens on: %v", args.cacheHandler->ExternalURL());

  tempDirGuard temp;
  if (Error err = settleArtifactServer(args, temp, out)) return err;

  // The run's lock is taken before the sweep, so that runs starting
  // together never take each other for dead.
  const std::string cacheDir = runner::ActionCacheDirOf(nullptr);
  auto run = execRun::Claim(cacheDir);
  if (!run) return run.error();
  if (!args.dryrun) {
    removeLeftoversOfDeadRuns(ctx, cacheDir);
    runner::RemoveDeadHostJobDirs(cacheDir);
  }

  StringMap env = args.LoadEnvs();
  StringMap vars = args.LoadVars();
  StringMap secrets = args.LoadSecrets(ctx, out);
  // The run's number (github.run_id, and the name of its artifact folder
  // when it stores any) is one of its own among the runs that share its
  // step cache, unless the user chose one.
  if (!env.contains("GITHUB_RUN_ID")) {
    auto number =
        nextRunNumber(ctx, args.cacheHandler->dir(), vellicor::run::StateDir(), args.artifactServerPath, !args.dryrun);
    if (!number) return number.error();
    if (!number->warning.empty()) support::log::Std().Warnf("%s", number->warning);
    env["GITHUB_RUN_ID"] = number->number;
  }

  auto config = newExecConfig(args, eventName, run->ID(), maxLifetime);
  config->Env = std::move(env);
  config->Env["OXA_EXEC"] = "true";
  config->Vars = std::move(vars);
  config->Token = tokenOf(secrets);
  config->Secrets = std::move(secrets);
  config->ArtifactServerPath = args.artifactServerPath;
  config->WorkspaceLeaveOut = artifactStoreLeftOut(config->Workdir, args.artifactServerPath);
  if (!args.dryrun) {
    const std::string note = earlierRunFoldersNote(config->Workdir, args.artifactServerPath,
                                                   copiedAsTheUsers(config->Workdir, args.useGitIgnore));
    if (!note.empty()) support::log::Std().Warnf("%s", note);
  }
  config->ArtifactServerAddr = args.artifactServerAddr;
  config->RuntimeToken = args.runtimeToken;

  // The server listens before the engine is made, so that jobs get the
  // port it is bound to.
  // The run's token reaches the run's own artifacts only.
  const auto givenRunID = config->Env.find("GITHUB_RUN_ID");
  auto served = artifacts::Serve(ctx, args.artifactServerPath, args.artifactServerAddr, args.artifactServerPort,
                                 {.tokens = tokens,
                                  .runID = givenRunID != config->Env.end() ? givenRunID->second : "1",
                                  .freePortWhenTaken = !args.artifactServerPortGiven});
  if (!served) return Error::Wrap(served.error(), "start the artifact server");
  if (served->port != 0) args.artifactServerPort = std::to_string(served->port);
  config->ArtifactServerPort = args.artifactServerPort;
  support::log::Std().Debugf("artifacts server started at %s:%s", args.artifactServerPath, args.artifactServerPort);

  // The process's own lines during the run hide the secrets as the jobs'
  // lines do: they may quote a job's name made of a matrix value, or an
  // error that holds a secret. Both take the run's masks made here.
  config->Masks = runner::NewRunMasks(*config);
  struct secretsHidden {
    std::shared_ptr<support::log::Logger> logger = support::log::StandardLogger();
    std::shared_ptr<support::log::Formatter> plain = logger->GetFormatter();
    explicit secretsHidden(const runner::Config& c) { logger->SetFormatter(runner::NewSecretsFormatter(plain, c)); }
    ~secretsHidden() { logger->SetFormatter(plain); }
  } hidden{*config};

  auto engine = runner::New(config);
  if (!engine) {
    served->stop();
    return engine.error();
  }

  support::Context runCtx = common::WithDryrun(ctx, args.dryrun);
  common::Executor executor = (*engine)->NewPlanExecutor(*plan).Finally(
      common::Executor([stop = served->stop](const support::Context&) -> Error {
        stop();
        return {};
      }));
  Error err = executor(runCtx);
  served->stop();
  tellArtifacts(*served, temp);
  return runner::MaskSecrets(*config, std::move(err));
}

}  // namespace vellicor::cmd
