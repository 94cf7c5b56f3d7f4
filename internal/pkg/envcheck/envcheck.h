// The daemon's test that a Docker engine answers at an address.
// A plain function: any thread may call it.
#pragma once

#include <string>

#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::envcheck {

// Pings the engine configured from the environment (DOCKER_HOST,
// DOCKER_API_VERSION, DOCKER_CERT_PATH, DOCKER_TLS_VERIFY), at `address`
// instead of DOCKER_HOST when that is not empty.
support::Error CheckIfDockerRunning(const support::Context& ctx, const std::string& address);

}  // namespace vellicor::envcheck
