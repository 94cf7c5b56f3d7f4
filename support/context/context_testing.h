// Test access to the deadline timer that ends contexts at their deadlines.
// For tests only; any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellicor::support::testing {

// The deadlines the timer holds now.
std::size_t DeadlineTimerQueueLength();
// How often the timer's thread has woken since the process began.
uint64_t DeadlineTimerWakeups();

}  // namespace vellicor::support::testing
