// Opening Docker Engine API clients, and the two engine-wide queries.
// The functions may be called from any thread; a client they give is used as
// support/docker says.
#pragma once

#include <memory>
#include <string>

#include "support/context/context.h"
#include "support/docker/client.h"
#include "support/errors/errors.h"

namespace vellicor::container {

// In front of every log line that reads like a Docker command.
inline constexpr const char* DockerLogPrefix = "  \xF0\x9F\x90\xB3  ";

// A new client for DOCKER_HOST (ssh:// addresses through
// `ssh ... docker system dial-stdio`), DOCKER_API_VERSION, DOCKER_CERT_PATH
// and DOCKER_TLS_VERIFY, with its API version negotiated.
support::Result<std::shared_ptr<support::docker::Client>> GetDockerClient(const support::Context& ctx);

// The engine's system information, through a client of its own.
support::Result<support::docker::SystemInfo> GetHostInfo(const support::Context& ctx);

// The engine's architecture in runner terms ("X64", "X86", "ARM64", other
// values unchanged); empty when the engine cannot be asked. The engine is
// asked once per process and address.
std::string RunnerArch(const support::Context& ctx);

// Whether the engine seems to run on this machine and see its files under
// their own names: it serves a unix socket from a process of this machine
// with this process's root directory and host name, in this process's PID
// namespace (so that it names this process's descriptors by this process's
// id). Where it does not, the runner cannot see the engine's files and
// judges no bind by them. A directory bound into
// a container on this guess must still be seen to work.
bool EngineMayShareFiles(const support::Context& ctx);
// The mapping RunnerArch applies.
std::string RunnerArchOf(const std::string& engineArch);

}  // namespace vellicor::container
