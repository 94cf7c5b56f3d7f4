/*
 * Implements the Error value. Each constructor builds one immutable Impl holding message, kind,
 * payload and a shared pointer to its cause. Wrapping therefore forms a singly linked chain that
 * Is and As walk from the outermost error inward. An empty Error has no Impl, so its accessors
 * give empty text, no cause and no kind. PathError puts these pieces together into the errno-based
 * file error.
 */
#include "support/errors/errors.h"

#include <cerrno>
#include <cstring>

namespace vellicor::support {

namespace {
// A function-local static lets Message return a reference for an empty error without handing back
// a dangling temporary.
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) { return WithCause(std::move(message), {}); }

Error Error::New(const ErrorKind& kind, std::string message) { return WithCause(std::move(message), {}, &kind); }

Error Error::WithCause(std::string message, Error cause, const ErrorKind* kind) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = std::move(cause.impl_);
  impl->kind = kind;
  return Error(std::move(impl));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  // Wrapping success yields success, so callers may wrap a result without checking it first.
  if (!cause) return {};
  std::string msg(context);
  msg += ": ";
  msg += cause.Message();
  return WithCause(std::move(msg), cause);
}

const std::string& Error::Message() const { return impl_ ? impl_->message : emptyText(); }

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

const ErrorKind* Error::Kind() const { return impl_ ? impl_->kind : nullptr; }

const std::any* Error::Payload() const {
  if (!impl_ || !impl_->payload.has_value()) return nullptr;
  return &impl_->payload;
}

bool Is(const Error& err, const ErrorKind& kind) {
  // Kinds compare by address, which is ErrorKind's identity rule. The loop ends when Cause yields
  // an empty error.
  for (Error e = err; e; e = e.Cause())
    if (e.Kind() == &kind) return true;
  return false;
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err, because the chain walk never visits a success
  // value.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause())
    if (e.SameAs(target)) return true;
  return false;
}

std::string ErrorText(const Error& err) { return err ? err.Message() : std::string("<nil>"); }

const ErrorKind NotExist("file does not exist");

std::string ErrnoText(int errnum, ErrnoCase letterCase) {
  std::string text = std::strerror(errnum);
  // Only an ASCII capital at the front is lowered; adding 32 turns "No such file or directory"
  // into "no such file or directory".
  if (letterCase == ErrnoCase::Lower && !text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(errnum);
  // The errno number is attached as a payload so that As<Errno> still finds it after any number of
  // Wraps.
  return Error::WithPayload(std::move(msg), Errno{errnum}, {}, errnum == ENOENT ? &NotExist : nullptr);
}

}  // namespace vellicor::support
