// Helpers of the daemon command: the search for the Docker engine's
// address and the Go form of a duration in its messages.
// Plain functions: any thread may call them (the search reads the
// process environment).
#pragma once

#include <chrono>
#include <string>

#include "support/errors/errors.h"

namespace vellicor::cmd {

// The Docker engine's address: a configured value other than "" and "-"
// as it is, else DOCKER_HOST when set, else the first common socket path
// that exists.
support::Result<std::string> getDockerSocketPath(const std::string& configDockerHost);

// "0s", "1.5s", "1m0s", "2h3m4s", "250ms".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace vellicor::cmd
