#include "engine/pkg/common/executor.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/pkg/common/context_values.h"
#include "support/log/log.h"

namespace vellicor::common {

Conditional Conditional::Not() const {
  Conditional self = *this;
  return Conditional([self](const Context& ctx) { return !self(ctx); });
}

Error Executor::operator()(const Context& ctx) const {
  if (!fn_) return {};
  try {
    return (*fn_)(ctx);
  } catch (const std::exception& e) {
    return Error::New(std::string("panic: ") + e.what());
  } catch (...) {
    return Error::New("panic: unknown exception");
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
    const size_t total = list->size();
    std::atomic<size_t> next{0};
    std::mutex mu;
    Error first;
    auto work = [&] {
      for (;;) {
        size_t i = next.fetch_add(1);
        if (i >= total) return;
        Error err = (*list)[i](ctx);  // never throws: exceptions become errors
        if (err) {
          std::lock_guard lock(mu);
          if (!first) first = err;
        }
      }
    };
    std::vector<std::thread> threads;
    size_t want = std::min<size_t>(static_cast<size_t>(n), total);
    for (size_t i = 0; i < want; i++) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones we have do the rest
      }
    }
    if (threads.empty() && total > 0) work();
    for (auto& t : threads) t.join();
    if (Error done = ctx.Err()) return done;
    return first;
  });
}

}  // namespace vellicor::common
