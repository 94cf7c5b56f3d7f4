// The environment of a job that runs in Docker: the job network, the
// service containers and their three side-by-side operations, the
// clean-up that removes it all again, and the job container's sleep
// argument. The start itself is RunContext::startJobContainer.
//
// Threads: everything here runs on the job's own thread, except the three
// service operations, which run one worker thread per service container,
// each using only its own container object.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/runner/run_context.h"
#include "support/context/context.h"
#include "support/log/log.h"

namespace vellicor::runner {

// The job's network: its name, and whether it is the engine's own (created
// before the services, removed at clean-up).
struct jobNetwork {
  std::string name;
  bool own = false;
};

// The configured network mode unchanged, else the engine's own network
// "<job container name>-<job id>-network".
jobNetwork networkNameForTuvel(const RunContext& rc);

// The job container's "/bin/sleep" argument: the maximum lifetime in whole
// seconds (halves away from zero), at least 1, as every sleep takes it.
std::string sleepArgument(std::chrono::nanoseconds lifetime);

// Pull (with the force flag), start (pull without force, create, start)
// and stop (remove, then close in every case) every service container side
// by side. Each gives the context's error when it ended, else the first
// error of a service.
common::Executor pullServicesImages(std::shared_ptr<RunContext> rc, bool forcePull);
common::Executor startServiceContainers(std::shared_ptr<RunContext> rc, const std::string& networkName);
common::Executor stopServiceContainers(std::shared_ptr<RunContext> rc);

// The clean-up of the job's environment: the job container, the services,
// then the job container's two volumes (the container and its volumes
// stay when containers are reused), and the engine's own network. The
// services go before the volumes, which one of them may hold, and also
// when the job container could not; a failed removal of the job container
// or a volume is returned, failures of the services and the network are
// logged to `logger` only. The run context is held weakly (it keeps this
// executor): once it is gone the clean-up does nothing.
common::Executor newJobCleanUp(std::weak_ptr<RunContext> job, support::log::Entry logger, jobNetwork network);

}  // namespace vellicor::runner
