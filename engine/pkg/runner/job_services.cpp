#include <cmath>
#include <functional>
#include <vector>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_network.h"
#include "engine/pkg/container/docker_volume.h"
#include "engine/pkg/runner/job_container.h"
#include "support/docker/client.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::runner {

using common::Executor;
using container::ExecutionsEnvironment;

jobNetwork networkNameForTuvel(const RunContext& rc) {
  if (rc.Config && !rc.Config->ContainerNetworkMode.empty()) return {rc.Config->ContainerNetworkMode, false};
  return {support::gofmt::Sprintf("%s-%s-network", rc.jobContainerName(), rc.Run ? rc.Run->JobID : std::string()),
          true};
}

std::string sleepArgument(std::chrono::nanoseconds lifetime) {
  // busybox and several shells take no exponent form ("1e+06"), and a
  // sleep of 0 would end the job container at once.
  double seconds = std::round(std::chrono::duration<double>(lifetime).count());
  if (!(seconds >= 1)) return "1";
  if (seconds > 9.0e18) seconds = 9.0e18;
  return std::to_string(static_cast<int64_t>(seconds));
}

namespace {

using ServiceWork = std::function<Executor(const std::shared_ptr<ExecutionsEnvironment>&)>;

// Runs the work of every service container side by side, one worker each.
Executor forEachService(std::shared_ptr<RunContext> rc, ServiceWork work) {
  return Executor([rc = std::move(rc), work = std::move(work)](const Context& ctx) -> Error {
    std::vector<Executor> jobs;
    jobs.reserve(rc->ServiceContainers.size());
    for (const auto& c : rc->ServiceContainers) jobs.push_back(work(c));
    Error err = common::NewParallelExecutor(static_cast<int>(jobs.size()), std::move(jobs))(ctx);
    if (Error ended = ctx.Err()) return ended;
    return err;
  });
}

std::vector<std::string> capAdd(const RunContext& rc) {
  return rc.Config ? rc.Config->ContainerCapAdd : std::vector<std::string>{};
}
std::vector<std::string> capDrop(const RunContext& rc) {
  return rc.Config ? rc.Config->ContainerCapDrop : std::vector<std::string>{};
}

}  // namespace

Executor pullServicesImages(std::shared_ptr<RunContext> rc, bool forcePull) {
  return forEachService(std::move(rc),
                        [forcePull](const std::shared_ptr<ExecutionsEnvironment>& c) { return c->Pull(forcePull); });
}

Executor startServiceContainers(std::shared_ptr<RunContext> rc, const std::string& /*networkName*/) {
  // The services were given their network when they were made.
  auto add = capAdd(*rc);
  auto drop = capDrop(*rc);
  return forEachService(std::move(rc), [add, drop](const std::shared_ptr<ExecutionsEnvironment>& c) {
    // The image was pulled before: found locally now.
    return common::NewPipelineExecutor({c->Pull(false), c->Create(add, drop), c->Start(false)});
  });
}

Executor stopServiceContainers(std::shared_ptr<RunContext> rc) {
  return forEachService(
      std::move(rc), [](const std::shared_ptr<ExecutionsEnvironment>& c) { return c->Remove().Finally(c->Close()); });
}

namespace {

// How long the clean-up waits for a removal of the job container that is
// under way (a step removed its own container) to end: until then the
// container holds the job's volumes and network.
constexpr std::chrono::seconds kRemovalWait{20};
constexpr std::chrono::milliseconds kRemovalPoll{200};

void waitUntilGone(const Context& ctx, const std::string& name) {
  auto cli = container::GetDockerClient(ctx);
  if (!cli) return;
  for (auto until = std::chrono::steady_clock::now() + kRemovalWait; std::chrono::steady_clock::now() < until;) {
    auto listed = (*cli)->ContainerList(ctx, {{"name", {"^/" + name + "$"}}}, true);
    if (!listed || listed->empty() || ctx.WaitFor(kRemovalPoll)) break;
  }
  (*cli)->Close();
}

}  // namespace

Executor newJobCleanUp(std::weak_ptr<RunContext> job, support::log::Entry logger, jobNetwork network) {
  // The run context keeps this executor: holding it weakly lets both go
  // when the job's run is done with them.
  return Executor(
      [job = std::move(job), logger = std::move(logger), network = std::move(network)](const Context& ctx) -> Error {
        auto rc = job.lock();
        if (!rc || !rc->JobContainer) return {};
        const bool keep = rc->Config && rc->Config->ReuseContainers;
        Error err = keep ? Error() : rc->JobContainer->Remove()(ctx);
        // The services go before the job's volumes, which one of them may hold,
        // and even when a volume could not go.
        if (!rc->ServiceContainers.empty()) {
          logger.Infof("Cleaning up services for job %s", rc->JobName);
          if (Error e = stopServiceContainers(rc)(ctx)) logger.Errorf("Error while cleaning services: %v", e);
        }
        // The volumes go even when the container could not: what can be
        // removed is, and every fault is said in the one error.
        if (!keep) {
          std::string name = rc->jobContainerName();
          if (!common::Dryrun(ctx)) waitUntilGone(ctx, name);
          for (const std::string& volume : {name, name + "-env"}) {
            Error e = container::NewDockerVolumeRemoveExecutor(volume, false)(ctx);
            if (e && !err) {
              err = e;
            } else if (e && e.Message() != err.Message()) {
              err = Error::WithCause(err.Message() + "; " + e.Message(), err);
            }
          }
        }
        if (network.own) {
          logger.Infof("Cleaning up network for job %s, and network name is: %s", rc->JobName, network.name);
          if (Error e = container::NewDockerNetworkRemoveExecutor(network.name)(ctx))
            logger.Errorf("Error while cleaning network: %v", e);
        }
        return err;
      });
}

}  // namespace vellicor::runner
