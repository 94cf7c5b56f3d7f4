// Expanding a job's matrix into the combinations it runs with.
// Plain functions: any thread may call them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/pkg/model/workflow.h"
#include "support/errors/errors.h"
#include "support/value/value.h"

namespace vellicor::model {

using Combination = std::map<std::string, support::Value>;
using MatrixDimensions = std::map<std::string, std::vector<support::Value>>;

// A matrix that would expand to more combinations than this is refused.
inline constexpr size_t kMaxMatrixCombinations = 4096;

// The job's combinations: the product of its dimensions without the
// excluded ones, with includes merged in or appended. One empty
// combination for a job without strategy or matrix. Also settles the
// strategy's FailFast and MaxParallel.
support::Result<std::vector<Combination>> GetMatrixes(Job& job);
// The same combinations, worked out without a log line and leaving the job
// as it is: a look ahead at a job before its turn comes.
support::Result<std::vector<Combination>> LookAheadMatrixes(const Job& job);

// True when every key of `a` that `b` also has holds an equal value.
bool commonKeysMatch(const Combination& a, const Combination& b);
// The same, counting only the keys of `a` that are dimensions of `m`.
bool commonKeysMatch2(const Combination& a, const Combination& b, const MatrixDimensions& m);

}  // namespace vellicor::model
