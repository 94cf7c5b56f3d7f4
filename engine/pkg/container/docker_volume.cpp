/*
 * Wraps removal of one named Docker volume in an executor that gets the client from the context,
 * lists volumes by name and removes an exact match.
 */
#include "engine/pkg/container/docker_volume.h"

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_client.h"

namespace vellicor::container {

using support::Error;

common::Executor NewDockerVolumeRemoveExecutor(std::string volumeName, bool force) {
  return common::Executor([volumeName = std::move(volumeName), force](const support::Context& ctx) -> Error {
    auto cli = GetDockerClient(ctx);
    if (!cli) return cli.error();
    auto list = (*cli)->VolumeList(ctx, {{"name", {volumeName}}});
    if (!list) return list.error();
    for (const auto& v : *list) {
      // Only a listed volume whose name equals volumeName exactly is removed; others are skipped.
      if (v.Name != volumeName) continue;
      common::Logger(ctx).Debugf("%sdocker volume rm %s", DockerLogPrefix, volumeName);
      // A dry run returns after logging, before any removal.
      if (common::Dryrun(ctx)) return {};
      Error err = (*cli)->VolumeRemove(ctx, volumeName, force);
      (*cli)->Close();
      return err;
    }
    // No exact match means success with nothing removed.
    return {};
  });
}

}  // namespace vellicor::container
