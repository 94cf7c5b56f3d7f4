// The main stage of an action whose runs.using is "docker": the image built
// from the action's Dockerfile or pulled, run as a step container. Runs on
// the job's own thread.
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/runner/step.h"

namespace vellicor::runner {

common::Executor execAsDocker(std::shared_ptr<actionStep> step, const std::string& actionName,
                              const std::string& basedir, bool localAction);

}  // namespace vellicor::runner
