#include "engine/pkg/runner/job_container.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_cli.h"
#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_network.h"
#include "engine/pkg/container/docker_run.h"
#include "engine/pkg/container/host_options.h"
#include "engine/pkg/container/linux_container_environment.h"
#include "engine/pkg/runner/action_cache_dir.h"
#include "support/gofmt/gofmt.h"
#include "support/io/io.h"
#include "support/text/path.h"

namespace vellicor::runner {

using common::Executor;
using support::gofmt::Errorf;
using support::gofmt::Sprintf;

namespace {

// What every container of the job shares, worked out once per start.
struct jobShared {
  std::string containerName;
  std::string workingDir;
  jobNetwork network;
  std::shared_ptr<common::LineWriter> writer;
};

// Interpolates with the run context's evaluator (the text unchanged
// without one).
Result<std::string> interpolate(const Context& ctx, RunContext& rc, const std::string& text) {
  if (!rc.ExprEval) return text;
  return rc.ExprEval->Interpolate(ctx, text);
}

Result<std::vector<std::string>> interpolateAll(const Context& ctx, RunContext& rc,
                                                const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto v = interpolate(ctx, rc, t);
    if (!v) return support::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

void applyConfig(const RunContext& rc, container::NewContainerInput& in) {
  if (!rc.Config) return;
  in.Privileged = rc.Config->Privileged;
  in.UsernsMode = rc.Config->UsernsMode;
  in.Platform = rc.Config->ContainerArchitecture;
  in.AutoRemove = rc.Config->AutoRemove;
  in.Labels = rc.Config->RunLabels;
}

// The service container of one service, without contacting the engine.
Result<std::shared_ptr<container::ExecutionsEnvironment>> newServiceContainer(const Context& ctx, RunContext& rc,
                                                                              const std::string& id,
                                                                              const model::ContainerSpec& spec,
                                                                              const jobShared& job) {
  auto in = std::make_shared<container::NewContainerInput>();
  for (const auto& [k, v] : spec.Env) {
    auto value = interpolate(ctx, rc, v);
    if (!value) return support::Fail(Errorf("failed to interpolate service %s env %s: %w", id, k, value.error()));
    in->Env.push_back(Sprintf("%s=%s", k, *value));
  }
  auto cmd = interpolateAll(ctx, rc, spec.Cmd);
  if (!cmd) return support::Fail(Errorf("failed to interpolate service %s cmd: %w", id, cmd.error()));
  in->Cmd = std::move(*cmd);
  // No credentials key and an empty one read alike: no credentials.
  auto creds = rc.handleServiceCredentials(ctx, spec.Credentials.empty() ? nullptr : &spec.Credentials);
  if (!creds) return support::Fail(Errorf("failed to handle service %s credentials: %w", id, creds.error()));
  std::tie(in->Username, in->Password) = *creds;
  auto volumes = interpolateAll(ctx, rc, spec.Volumes);
  if (!volumes) return support::Fail(Errorf("failed to interpolate service %s volumes: %w", id, volumes.error()));
  const container::HostOptionRules rules = rc.hostOptionRules(ctx, true);
  if (Error e = container::RefuseBinds(*volumes, rules)) return support::Fail(Errorf("service %s: %w", id, e));
  std::tie(in->Binds, in->Mounts) = rc.GetServiceBindsAndMounts(*volumes);
  if (Error e = container::RefuseRunnerVolumes(in->Mounts, rules))
    return support::Fail(Errorf("service %s: %w", id, e));
  auto ports = interpolateAll(ctx, rc, spec.Ports);
  if (!ports) return support::Fail(Errorf("failed to interpolate service %s ports: %w", id, ports.error()));
  if (Error e = container::parsePortSpecs(*ports, in->ExposedPorts, in->PortBindings))
    return support::Fail(Errorf("failed to parse service %s ports: %w", id, e));
  auto image = interpolate(ctx, rc, spec.Image);
  auto options = image ? interpolate(ctx, rc, spec.Options) : image;
  if (!options) return support::Fail(Errorf("failed to interpolate service %s: %w", id, options.error()));
  if (Error e = container::RefuseHostOptions(*options, rules)) return support::Fail(Errorf("service %s: %w", id, e));
  in->Image = std::move(*image);
  in->Options = std::move(*options);
  in->Name = createContainerName({job.containerName, id});
  in->WorkingDir = job.workingDir;
  in->Stdout = job.writer;
  in->Stderr = job.writer;
  in->NetworkMode = job.network.name;
  in->NetworkAliases = {id};
  applyConfig(rc, *in);
  // The job's list: with an empty one every volume of the service would
  // be dropped.
  in->ValidVolumes = rc.jobValidVolumes();
  return std::shared_ptr<container::ExecutionsEnvironment>(container::NewContainer(in));
}

Error makeServices(const Context& ctx, RunContext& rc, const model::Job& job, const jobShared& shared) {
  for (const auto& [id, spec] : job.Services) {
    if (!spec) continue;
    auto c = newServiceContainer(ctx, rc, id, *spec, shared);
    if (!c) return c.error();
    rc.ServiceContainers.push_back(std::move(*c));
  }
  return {};
}

std::shared_ptr<container::NewContainerInput> jobContainerInput(const Context& ctx, RunContext& rc,
                                                                const std::string& image,
                                                                const std::pair<std::string, std::string>& creds,
                                                                const jobShared& shared, std::string options) {
  auto in = std::make_shared<container::NewContainerInput>();
  in->Image = image;
  std::tie(in->Username, in->Password) = creds;
  auto lifetime = rc.Config ? rc.Config->ContainerMaxLifetime : std::chrono::nanoseconds(0);
  in->Entrypoint = {"/bin/sleep", sleepArgument(lifetime)};
  in->WorkingDir = shared.workingDir;
  in->Env = {Sprintf("%s=%s", "RUNNER_TOOL_CACHE", "/opt/hostedtoolcache"),
             Sprintf("%s=%s", "RUNNER_OS", "Linux"),
             Sprintf("%s=%s", "RUNNER_ARCH", container::RunnerArch(ctx)),
             Sprintf("%s=%s", "RUNNER_TEMP", "/tmp"),
             Sprintf("%s=%s", "RUNNER_WORKSPACE", support::text::DirPath(shared.workingDir)),
             Sprintf("%s=%s", "LANG", "C.UTF-8")};
  std::tie(in->Binds, in->Mounts) = rc.GetBindsAndMounts();
  in->Name = shared.containerName;
  in->Stdout = shared.writer;
  in->Stderr = shared.writer;
  in->NetworkMode = shared.network.name;
  in->NetworkAliases = {rc.Name};
  in->Options = std::move(options);
  applyConfig(rc, *in);
  in->ValidVolumes = rc.jobValidVolumes();
  in->LocalWorkflowDir = rc.localWorkflowDir;
  in->OwnVolumes = rc.ownVolumes();
  return in;
}

// The shared directory of a job container: "<action cache>/<random>/workflow".
constexpr std::size_t kWorkflowDirRandomBytes = 8;
constexpr const char* kWorkflowDirLeaf = "workflow";

// Where the engine runs on this machine, the step files and scripts live
// in a directory of the runner's that the containers share, so that they
// are written and read in place instead of through the engine's archive
// calls. A container kept for a later run keeps the copy path: its
// directory would outlive the job.
Error chooseLocalWorkflowDir(const Context& ctx, RunContext& rc) {
  rc.localWorkflowDir.clear();
  if (rc.Config->ReuseContainers || common::Dryrun(ctx) || !container::EngineMayShareFiles(ctx)) return {};
  auto random = support::RandomHex(kWorkflowDirRandomBytes);
  if (!random) return random.error();
  std::error_code ec;
  auto base = std::filesystem::absolute(rc.ActionCacheDir(), ec);
  std::string dir = (base / *random / kWorkflowDirLeaf).lexically_normal().string();
  // A bind names its source before a colon.
  if (!ec && dir.find(':') == std::string::npos) rc.localWorkflowDir = std::move(dir);
  return {};
}

// The Docker work of a job container's start, in order: pull the images,
// remove what an earlier run left, make the network and the services,
// then create, start and fill the job container.
Executor startPipeline(std::shared_ptr<RunContext> rc, const jobNetwork& network) {
  const runner::Config& cfg = *rc->Config;
  auto jc = rc->JobContainer;
  std::vector<container::FileEntry> files{{"workflow/event.json", 0644, rc->EventJSON}};
  return common::NewPipelineExecutor({
      pullServicesImages(rc, cfg.ForcePull),
      jc->Pull(cfg.ForcePull),
      rc->stopContainer(),  // what an earlier run of the same names left
      network.own ? container::NewDockerNetworkCreateExecutor(network.name, cfg.RunLabels) : Executor(),
      startServiceContainers(rc, network.name),
      jc->Create(cfg.ContainerCapAdd, cfg.ContainerCapDrop),
      jc->Start(false),
      jc->Copy(jc->GetOxaPath() + "/", std::move(files)),
  });
}

// A start that failed half-way leaves services, a network or the job
// container on the engine: with automatic removal they go at once.
Error cleanUpFailedStart(const Context& ctx, RunContext& rc, Error startErr) {
  if (!rc.Config || !rc.Config->AutoRemove || !rc.cleanUpJobContainer) return startErr;
  auto [cleanCtx, cancel] =
      support::WithTimeout(common::WithCleanUp(support::WithoutCancel(ctx)), std::chrono::seconds(60));
  if (Error e = rc.cleanUpJobContainer(cleanCtx)) common::Logger(ctx).Errorf("Error while cleaning up: %v", e);
  cancel();
  return startErr;
}

Error startJob(const Context& ctx, const std::shared_ptr<RunContext>& rc) {
  if (!rc->Config) return Error::New("the job has no settings");
  auto logger = common::Logger(ctx);
  auto job = rc->job();
  if (!job) return Errorf("unable to find job %s", rc->Run ? rc->Run->JobID : std::string());
  auto image = rc->platformImage(ctx);
  if (!image) return image.error();
  jobShared shared;
  shared.writer = rc->outputWriter(ctx);
  auto creds = rc->handleCredentials(ctx);
  if (!creds) return Errorf("failed to handle credentials: %s", creds.error().Message());
  logger.Infof("🚀  Start image=%s", *image);
  shared.containerName = rc->jobContainerName();
  rc->GetEnv()["JOB_CONTAINER_NAME"] = shared.containerName;
  shared.workingDir = container::LinuxContainerEnvironmentExtensions{}.ToContainerPath(rc->Config->Workdir);
  shared.network = networkNameForTuvel(*rc);
  auto options = rc->options(ctx);
  if (!options) return options.error();
  if (Error e = chooseLocalWorkflowDir(ctx, *rc)) return e;
  // The job container's input comes before the services so that the job's
  // valid-volume list holds the additions of its binds when they take it.
  auto input = jobContainerInput(ctx, *rc, *image, *creds, shared, std::move(*options));
  if (Error e = makeServices(ctx, *rc, *job, shared)) return e;
  rc->cleanUpJobContainer = newJobCleanUp(rc, logger, shared.network);
  rc->JobContainer = container::NewContainer(input);
  if (!rc->JobContainer) return Error::New("Failed to create job container");
  if (Error e = startPipeline(rc, shared.network)(ctx)) return cleanUpFailedStart(ctx, *rc, e);
  return {};
}

}  // namespace

void RemoveDeadWorkflowDirs(const Context& ctx, const std::string& dir) {
  std::error_code ec;
  auto base = std::filesystem::absolute(dir, ec);
  if (ec) return;
  container::RemoveDeadWorkflowDirs(ctx, base.string(), 2 * kWorkflowDirRandomBytes, kWorkflowDirLeaf);
}

Executor RunContext::startJobContainer() {
  return common::Executor([self = shared_from_this()](const Context& ctx) -> Error { return startJob(ctx, self); });
}

}  // namespace vellicor::runner
