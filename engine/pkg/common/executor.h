// Executors: descriptions of work that run under a context and report an
// error or success, composed with Then, If, Finally and the pipeline,
// parallel and conditional combinators. Building one runs nothing.
// Executors and conditionals are immutable handles: any thread may copy,
// combine and run them, the same one on several threads at once when the
// work it wraps allows that; a parallel executor runs its executors on
// threads of its own and joins them before it returns.
#pragma once

#include <functional>
#include <memory>
#include <string>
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

Executor NewPipelineExecutor(std::vector<Executor> executors);
// Runs the executors on `parallel` worker threads (at least one).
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
