/*
 * Answers whether the Docker engine holds an image, optionally for one platform, and removes one.
 * Both functions inspect first through inspectImage, which turns the engine's not-found error into
 * an empty optional, so absence gives false while any other failure is returned.
 */
#include "engine/pkg/container/docker_images.h"

#include <optional>

#include "engine/pkg/container/docker_client.h"

namespace vellicor::container {

namespace docker = support::docker;
using support::Fail;

namespace {

// The image's inspection with a client of its own; none when it is not
// there.
support::Result<std::optional<docker::ImageInspect>> inspectImage(const support::Context& ctx,
                                                                  const std::string& imageName) {
  auto cli = GetDockerClient(ctx);
  if (!cli) return Fail(cli.error());
  auto inspect = (*cli)->ImageInspectWithRaw(ctx, imageName);
  if (!inspect) {
    if (docker::IsErrNotFound(inspect.error())) return std::nullopt;
    return Fail(inspect.error());
  }
  return std::optional(std::move(*inspect));
}

}  // namespace

support::Result<bool> ImageExistsLocally(const support::Context& ctx, const std::string& imageName,
                                         const std::string& platform) {
  auto inspect = inspectImage(ctx, imageName);
  if (!inspect) return Fail(inspect.error());
  if (!*inspect) return false;
  if (platform.empty() || platform == "any") return true;
  // The platform is compared as plain "os/architecture" text: "linux/amd64" can match, but a
  // platform with a variant part such as "linux/arm64/v8" never does, since no variant is
  // appended.
  return (*inspect)->Os + "/" + (*inspect)->Architecture == platform;
}

support::Result<bool> RemoveImage(const support::Context& ctx, const std::string& imageName, bool force,
                                  bool pruneChildren) {
  auto inspect = inspectImage(ctx, imageName);
  if (!inspect) return Fail(inspect.error());
  if (!*inspect) return false;
  auto cli = GetDockerClient(ctx);
  if (!cli) return Fail(cli.error());
  // Removal uses the ID from the inspection, not the name given.
  auto removed = (*cli)->ImageRemove(ctx, (*inspect)->ID, force, pruneChildren);
  if (!removed) return Fail(removed.error());
  return true;
}

}  // namespace vellicor::container
