// Names of the runner protocol's enumeration values, with the decimal
// digits of a number that has no name (the generated *_Name functions give
// an empty text for those).
#pragma once

#include <string>

#include "protocol/runner/v1/messages.pb.h"

namespace runner::v1 {

// "RESULT_SUCCESS", ..., or "7".
std::string ToString(Result value);
// "RUNNER_STATUS_IDLE", ..., or "9".
std::string ToString(RunnerStatus value);

}  // namespace runner::v1
