// Running a plan (runnerImpl::NewPlanExecutor, declared with the engine in
// runner.h): the stages one after another, the runs of a stage side by
// side, and every selected matrix combination of a run as a job of its own,
// all on the threads of the run (run_limits.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/pkg/model/matrix.h"
#include "support/errors/errors.h"

namespace vellicor::runner {

// The kind of the error of a plan whose stages all ran but one of whose
// jobs failed ("Job '<name>' failed").
extern const support::ErrorKind JobFailed;

// Keeps the combinations whose values (in their %v text) are allowed by the
// filter for every key the filter names.
std::vector<model::Combination> selectMatrixes(
    const std::vector<model::Combination>& originalMatrixes,
    const std::map<std::string, std::map<std::string, bool>>& targetMatrixValues);

}  // namespace vellicor::runner
