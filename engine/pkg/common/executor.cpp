#include "engine/pkg/common/executor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/pkg/common/context_values.h"
#include "support/log/log.h"

namespace vellicor::common {

Conditional Conditional::Not() const {
  Conditional self = *this;
  return Conditional([self](const Context& ctx) { return !self(ctx); });
}

const support::ErrorKind ResourceExhausted("resource exhausted");

namespace {

const support::ContextKey<std::shared_ptr<WorkerPool>> workerPoolKey("common.workerPool");
const support::ContextKey<bool> cleanUpKey("common.cleanUp");

bool isCleanUp(const Context& ctx) {
  const bool* v = ctx.Value(cleanUpKey);
  return v && *v;
}

// Made before memory runs short, so that reporting the shortage needs none.
const Error outOfMemory = Error::New(ResourceExhausted, "the runner ran out of memory");

Error threadError(const std::system_error& e) {
  return Error::New(ResourceExhausted, std::string("unable to start a thread for the run: ") + e.code().message());
}

bool isThreadShortage(const std::system_error& e) { return e.code() == std::errc::resource_unavailable_try_again; }

// A shortage ends the run that the context belongs to.
Error shortage(const Context& ctx, Error err) {
  if (auto pool = WorkerPoolOf(ctx)) pool->Fail(err);
  return err;
}

}  // namespace

WorkerPool::WorkerPool(size_t threads, std::function<void()> onFailure)
    : threads_(threads), onFailure_(std::move(onFailure)) {}

Error WorkerPool::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void WorkerPool::Fail(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return;
    failure_ = err;
    failed_.store(true);
  }
  try {
    if (onFailure_) onFailure_();
  } catch (...) {
    // The run's end was asked for; the failure is kept all the same.
  }
}

bool WorkerPool::take() {
  for (size_t n = busy_.load(); n < threads_;) {
    if (busy_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void WorkerPool::give() { busy_.fetch_sub(1); }

std::thread WorkerPool::start(std::function<void()> fn) const {
  if (starter_) return starter_(std::move(fn));
  return std::thread(std::move(fn));
}

Context WithCleanUp(const Context& ctx) { return support::WithValue(ctx, cleanUpKey, true); }

Context WithWorkerPool(const Context& ctx, std::shared_ptr<WorkerPool> pool) {
  return support::WithValue(ctx, workerPoolKey, std::move(pool));
}

std::shared_ptr<WorkerPool> WorkerPoolOf(const Context& ctx) {
  const auto* pool = ctx.Value(workerPoolKey);
  return pool ? *pool : nullptr;
}

Error Executor::operator()(const Context& ctx) const {
  if (!fn_) return {};
  try {
    try {
      return (*fn_)(ctx);
    } catch (const std::bad_alloc&) {
      return shortage(ctx, outOfMemory);
    } catch (const std::system_error& e) {
      if (isThreadShortage(e)) return shortage(ctx, threadError(e));
      return Error::New(std::string("panic: ") + e.what());
    } catch (const std::exception& e) {
      return Error::New(std::string("panic: ") + e.what());
    } catch (...) {
      return Error::New("panic: unknown exception");
    }
  } catch (...) {
    // Even the error's text could not be had.
    return shortage(ctx, outOfMemory);
  }
}

Error NewWarning(std::string message) {
  std::string text = message;
  return Error::WithPayload(std::move(text), Warning{std::move(message)});
}

const Warning* AsWarning(const Error& err) { return err ? std::any_cast<Warning>(err.Payload()) : nullptr; }

Executor Executor::Then(Executor next) const {
  Executor self = *this;
  return Executor([self, next](const Context& ctx) -> Error {
    if (Error err = self(ctx)) {
      if (const Warning* w = AsWarning(err)) {
        Logger(ctx).Warnf("%s", w->Message);
      } else {
        return err;
      }
    }
    if (Error done = ctx.Err()) return done;
    return next(ctx);
  });
}

Executor Executor::If(Conditional cond) const {
  Executor self = *this;
  return Executor([self, cond](const Context& ctx) -> Error { return cond(ctx) ? self(ctx) : Error(); });
}

Executor Executor::IfNot(Conditional cond) const {
  Executor self = *this;
  return Executor([self, cond](const Context& ctx) -> Error { return cond(ctx) ? Error() : self(ctx); });
}

Executor Executor::IfBool(bool run) const {
  return If(Conditional([run](const Context&) { return run; }));
}

Executor Executor::Finally(Executor cleanup) const {
  Executor self = *this;
  return Executor([self, cleanup](const Context& ctx) -> Error {
    Error result = self(ctx);
    if (Error err = cleanup(ctx)) {
      // Neither error is kept as the cause: the text carries both.
      return Error::New(support::gofmt::Sprintf("Error occurred running finally: %v (original error: %v)",
                                                err.Message(), support::ErrorText(result)));
    }
    return result;
  });
}

// The executors run in turn as Then would chain them: a warning is logged
// and the next one runs, any other error or an ended context stops the
// pipeline, and the last executor's error is the pipeline's. They are kept
// in a list rather than nested, so that a long pipeline (one stage per
// link of a long chain of needs) costs no stack.
Executor NewPipelineExecutor(std::vector<Executor> executors) {
  std::erase_if(executors, [](const Executor& e) { return !e; });
  if (executors.empty()) return Executor([](const Context&) -> Error { return {}; });
  if (executors.size() == 1) return std::move(executors.front());
  auto list = std::make_shared<const std::vector<Executor>>(std::move(executors));
  return Executor([list](const Context& ctx) -> Error {
    for (std::size_t i = 0;; ++i) {
      Error err = (*list)[i](ctx);
      if (i + 1 == list->size()) return err;
      if (err) {
        const Warning* w = AsWarning(err);
        if (!w) return err;
        Logger(ctx).Warnf("%s", w->Message);
      }
      if (Error done = ctx.Err()) return done;
    }
  });
}

Executor NewConditionalExecutor(Conditional cond, Executor whenTrue, Executor whenFalse) {
  return Executor([cond, whenTrue, whenFalse](const Context& ctx) -> Error {
    const Executor& chosen = cond(ctx) ? whenTrue : whenFalse;
    return chosen ? chosen(ctx) : Error();
  });
}

Executor NewErrorExecutor(Error err) {
  return Executor([err](const Context&) -> Error { return err; });
}

Executor detail::newLogExecutor(bool debug, std::string text) {
  return Executor([debug, text = std::move(text)](const Context& ctx) -> Error {
    Logger(ctx).Log(debug ? support::log::Level::Debug : support::log::Level::Info, text);
    return {};
  });
}

// One run of a parallel executor: the list is worked through by the thread
// that runs it and by helper threads taken from the pool, each of which
// takes the next executor of the list until none is left. Before taking
// one, a worker starts another helper while the worker count, the list and
// the pool allow, so that threads coming free are put to work.
class parallelRun {
 public:
  parallelRun(const Context& ctx, const std::vector<Executor>& list, size_t workers, WorkerPool& pool)
      : ctx_(ctx), list_(list), workers_(workers), pool_(pool), cleanUp_(isCleanUp(ctx)) {}

  Error run() {
    // A helper runs until the list is done, so no more of them are ever
    // started than can hold a thread of the pool at once.
    threads_.reserve(std::min({workers_ - 1, list_.size(), pool_.Threads()}));
    work();
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mu_);
      helpersDone_.wait(lock, [&] { return helpers_ == 0; });
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
    if (Error done = ctx_.Err()) return done;
    if (unrun_) return pool_.Failure();
    return first_;
  }

 private:
  void work() {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu_);
        grow();
        if (next_ >= list_.size()) return;
        // Clean-up goes on after a failure, on the threads it holds.
        if (pool_.Failed() && !cleanUp_) {
          unrun_ = true;
          return;
        }
        i = next_++;
      }
      Error err = list_[i](ctx_);  // exceptions become errors there
      if (err) {
        std::lock_guard lock(mu_);
        if (!first_) first_ = err;
      }
    }
  }

  // Called with mu_ held.
  void grow() {
    while (!pool_.Failed() && helpers_ + 1 < workers_ && next_ + 1 < list_.size() && pool_.take()) {
      try {
        threads_.emplace_back(pool_.start([this] { helper(); }));
        ++helpers_;
      } catch (const std::system_error& e) {
        pool_.give();
        pool_.Fail(isThreadShortage(e) ? threadError(e) : Error::New(std::string("panic: ") + e.what()));
        return;
      } catch (...) {
        pool_.give();
        pool_.Fail(outOfMemory);
        return;
      }
    }
  }

  void helper() {
    work();
    pool_.give();
    std::lock_guard lock(mu_);
    if (--helpers_ == 0) helpersDone_.notify_all();
  }

  const Context& ctx_;
  const std::vector<Executor>& list_;
  const size_t workers_;
  WorkerPool& pool_;
  const bool cleanUp_;
  std::mutex mu_;
  std::condition_variable helpersDone_;
  size_t next_ = 0;                   // guarded by mu_
  size_t helpers_ = 0;                // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
  bool unrun_ = false;                // guarded by mu_
  Error first_;                       // guarded by mu_
};

Executor NewParallelExecutor(int parallel, std::vector<Executor> executors) {
  // The worker count raised to one is kept, so only the first run logs it.
  auto workers = std::make_shared<std::atomic<int>>(parallel);
  auto list = std::make_shared<const std::vector<Executor>>(std::move(executors));
  return Executor([workers, list](const Context& ctx) -> Error {
    int n = workers->load();
    if (n <= 0) {
      support::log::Std().Debugf("Parallel tasks (%d) below minimum, setting to 1", n);
      workers->store(1);
      n = 1;
    }
    std::shared_ptr<WorkerPool> pool = WorkerPoolOf(ctx);
    // Without a run's pool the executor has threads of its own.
    if (!pool) pool = std::make_shared<WorkerPool>(static_cast<size_t>(n) - 1);
    return parallelRun(ctx, *list, static_cast<size_t>(n), *pool).run();
  });
}

}  // namespace vellicor::common
