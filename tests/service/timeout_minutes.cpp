// Linked into the runner that the end-to-end tests start (the program plus
// the tests' seams): VELLICOR_TEST_MINUTE_MS, read only here, is the length
// in milliseconds of one minute of timeout-minutes, so that tests of jobs
// past their time limits end in seconds. The release program has no such
// seam.
#include <chrono>
#include <cstdlib>

#include "engine/pkg/runner/timeout_testing.h"

namespace {

[[maybe_unused]] const bool shortened = [] {
  if (const char* text = std::getenv("VELLICOR_TEST_MINUTE_MS")) {
    vellicor::runner::TimeoutMinutesTesting::SetMinute(std::chrono::milliseconds(std::strtoll(text, nullptr, 10)));
  }
  return true;
}();

}  // namespace
