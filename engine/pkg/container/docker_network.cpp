#include "engine/pkg/container/docker_network.h"

#include <functional>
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

common::Executor NewDockerNetworkCreateExecutor(std::string name) {
  return withNetworks(name, [name](const support::Context& ctx, docker::Client& cli,
                                   std::vector<docker::NetworkSummary> existing) -> Error {
    if (!existing.empty()) {
      common::Logger(ctx).Debugf("Network %v exists", name);
      return {};
    }
    docker::NetworkCreateOptions options;
    options.Driver = "bridge";
    options.Scope = "local";
    auto created = cli.NetworkCreate(ctx, name, options);
    return created ? Error() : created.error();
  });
}

common::Executor NewDockerNetworkRemoveExecutor(std::string name) {
  return withNetworks(name, [name](const support::Context& ctx, docker::Client& cli,
                                   std::vector<docker::NetworkSummary> existing) -> Error {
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
