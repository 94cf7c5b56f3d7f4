/*
 * Runs the image that a step's `uses` names as a single container on the job's behalf. main clears
 * the step's env map and hands runUsesContainer to runStepExecutor. runUsesContainer strips the
 * prefix and interpolates the `with` values "args" and "entrypoint". It then builds the container
 * through newStepContainer and runs pull, remove, create and start, with
 * runThenRemoveStepContainer cleaning up afterwards. For a job on the runner machine, bindHostJob
 * rewrites binds, mounts and environment paths so the container sees the host directories; pre and
 * post do nothing.
 */
#include "engine/pkg/runner/step_docker.h"

#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_run.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/container/linux_container_environment.h"
#include "support/gofmt/gofmt.h"
#include "support/shellwords/shellwords.h"
#include "support/text/path.h"

#include <algorithm>
#include <optional>

namespace vellicor::runner {

using common::Executor;
using support::gofmt::Sprintf;

// A missing key and an empty value both give the empty string, so callers cannot tell them apart.
std::string stepWithValue(const model::Step& s, const std::string& key) {
  auto it = s.With.find(key);
  return it == s.With.end() ? std::string() : it->second;
}

namespace {

// An unset secret gives empty registry credentials rather than an error.
std::string secret(const Config& cfg, const std::string& name) {
  auto it = cfg.Secrets.find(name);
  return it == cfg.Secrets.end() ? std::string() : it->second;
}

// Whether `path` is `dir` or below it; the text below it (with its "/").
std::optional<std::string> below(const std::string& path, const std::string& dir) {
  // An empty dir never matches, so an unset host path leaves every variable unchanged.
  if (dir.empty() || !path.starts_with(dir)) return std::nullopt;
  // Keeps sibling names from matching: with dir "/w", "/w/x" gives "/x" and "/w" gives "", but
  // "/wx" gives nothing.
  if (path.size() != dir.size() && path[dir.size()] != '/') return std::nullopt;
  return path.substr(dir.size());
}

// A job on the runner machine has no job volumes: its step containers see
// the job's workspace and engine directory (step files, event, scripts)
// bound at the paths a job container has them, and the variables that name
// those directories are pointed there, so that what the container writes
// to GITHUB_OUTPUT, GITHUB_ENV and the like reaches the job.
void bindHostJob(container::HostEnvironment& host, const std::string& jobVolume, container::NewContainerInput& in,
                 StringMap& mounts) {
  // Only used for the paths a Linux job container would have.
  const container::LinuxContainerEnvironmentExtensions inside;
  const std::string workspace = host.Path.empty() ? std::string() : support::text::CleanPath(host.Path);
  const std::string oxa = host.GetOxaPath().empty() ? std::string() : support::text::CleanPath(host.GetOxaPath());
  const std::string containerWorkspace = in.WorkingDir;
  if (!workspace.empty()) {
    // The host workspace takes the job volume's place; any earlier bind onto the container
    // workspace is dropped so that only the host one targets it.
    mounts.erase(jobVolume);
    std::erase_if(in.Binds, [&](const std::string& b) { return b.ends_with(":" + containerWorkspace); });
    in.Binds.push_back(workspace + ":" + containerWorkspace);
    in.ValidVolumes.push_back(workspace);
  }
  if (!oxa.empty()) {
    // The job's "-env" volume is likewise replaced by the host engine directory.
    mounts.erase(jobVolume + "-env");
    in.Binds.push_back(oxa + ":" + inside.GetOxaPath());
    in.ValidVolumes.push_back(oxa);
  }
  // The engine directory is tried first, so a value under both maps to the more specific place.
  // For example, with oxa "/h/oxa", "X=/h/oxa/workflow/f" becomes "X=" plus the container's engine
  // path plus "/workflow/f".
  for (auto& entry : in.Env) {
    size_t eq = entry.find('=');
    std::string value = entry.substr(eq + 1);
    if (auto rest = below(value, oxa)) {
      entry = entry.substr(0, eq + 1) + inside.GetOxaPath() + *rest;
    } else if (auto rest = below(value, workspace)) {
      entry = entry.substr(0, eq + 1) + containerWorkspace + *rest;
    }
  }
}

}  // namespace

// No pre stage: the executor succeeds at once.
Executor stepDocker::pre() {
  return Executor([](const Context&) -> Error { return {}; });
}

// No post stage either.
Executor stepDocker::post() {
  return Executor([](const Context&) -> Error { return {}; });
}

Executor stepDocker::main() {
  // The map that newStepContainer reads starts empty for this run.
  env.clear();
  return runStepExecutor(shared_from_this(), stepStageMain, runUsesContainer());
}

model::GithubContext stepDocker::getGithubContext(const Context& ctx) { return RunContext->getGithubContext(ctx); }

std::string stepDocker::getIfExpression(const Context&, stepStage) { return Step->If.Value(); }

std::shared_ptr<container::ExecutionsEnvironment> stepDocker::newStepContainer(const Context& ctx,
                                                                               const std::string& image,
                                                                               std::vector<std::string> cmd,
                                                                               std::vector<std::string> entrypoint) {
  // engineOptions is false, so the Config's ContainerOptions are not applied to an image step.
  return runner::newStepContainer(ctx, *this, image, std::move(cmd), std::move(entrypoint), false);
}

std::shared_ptr<container::ExecutionsEnvironment> newStepContainer(const Context& ctx, step& s,
                                                                   const std::string& image,
                                                                   std::vector<std::string> cmd,
                                                                   std::vector<std::string> entrypoint,
                                                                   bool engineOptions) {
  runner::RunContext& rc = *s.getRunContext();
  const Config& cfg = *rc.Config;
  auto in = std::make_shared<container::NewContainerInput>();
  in->Image = image;
  // Registry credentials come from the secrets DOCKER_USERNAME and DOCKER_PASSWORD.
  in->Username = secret(cfg, "DOCKER_USERNAME");
  in->Password = secret(cfg, "DOCKER_PASSWORD");
  in->Entrypoint = std::move(entrypoint);
  in->Cmd = std::move(cmd);
  container::HostEnvironment* host = rc.hostEnv.get();
  // The job container's own mapping is used only when there is one and the job is not on the host.
  // Otherwise the Linux mapping is used, which is also the path bindHostJob binds the host
  // workspace to.
  in->WorkingDir = rc.JobContainer && !host
                       ? rc.JobContainer->ToContainerPath(cfg.Workdir)
                       : container::LinuxContainerEnvironmentExtensions{}.ToContainerPath(cfg.Workdir);
  // The step's variables come first and the fixed runner variables are appended after them; each
  // entry has the form "key=value".
  for (const auto& [k, v] : *s.getEnv()) in->Env.push_back(Sprintf("%s=%s", k, v));
  in->Env.push_back(Sprintf("%s=%s", "RUNNER_TOOL_CACHE", "/opt/hostedtoolcache"));
  in->Env.push_back(Sprintf("%s=%s", "RUNNER_OS", "Linux"));
  in->Env.push_back(Sprintf("%s=%s", "RUNNER_ARCH", container::RunnerArch(ctx)));
  in->Env.push_back(Sprintf("%s=%s", "RUNNER_TEMP", "/tmp"));
  // These are the job's binds and mounts; bindHostJob may then replace the job volumes for a host
  // job.
  std::tie(in->Binds, in->Mounts) = rc.GetBindsAndMounts();
  in->ValidVolumes = rc.jobValidVolumes();
  if (host) bindHostJob(*host, rc.jobContainerName(), *in, in->Mounts);
  // The name is fixed per job and step ID, so a leftover from an earlier run has the same name and
  // is what the pipeline's Remove clears.
  in->Name = createSimpleContainerName({rc.jobContainerName(), "STEP-" + s.getStepModel()->ID});
  // Stdout and stderr share one writer, so both streams go to the same place.
  auto writer = rc.outputWriter(ctx);
  in->Stdout = writer;
  in->Stderr = writer;
  // A job on the runner machine has no job container whose network the
  // step could share.
  in->NetworkMode = rc.hostEnv ? "default" : Sprintf("container:%s", rc.jobContainerName());
  in->Privileged = cfg.Privileged;
  in->UsernsMode = cfg.UsernsMode;
  // The engine-wide container options are for job containers and Docker
  // actions; an image step runs without them.
  if (engineOptions) in->Options = cfg.ContainerOptions;
  in->Platform = cfg.ContainerArchitecture;
  in->AutoRemove = cfg.AutoRemove;
  in->Labels = cfg.RunLabels;
  in->OwnVolumes = rc.ownVolumes();
  return std::shared_ptr<container::ExecutionsEnvironment>(container::NewContainer(in));
}

Executor runThenRemoveStepContainer(std::shared_ptr<container::ExecutionsEnvironment> c, Executor work, bool reuse) {
  // The lambda holds its own reference to the container, so it stays alive until clean-up runs.
  Executor removeAndClose([c, reuse](const Context& ctx) -> Error {
    auto [removeCtx, cancel] =
        support::WithTimeout(common::WithCleanUp(support::WithoutCancel(ctx)), kStepContainerRemoveTime);
    support::CancelAtEnd end(cancel);
    // Close runs even when removal fails; the removal error is returned ahead of the close error.
    Error err = reuse ? Error() : c->Remove()(removeCtx);
    Error closed = c->Close()(removeCtx);
    return err ? err : closed;
  });
  // Finally runs the clean-up after work whether or not work failed.
  return work.Finally(removeAndClose);
}

Executor stepDocker::runUsesContainer() {
  return Executor([self = shared_from_this()](const Context& ctx) -> Error {
    runner::RunContext& rc = *self->RunContext;
    const Config& cfg = *rc.Config;
    std::string image = self->Step->Uses;
    // A `uses` without the prefix is taken as the image name as it stands.
    if (image.starts_with(kDockerPrefix)) image.erase(0, kDockerPrefix.size());
    // Expressions of args and entrypoint see the job's environment, not
    // the step's.
    auto ee = rc.NewExpressionEvaluator(ctx);
    if (!ee) return Error::New("no expression evaluator for the step");
    // Interpolation, splitting and entrypoint errors all end the step before any container is
    // made.
    auto args = ee->Interpolate(ctx, stepWithValue(*self->Step, "args"));
    if (!args) return args.error();
    auto cmd = support::shellwords::Split(*args);
    if (!cmd) return cmd.error();
    auto entry = ee->Interpolate(ctx, stepWithValue(*self->Step, "entrypoint"));
    if (!entry) return entry.error();
    std::vector<std::string> entrypoint;
    // The entrypoint is kept as a single element, not split into words; an empty value leaves the
    // list empty.
    if (!entry->empty()) entrypoint.push_back(*entry);
    auto c = self->newStepContainer(ctx, image, std::move(*cmd), std::move(entrypoint));
    bool reuse = cfg.ReuseContainers;
    // The order is: pull (forced when ForcePull is set), remove any leftover only when containers
    // are not reused, create with the configured capabilities, then start attached.
    return runThenRemoveStepContainer(c,
                                      common::NewPipelineExecutor(
                                          {c->Pull(cfg.ForcePull), c->Remove().IfBool(!reuse),
                                           c->Create(cfg.ContainerCapAdd, cfg.ContainerCapDrop), c->Start(true)}),
                                      reuse)(ctx);
  });
}

}  // namespace vellicor::runner
