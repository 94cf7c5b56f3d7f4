/*
 * Both overloads check the value against the generated enumeration before asking for its name;
 * otherwise they print the underlying int, keeping the sign of a negative value.
 */
#include "protocol/runner/v1/enums.h"

namespace runner::v1 {

std::string ToString(Result value) {
  if (Result_IsValid(value)) return Result_Name(value);
  return std::to_string(static_cast<int>(value));
}

std::string ToString(RunnerStatus value) {
  if (RunnerStatus_IsValid(value)) return RunnerStatus_Name(value);
  return std::to_string(static_cast<int>(value));
}

}  // namespace runner::v1
