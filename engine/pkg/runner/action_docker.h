// Docker actions: an action whose runs.using is "docker" runs as one step
// container, of a prebuilt image ("docker://image") or of an image built
// from the action's Dockerfile and kept on the engine. Threads: the
// executors belong to the step's job and run on the job's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/model/action.h"
#include "engine/pkg/runner/step.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::runner {

// Runs the whole docker action of `step`: the image chosen (pulled or
// built from basedir, the action's directory: inside the job environment
// for a local action, on the runner machine for a remote one), the step
// container created, started attached and removed.
common::Executor execAsDocker(std::shared_ptr<actionStep> step, const std::string& actionName,
                              const std::string& basedir, bool localAction);

// The action's inputs (defaults, then the step's `with`) and runs.env go
// into the step environment, and each element of cmd is interpolated in
// place; the step environment's values are interpolated last.
support::Error evalDockerArgs(const support::Context& ctx, const std::shared_ptr<actionStep>& step,
                              const model::Action& action, std::vector<std::string>* cmd);

// The tag of the image built for the named action: "oxa-" and the name
// with every character outside [A-Za-z0-9] turned into "-" (leading ones
// dropped), lower-cased, with "-dockeraction:latest".
std::string dockerActionImageName(const std::string& actionName);

// The label a built local action image carries: the digest of its build
// context.
inline constexpr const char* kBuildContextDigestLabel = "io.vellicor.build-context-digest";

}  // namespace vellicor::runner
