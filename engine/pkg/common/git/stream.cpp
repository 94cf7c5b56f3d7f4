// The socket under every network transfer of libgit2 (plain, and under its
// TLS): connect, read and write wait on the descriptor and on the end of
// the transfer's context, so that a server that accepts and never answers,
// or stalls half-way, holds a clone no longer than the job that asked for
// it; and, whatever the context, no longer than the time-outs below.
#include <git2/sys/stream.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "engine/pkg/common/git/git_testing.h"
#include "engine/pkg/common/git/libgit2.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::git {

namespace {

using clock = std::chrono::steady_clock;
using support::Context;
using support::gofmt::Sprintf;

// A connection that is not made within kConnectTimeout, or a read or write
// that waits kIdleTimeout without a byte, ends the transfer. Servers send
// keep-alive packets every few seconds while they prepare a pack, so a
// silent one is gone.
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kIdleTimeout{120};

std::atomic<std::chrono::milliseconds::rep> connectTimeoutMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count()};
std::atomic<std::chrono::milliseconds::rep> idleTimeoutMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTimeout).count()};

thread_local const Context* currentTransfer = nullptr;
// The last failure of a stream of this thread's transfer: the library's TLS
// layer puts a text of its own in its place.
thread_local std::string lastFailure;

// What the stream knows beyond the fields libgit2 reads.
struct streamState {
  Context ctx;
  std::string host, port;
  int wake = -1;  // an eventfd, readable once ctx has ended
  support::CancelRegistration onEnd;
};

// Laid out as the library's own socket stream (the stream, host, port and
// descriptor, in that order): its SSH transport takes the descriptor from
// there.
struct socketStream {
  git_stream parent;
  char* host;
  char* port;
  int s;
  streamState* state;
};

socketStream* of(git_stream* stream) { return reinterpret_cast<socketStream*>(stream); }

std::string sysText(int err) { return support::ErrnoText(err, support::ErrnoCase::System); }

int fail(const std::string& message) {
  git_error_set_str(GIT_ERROR_NET, message.c_str());
  lastFailure = message;
  return -1;
}

enum class Waited { Ready, Ended, TimedOut, Failed };

// Waits until `fd` is ready for `events`, the context ends or `until`.
Waited waitFor(const streamState& st, int fd, short events, clock::time_point until) {
  for (;;) {
    if (st.ctx.Done()) return Waited::Ended;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    if (left <= 0) return Waited::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {st.wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Waited::Failed;
    if (fds[1].revents) return Waited::Ended;
    if (fds[0].revents) return Waited::Ready;
  }
}

int failWait(const streamState& st, Waited w, const char* what, std::chrono::milliseconds::rep waitedMs) {
  switch (w) {
    case Waited::Ended: return fail(Sprintf("%s %s:%s stopped: %v", what, st.host, st.port, st.ctx.Err()));
    case Waited::TimedOut: return fail(Sprintf("%s %s:%s: no answer for %ds", what, st.host, st.port, waitedMs / 1000));
    default: return fail(Sprintf("%s %s:%s: %s", what, st.host, st.port, sysText(errno)));
  }
}

// One address: a non-blocking connect, waited for.
int connectTo(socketStream* s, const addrinfo* ai, clock::time_point until, Waited* waited) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    *waited = waitFor(*s->state, fd, POLLOUT, until);
    int err = 0;
    socklen_t len = sizeof err;
    if (*waited != Waited::Ready || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      errno = err ? err : ETIMEDOUT;
      return -1;
    }
  }
  return fd;
}

int streamConnect(git_stream* stream) {
  socketStream* s = of(stream);
  streamState& st = *s->state;
  if (st.ctx.Done()) return failWait(st, Waited::Ended, "connect to", 0);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(st.host.c_str(), st.port.c_str(), &hints, &found); rc != 0) {
    return fail(Sprintf("failed to resolve address for %s: %s", st.host, std::string(::gai_strerror(rc))));
  }
  const auto limitMs = connectTimeoutMs.load();
  const auto until = clock::now() + std::chrono::milliseconds(limitMs);
  int fd = -1;
  int lastErr = ECONNREFUSED;
  Waited waited = Waited::Ready;
  for (const addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = connectTo(s, ai, until, &waited);
    if (fd < 0) lastErr = errno;
    if (waited == Waited::Ended || waited == Waited::TimedOut) break;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    if (waited == Waited::Ended || waited == Waited::TimedOut) return failWait(st, waited, "connect to", limitMs);
    return fail(Sprintf("failed to connect to %s: %s", st.host, sysText(lastErr)));
  }
  s->s = fd;
  return 0;
}

ssize_t streamRead(git_stream* stream, void* data, size_t len) {
  socketStream* s = of(stream);
  const auto limitMs = idleTimeoutMs.load();
  const auto until = clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (s->state->ctx.Done()) return failWait(*s->state, Waited::Ended, "read from", limitMs);
    const ssize_t n = ::recv(s->s, data, len, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return fail(Sprintf("error receiving data from socket: %s", sysText(errno)));
    if (Waited w = waitFor(*s->state, s->s, POLLIN, until); w != Waited::Ready)
      return failWait(*s->state, w, "read from", limitMs);
  }
}

ssize_t streamWrite(git_stream* stream, const char* data, size_t len, int) {
  socketStream* s = of(stream);
  const auto limitMs = idleTimeoutMs.load();
  const auto until = clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (s->state->ctx.Done()) return failWait(*s->state, Waited::Ended, "write to", limitMs);
    const ssize_t n = ::send(s->s, data, len, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(Sprintf("error sending data: %s", sysText(errno)));
    if (Waited w = waitFor(*s->state, s->s, POLLOUT, until); w != Waited::Ready)
      return failWait(*s->state, w, "write to", limitMs);
  }
}

int streamClose(git_stream* stream) {
  socketStream* s = of(stream);
  if (s->s >= 0) ::close(s->s);
  s->s = -1;
  return 0;
}

void streamFree(git_stream* stream) {
  socketStream* s = of(stream);
  (void)streamClose(stream);
  if (s->state) {
    s->state->onEnd.Reset();  // before the descriptor it writes goes
    if (s->state->wake >= 0) ::close(s->state->wake);
    delete s->state;
  }
  std::free(s->host);
  std::free(s->port);
  delete s;
}

int streamNew(git_stream** out, const char* host, const char* port) {
  auto* s = new (std::nothrow) socketStream{};
  if (!s) return fail("out of memory");
  s->s = -1;
  s->parent.version = GIT_STREAM_VERSION;
  s->parent.connect = streamConnect;
  s->parent.read = streamRead;
  s->parent.write = streamWrite;
  s->parent.close = streamClose;
  s->parent.free = streamFree;
  s->host = ::strdup(host);
  s->port = ::strdup(port);
  s->state = new (std::nothrow) streamState{};
  if (!s->state || !s->host || !s->port) {
    streamFree(&s->parent);
    return fail("out of memory");
  }
  streamState& st = *s->state;
  st.ctx = currentTransfer ? *currentTransfer : Context::Background();
  st.host = host;
  st.port = port;
  st.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st.wake < 0) {
    const int err = errno;
    streamFree(&s->parent);
    return fail(Sprintf("eventfd: %s", sysText(err)));
  }
  st.onEnd = st.ctx.OnCancel([fd = st.wake] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  *out = &s->parent;
  return 0;
}

}  // namespace

namespace detail {

void ensureStreams() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_stream_registration registration{};
    registration.version = GIT_STREAM_VERSION;
    registration.init = streamNew;
    // Without it the library's own socket serves: the transfers then end
    // only by the transfer callbacks.
    (void)git_stream_register(GIT_STREAM_STANDARD, &registration);
  });
}

TransferScope::TransferScope(const Context& ctx) : previous_(currentTransfer) {
  ensureStreams();
  currentTransfer = &ctx;
  lastFailure.clear();
}

TransferScope::~TransferScope() { currentTransfer = previous_; }

std::string TransferScope::StreamFailure() const { return lastFailure; }

}  // namespace detail

void TransferTesting::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds idle) {
  connectTimeoutMs = connect.count() > 0
                         ? connect.count()
                         : std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count();
  idleTimeoutMs =
      idle.count() > 0 ? idle.count() : std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTimeout).count();
}

}  // namespace vellicor::git
