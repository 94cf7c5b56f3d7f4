// The cancellable context that every operation runs under: cancellation,
// an optional deadline, values under typed keys, and callbacks that let
// blocking work stop when the context ends. Contexts are immutable values;
// copies share the same state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "support/errors/errors.h"

namespace vellicor::support {

extern const ErrorKind Canceled;
extern const ErrorKind DeadlineExceeded;
// The errors of an ended context: "context canceled" and
// "context deadline exceeded". Each is one shared value.
const Error& CanceledError();
const Error& DeadlineExceededError();

// A key for a context value of type T. Keys are compared by identity, so a
// key defined privately in one package cannot be read by another.
template <class T>
class ContextKey {
 public:
  constexpr explicit ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  constexpr std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

// Removes a cancellation callback when it is destroyed or reset. When the
// callback is running on another thread at that moment, waits for it to end,
// so the callback never outlives what it refers to.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, unsigned long id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  unsigned long id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, carries no values.
  Context();
  static Context Background() { return Context(); }

  // Success while the context runs; CanceledError() or
  // DeadlineExceededError() once it has ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the timeout passes; true when ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Runs fn once when the context ends (on the thread that ends it), or at
  // once when it has already ended. Keep the registration while the work
  // that fn interrupts is running.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = findValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  const std::any* findValue(const void* key) const;
  std::shared_ptr<const detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;

// Calls a cancel function when the scope ends, so that a context made for
// one piece of work (and its deadline) goes when the work is done.
class CancelAtEnd {
 public:
  explicit CancelAtEnd(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelAtEnd() {
    if (cancel_) cancel_();
  }
  CancelAtEnd(const CancelAtEnd&) = delete;
  CancelAtEnd& operator=(const CancelAtEnd&) = delete;

 private:
  CancelFunc cancel_;
};

// A child that ends when its cancel function is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (or at the parent's earlier one).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A child that outlives the parent's end by grace: it ends grace after the
// parent ends, or when its cancel function is called, and has no deadline
// while the parent runs. It keeps the parent's values.
std::pair<Context, CancelFunc> WithGrace(const Context& parent, std::chrono::nanoseconds grace);
// A child that keeps the parent's values but never ends and has no deadline.
Context WithoutCancel(const Context& parent);

namespace detail {
Context withValue(const Context& parent, const void* key, std::any value);
}

template <class T, class V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value) {
  return detail::withValue(parent, &key, std::any(T(std::forward<V>(value))));
}

}  // namespace vellicor::support
