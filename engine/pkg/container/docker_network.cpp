#include "engine/pkg/container/docker_network.h"

#include <functional>
#include <mutex>
#include <vector>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_client.h"

namespace vellicor::container {

namespace docker = support::docker;
using support::Error;

namespace {

// Runs fn (outside a dry run) with a client and the networks of exactly
// that name: the engine's name filter also matches parts of names.
using NetworkFn = std::function<Error(const support::Context&, docker::Client&, std::vector<docker::NetworkSummary>)>;

common::Executor withNetworks(std::string name, NetworkFn fn) {
  return common::Executor([name = std::move(name), fn = std::move(fn)](const support::Context& ctx) -> Error {
    if (common::Dryrun(ctx)) return {};
    auto cli = GetDockerClient(ctx);
    if (!cli) return cli.error();
    auto list = (*cli)->NetworkList(ctx, {{"name", {name}}});
    if (!list) return list.error();
    std::erase_if(*list, [&](const docker::NetworkSummary& n) { return n.Name != name; });
    Error err = fn(ctx, **cli, std::move(*list));
    (*cli)->Close();
    return err;
  });
}

}  // namespace

// Jobs of this process that start side by side would each find no network
// of their name and each create one (the engine allows several networks of
// one name): the look-up and the creation are one step under this lock.
std::mutex& networkCreateLock() {
  static std::mutex mu;
  return mu;
}

common::Executor NewDockerNetworkCreateExecutor(std::string name, std::map<std::string, std::string> labels) {
  docker::NetworkCreateOptions options;
  options.Driver = "bridge";
  options.Scope = "local";
  options.Labels = std::move(labels);
  // Another process may be creating it at this moment: the engine is asked
  // to refuse a second one, and its refusal means it exists.
  options.CheckDuplicate = true;
  auto create = withNetworks(name, [name, options](const support::Context& ctx, docker::Client& cli,
                                                   std::vector<docker::NetworkSummary> existing) {
    if (!existing.empty()) {
      common::Logger(ctx).Debugf("Network %v exists", name);
      return Error();
    }
    auto created = cli.NetworkCreate(ctx, name, options);
    if (!created && support::Is(created.error(), docker::Conflict)) {
      common::Logger(ctx).Debugf("Network %v exists", name);
      return Error();
    }
    return created ? Error() : created.error();
  });
  return common::Executor([create](const support::Context& ctx) -> Error {
    std::lock_guard lock(networkCreateLock());
    return create(ctx);
  });
}

common::Executor NewDockerNetworkRemoveExecutor(std::string name) {
  return withNetworks(
      name,
      [name](const support::Context& ctx, docker::Client& cli, std::vector<docker::NetworkSummary> existing) -> Error {
        auto logger = common::Logger(ctx);
        for (const auto& n : existing) {
          auto inspect = cli.NetworkInspect(ctx, n.ID);
          if (!inspect) return inspect.error();
          if (!inspect->Containers.empty()) {
            logger.Debugf("Refusing to remove network %v because it still has active endpoints", name);
            continue;
          }
          if (Error err = cli.NetworkRemove(ctx, n.ID)) logger.Debugf("%v", err);
        }
        return {};
      });
}

}  // namespace vellicor::container
