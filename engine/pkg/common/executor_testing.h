// Test hooks of the worker pool: thread starts that fail as they do when
// the machine has no thread to give, and the pool's threads in use.
#pragma once

#include "engine/pkg/common/executor.h"

namespace vellicor::common {

struct WorkerPoolTesting {
  static void FailThreadStarts(WorkerPool& pool) { pool.failStarts_.store(true); }
  static size_t Busy(const WorkerPool& pool) { return pool.busy_.load(); }
};

}  // namespace vellicor::common
