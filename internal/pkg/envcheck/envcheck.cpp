/*
 * Builds a Docker client from the environment, optionally aimed at another host, and pings it; a
 * failed ping gets a hint about the daemon.
 */
#include "internal/pkg/envcheck/envcheck.h"

#include "support/docker/client.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::envcheck {

support::Error CheckIfDockerRunning(const support::Context& ctx, const std::string& address) {
  auto options = support::docker::OptionsFromEnv();
  if (!address.empty()) options.Host = address;
  auto cli = support::docker::Client::New(options);
  // A client that cannot be built is returned as it is, without the hint.
  if (!cli) return cli.error();
  auto pong = (*cli)->Ping(ctx);
  if (!pong) return support::gofmt::Errorf("cannot ping the docker daemon, is it running? %w", pong.error());
  return support::Error();
}

}  // namespace vellicor::envcheck
