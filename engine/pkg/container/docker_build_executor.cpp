// The image build executor: the build request with the context stream (the
// given one or the packed context directory), the engine's progress logged.
#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_auth.h"
#include "engine/pkg/container/docker_build.h"
#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_pull.h"
#include "support/docker/config.h"

namespace vellicor::container {

using support::Context;
using support::Error;

namespace {

// Translates the executor input into engine build options.
support::docker::ImageBuildOptions buildOptions(const Context& ctx, const NewDockerBuildExecutorInput& input) {
  support::docker::ImageBuildOptions options;
  options.Tags = {input.ImageTag};
  options.Remove = true;
  // Remove is set as well, so intermediate containers are also dropped after a build that
  // succeeds.
  options.ForceRemove = true;  // a failed build leaves no stopped intermediate container behind
  options.Platform = input.Platform;
  options.Dockerfile = input.Dockerfile;
  options.Labels = input.Labels;
  // Registry credentials are attached only when they load and are not empty. A load error builds
  // without them rather than failing the build.
  if (auto auths = LoadDockerAuthConfigs(ctx); auths && !auths->empty()) {
    options.RegistryConfig = support::docker::EncodeAuthConfigs(*auths);
  }
  return options;
}

// Uses the caller's stream if there is one, else packs ContextDir together with the Dockerfile. It
// then sends the build and returns the first error that the engine's progress stream reports.
Error build(const Context& ctx, const NewDockerBuildExecutorInput& input) {
  auto logger = common::Logger(ctx);
  auto cli = GetDockerClient(ctx);
  if (!cli) return cli.error();
  logger.Debugf("Building image from '%v'", input.ContextDir);
  auto options = buildOptions(ctx, input);

  // packed owns a tar made here; buildContext points at whichever stream is sent.
  std::unique_ptr<support::docker::ReadCloser> packed;
  support::Reader* buildContext = input.BuildContext.get();
  if (!buildContext) {
    auto tar = createBuildContext(ctx, input.ContextDir, input.Dockerfile);
    if (!tar) return tar.error();
    packed = std::move(*tar);
    buildContext = packed.get();
  }
  logger.Debugf("Creating image from context dir '%s' with tag '%s' and platform '%s'", input.ContextDir,
                input.ImageTag, input.Platform);
  auto response = (*cli)->ImageBuild(ctx, *buildContext, options);
  // Only the stream packed here is closed. This happens once the request returns, whether or not
  // it succeeded; the caller's stream stays open for its owner.
  if (packed) packed->Close();
  if (!response) return response.error();
  // A successful request alone does not mean the build worked, since step failures come back in
  // this stream.
  return logDockerResponse(logger, response->get(), false);
}

}  // namespace

// The input is moved into the executor once and reused by every run. Each run first logs the
// equivalent docker build command line, adding --platform only when one is set, even in dry-run
// mode, and returns before any engine call when dry-run is on.
common::Executor NewDockerBuildExecutor(NewDockerBuildExecutorInput input) {
  return common::Executor([input = std::move(input)](const Context& ctx) -> Error {
    auto logger = common::Logger(ctx);
    if (!input.Platform.empty()) {
      logger.Infof("%sdocker build -t %s --platform %s %s", DockerLogPrefix, input.ImageTag, input.Platform,
                   input.ContextDir);
    } else {
      logger.Infof("%sdocker build -t %s %s", DockerLogPrefix, input.ImageTag, input.ContextDir);
    }
    if (common::Dryrun(ctx)) return {};
    return build(ctx, input);
  });
}

}  // namespace vellicor::container
