// Test access to the length of the minute that timeout-minutes counts in,
// so that tests of jobs and steps past their limits end in seconds.
// For tests only: set it before jobs run; every thread then only reads it.
#pragma once

#include <chrono>

namespace vellicor::runner {

struct TimeoutMinutesTesting {
  // The length of one minute of timeout-minutes for the whole process
  // (zero or less: a real minute).
  static void SetMinute(std::chrono::nanoseconds minute);
};

}  // namespace vellicor::runner
