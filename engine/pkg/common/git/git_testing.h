// Test access to the time-outs of the git transfers' connections, so that
// tests of a silent server end in seconds. For tests only: set them before
// a transfer starts.
#pragma once

#include <chrono>

namespace vellicor::git {

struct TransferTesting {
  // How long a connect, and a read or write without a byte, may wait (zero
  // or less: the usual time-out).
  static void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds idle);
};

}  // namespace vellicor::git
