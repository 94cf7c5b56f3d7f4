// Composite actions: their steps run in a child run context that shares the
// job's environment; outputs, new masks, the extra path and the global
// environment flow back to the parent after the main stage. Everything
// here runs on the thread of the job that owns the step.
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/runner/action.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::runner {

// --- composite actions

// The child's environment: the step's variables less INPUT_ ones, the
// action's inputs from `with` or their defaults, GITHUB_ACTION_REPOSITORY
// and GITHUB_ACTION_REF.
Result<StringMap> evaluateCompositeInputAndEnv(const Context& ctx, RunContext& parent,
                                               std::shared_ptr<actionStep> step);
Result<std::shared_ptr<RunContext>> newCompositeRunContext(const Context& ctx, std::shared_ptr<RunContext> parent,
                                                           std::shared_ptr<actionStep> step,
                                                           const std::string& containerActionDir);
// Makes the step's composite child and its executors for the action; a
// child that cannot be made leaves a main executor that fails with the
// reason, and null.
std::shared_ptr<RunContext> makeCompositeRunContext(const Context& ctx, std::shared_ptr<RunContext> parent,
                                                    std::shared_ptr<actionStep> step,
                                                    Result<std::string> containerActionDir,
                                                    std::shared_ptr<RunContext>& child,
                                                    std::shared_ptr<compositeSteps>& steps);
common::Executor newCompositeStepLogExecutor(common::Executor executor, const std::string& stepID);
common::Executor execAsComposite(std::shared_ptr<actionStep> step);

}  // namespace vellicor::runner
