// Errors as values. An empty Error is success; a non-empty one carries a
// message, an optional cause and an optional kind, and is cheap to copy.
// Error and Result are [[nodiscard]]: every one is handled or returned, or
// dropped with a (void) cast and a comment saying why.
// An Error is immutable once made: copies may be read from any threads.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace vellicor::support {

// ErrorKind classifies errors independently of their text. Kinds are
// compared by identity: define each one once, as a namespace-scope object.
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string message);
  // A new error of the given kind.
  static Error New(const ErrorKind& kind, std::string message);
  // A new error whose full text is `message`, keeping `cause` for Is/As.
  static Error WithCause(std::string message, Error cause, const ErrorKind* kind = nullptr);
  // "context: cause text", keeping the cause. Wrapping success gives success.
  static Error Wrap(const Error& cause, std::string_view context);
  // An error carrying a typed payload that As<T> finds again.
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause = {}, const ErrorKind* kind = nullptr) {
    Error e = WithCause(std::move(message), std::move(cause), kind);
    std::const_pointer_cast<Impl>(e.impl_)->payload = std::move(payload);
    return e;
  }

  // True when this is an error (not success).
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text; empty for success.
  const std::string& Message() const;
  Error Cause() const;
  const ErrorKind* Kind() const;
  const std::any* Payload() const;

  // Identity: two copies of one error compare equal.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    const ErrorKind* kind = nullptr;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// True when err or any error in its cause chain has the kind.
bool Is(const Error& err, const ErrorKind& kind);
// True when err or any error in its cause chain is the very same error.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the cause chain, or null.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const std::any* p = e.Payload(); p && p->type() == typeid(T)) return std::any_cast<T>(p);
  }
  return nullptr;
}

// The text of an error as Go's %v prints it: the message, or "<nil>".
std::string ErrorText(const Error& err);

// The kind of an error about a file or directory that does not exist.
extern const ErrorKind NotExist;

// How ErrnoText writes the first letter of the system's text.
enum class ErrnoCase {
  Lower,   // as in the other messages: "no such file or directory"
  System,  // as the C library has it: "No such file or directory"
};
// The system's text for an errno value.
std::string ErrnoText(int errnum, ErrnoCase letterCase = ErrnoCase::Lower);
// "<op> <path>: <errno text>", of the kind NotExist when errnum is ENOENT.
// The errno value stays reachable as As<Errno>.
struct Errno {
  int value;
};
Error PathError(std::string_view op, std::string_view path, int errnum);

// A value or the error that stopped it. It is std::expected<T, Error> in
// all but the name, which carries [[nodiscard]] (an alias cannot).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

[[nodiscard]] inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace vellicor::support
