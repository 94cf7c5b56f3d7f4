// Pulling images, and reading the engine's JSON progress streams into the
// log.
// The functions and executors may be called from any thread; one progress
// stream is read by one thread.
#pragma once

#include <string>

#include "engine/pkg/common/executor.h"
#include "support/context/context.h"
#include "support/docker/client.h"
#include "support/errors/errors.h"
#include "support/gofmt/gofmt.h"
#include "support/log/log.h"

namespace vellicor::container {

struct NewDockerPullExecutorInput {
  std::string Image{};
  bool ForcePull = false;
  std::string Platform{};
  std::string Username{};
  std::string Password{};
};

// Pulls the image unless it is already there (or ForcePull is set). A pull
// refused as unauthorized with credentials is tried once more without them.
// Errors the engine reports inside the progress stream fail the pull.
common::Executor NewDockerPullExecutor(NewDockerPullExecutorInput input);

// The platform and encoded credentials of a pull: the input's own user
// name and password when both are given, else the Docker client
// configuration's for the image's registry.
support::Result<support::docker::ImagePullOptions> getImagePullOptions(const support::Context& ctx,
                                                                       const NewDockerPullExecutorInput& input);

// The normalised full reference to pull; empty (after an error line) when
// the text is no image reference.
std::string cleanImage(const support::Context& ctx, const std::string& image);

// Logs each JSON line of a progress stream (at error level when isError,
// else debug) and closes the stream. The first error the stream reports is
// returned, as is a failure to read it. Lines longer than 64 KiB are
// skipped. A null stream gives success.
support::Error logDockerResponse(const support::log::Entry& logger, support::docker::ReadCloser* dockerResponse,
                                 bool isError);

// One line at error level when isError, else at debug level.
template <class... A>
void writeLog(const support::log::Entry& logger, bool isError, support::log::Fmt format, const A&... args) {
  logger.Logf(isError ? support::log::Level::Error : support::log::Level::Debug, format, args...);
}

}  // namespace vellicor::container
