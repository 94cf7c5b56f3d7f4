// Test hooks of the worker pool: thread starts that fail as they do when
// the machine has no thread to give, and the pool's threads in use.
#pragma once

#include <functional>
#include <system_error>
#include <thread>

#include "engine/pkg/common/executor.h"

namespace vellicor::common {

struct WorkerPoolTesting {
  // Every later thread start of the pool fails as on a machine out of
  // threads. Call it before the pool is used.
  static void FailThreadStarts(WorkerPool& pool) {
    pool.starter_ = [](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  }
  static size_t Busy(const WorkerPool& pool) { return pool.busy_.load(); }
};

}  // namespace vellicor::common
