// Executors: descriptions of work that run under a context and report an
// error or success, composed with Then, If, Finally and the pipeline,
// parallel and conditional combinators. Building one runs nothing.
// Executors and conditionals are immutable handles: any thread may copy,
// combine and run them, the same one on several threads at once when the
// work it wraps allows that; a parallel executor runs its executors on the
// thread that runs it and on threads of a worker pool, and joins those
// before it returns. A worker pool may be shared by any threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::common {

using support::Context;
using support::Error;

// A predicate on the context.
class Conditional {
 public:
  Conditional() = default;
  template <class F>
  requires std::is_invocable_r_v<bool, F, const Context&> Conditional(F fn)
      : fn_(std::make_shared<const std::function<bool(const Context&)>>(std::move(fn))) {}

  explicit operator bool() const { return fn_ != nullptr; }
  bool operator()(const Context& ctx) const { return (*fn_)(ctx); }
  Conditional Not() const;

 private:
  std::shared_ptr<const std::function<bool(const Context&)>> fn_;
};

class Executor {
 public:
  // The absent executor (pipelines skip it, conditional branches succeed).
  Executor() = default;
  template <class F>
  requires std::is_invocable_r_v<Error, F, const Context&> Executor(F fn)
      : fn_(std::make_shared<const std::function<Error(const Context&)>>(std::move(fn))) {}

  explicit operator bool() const { return fn_ != nullptr; }
  // Runs the work. Exceptions thrown by the work become errors.
  Error operator()(const Context& ctx) const;

  Executor Finally(Executor cleanup) const;
  Executor If(Conditional cond) const;
  Executor IfBool(bool run) const;
  Executor IfNot(Conditional cond) const;
  Executor Then(Executor next) const;

 private:
  std::shared_ptr<const std::function<Error(const Context&)>> fn_;
};

// A problem that must not stop a chain: Then logs it and goes on.
struct Warning {
  std::string Message;
};
Error NewWarning(std::string message);
// The Warning an error carries, or null.
const Warning* AsWarning(const Error& err);

// The kind of the errors of work that could not have a thread or memory.
extern const support::ErrorKind ResourceExhausted;

// The threads that the parallel executors of one run start between them,
// beyond the threads that run those executors. A parallel executor works
// through its list on the thread that runs it and on as many threads of its
// own (its worker count less one) as the pool has free, and takes more as
// threads come free while its list still has work waiting. So no wait needs
// a thread that is not there: an executor waiting for the executors it runs
// (a job that runs the jobs of a called workflow) works through them
// itself, whatever the pool has left.
// When a thread cannot be started, or work under a context that carries the
// pool finds no memory, the pool keeps that failure and calls `onFailure`
// once (the run ends), and the parallel executors on it start nothing more
// of their lists, except under a clean-up context (WithCleanUp): there they
// work through their lists on the threads they already hold, so that what
// the run's jobs started is still removed.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads, std::function<void()> onFailure = {});
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t Threads() const { return threads_; }
  // The first failure, or success.
  Error Failure() const;
  bool Failed() const { return failed_.load(); }
  // Keeps the first failure and calls onFailure for it.
  void Fail(const Error& err);

 private:
  friend class parallelRun;
  friend struct WorkerPoolTesting;
  bool take();
  void give();
  // Starts a thread of the pool; throws std::system_error when the
  // machine has none to give. The one place the pool's threads begin.
  std::thread start(std::function<void()> fn) const;

  const size_t threads_;
  std::atomic<size_t> busy_{0};
  std::atomic<bool> failed_{false};
  // How start begins a thread, where a test replaces it; set before the
  // pool is used, then only read.
  std::function<std::thread(std::function<void()>)> starter_;
  std::function<void()> onFailure_;
  mutable std::mutex mu_;
  Error failure_;  // guarded by mu_
};

// The parallel executors run under the returned context take their threads
// from `pool`.
Context WithWorkerPool(const Context& ctx, std::shared_ptr<WorkerPool> pool);
// The context's pool, or null.
std::shared_ptr<WorkerPool> WorkerPoolOf(const Context& ctx);
// The context of clean-up work (removing what jobs started): a failure of
// the pool does not stop its parallel executors.
Context WithCleanUp(const Context& ctx);

Executor NewPipelineExecutor(std::vector<Executor> executors);
// Runs the executors `parallel` at a time (at least one), on the calling
// thread and threads of the context's worker pool; without a pool, on
// threads of the executor's own. A failure of the pool leaves the rest of
// the list unrun and is the result, unless the context has ended; under a
// clean-up context the list runs to its end all the same.
Executor NewParallelExecutor(int parallel, std::vector<Executor> executors);
Executor NewConditionalExecutor(Conditional cond, Executor whenTrue, Executor whenFalse);
Executor NewErrorExecutor(Error err);

namespace detail {
Executor newLogExecutor(bool debug, std::string text);
}

template <class... A>
Executor NewInfoExecutor(std::string format, const A&... args) {
  std::vector<support::gofmt::Arg> v{support::gofmt::Arg(args)...};
  return Executor([format = std::move(format), v = std::move(v)](const Context& ctx) -> Error {
    return detail::newLogExecutor(false, support::gofmt::VSprintf(format, v))(ctx);
  });
}

template <class... A>
Executor NewDebugExecutor(std::string format, const A&... args) {
  std::vector<support::gofmt::Arg> v{support::gofmt::Arg(args)...};
  return Executor([format = std::move(format), v = std::move(v)](const Context& ctx) -> Error {
    return detail::newLogExecutor(true, support::gofmt::VSprintf(format, v))(ctx);
  });
}

}  // namespace vellicor::common
