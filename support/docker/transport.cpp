/*
 * Carries HTTP/1.1 requests to the engine over a unix socket, TCP (optionally with TLS) or the
 * standard streams of an ssh child. Transport::New parses the host into an Endpoint and loads the
 * TLS material. Do takes a pooled connection or dials a new one, writes the request head and body,
 * and reads the response header through a beast parser over ConnStream. The caller then reads the
 * ResponseImpl whole (ReadAll, which may return the connection to the pool), or turns it into a
 * streamed body or a raw hijacked connection. Cancelling the context runs Conn::Abort to unblock
 * the blocking calls.
 */
#include "support/docker/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/docker/spawn.h"
#include "support/text/percent.h"

namespace vellicor::support::docker::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// The second argument lists the characters left unescaped; paths also keep '/' and the
// sub-delimiters, so a path like "/a:b/c" passes through unchanged.
std::string EscapeQuery(std::string_view s) { return support::text::PercentEscape(s, "-_.~"); }
std::string EscapePath(std::string_view s) { return support::text::PercentEscape(s, "-_.~:@!$&'()*+,;=/"); }

namespace {

// One connection to the engine, whatever carries it.
class Conn {
 public:
  // Calls block. A failure is reported through ec, and end of stream as asio::error::eof.
  virtual ~Conn() = default;
  virtual std::size_t ReadSome(void* buf, std::size_t n, error_code& ec) = 0;
  virtual std::size_t WriteSome(const void* buf, std::size_t n, error_code& ec) = 0;
  virtual void ShutdownWrite() = 0;
  // Unblocks every read and write; callable from any thread.
  virtual void Abort() noexcept = 0;
  // What the carrier said about a failure (the SSH program's stderr).
  virtual std::string Detail() { return {}; }
  // Whether one thread may write while another reads.
  virtual bool FullDuplex() const { return true; }
};

// A socket whose descriptor Abort shuts down.
template <class Socket>
class SocketConn final : public Conn {
 public:
  // The raw descriptor is kept so that Abort, running on another thread, can shut it down without
  // touching the asio socket object.
  explicit SocketConn(Socket s) : sock_(std::move(s)), fd_(sock_.native_handle()) {}
  std::size_t ReadSome(void* buf, std::size_t n, error_code& ec) override {
    return sock_.read_some(asio::buffer(buf, n), ec);
  }
  std::size_t WriteSome(const void* buf, std::size_t n, error_code& ec) override {
    return sock_.write_some(asio::buffer(buf, n), ec);
  }
  void ShutdownWrite() override {
    error_code ec;
    sock_.shutdown(asio::socket_base::shutdown_send, ec);
  }
  // shutdown wakes any read or write blocked on the socket, but the descriptor stays open until
  // its owner destroys it, so it cannot be reused under a running call.
  void Abort() noexcept override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  Socket sock_;
  int fd_;
};

class TlsConn final : public Conn {
 public:
  explicit TlsConn(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> s)
      : s_(std::move(s)), fd_(s_->lowest_layer().native_handle()) {}
  std::size_t ReadSome(void* buf, std::size_t n, error_code& ec) override {
    std::size_t got = s_->read_some(asio::buffer(buf, n), ec);
    // Engines often drop TLS connections without close_notify.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    return got;
  }
  std::size_t WriteSome(const void* buf, std::size_t n, error_code& ec) override {
    return s_->write_some(asio::buffer(buf, n), ec);
  }
  void ShutdownWrite() override {
    error_code ec;
    // This half-closes the TCP socket directly, with no TLS close_notify sent.
    s_->lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
  }
  void Abort() noexcept override { ::shutdown(fd_, SHUT_RDWR); }
  // One TLS session state serves both directions.
  bool FullDuplex() const override { return false; }

 private:
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> s_;
  int fd_;
};

// The standard streams of `ssh ... docker system dial-stdio`.
class PipeConn final : public Conn {
 public:
  explicit PipeConn(Child c) : c_(c) {}
  // The lock and reaped_ make sure Abort never signals the process group after WaitChild has
  // reaped it, when its id could already belong to another process.
  ~PipeConn() override {
    for (int fd : {c_.stdinFd, c_.stdoutFd, c_.stderrFd})
      if (fd >= 0) ::close(fd);
    {
      std::lock_guard lock(mu_);
      ::kill(-c_.pid, SIGKILL);
      reaped_ = true;
    }
    WaitChild(c_.pid);
  }
  std::size_t ReadSome(void* buf, std::size_t n, error_code& ec) override {
    // Retries on EINTR; a read of 0 means the child closed its stdout, which is reported as eof.
    for (;;) {
      ssize_t r = ::read(c_.stdoutFd, buf, n);
      if (r > 0) {
        ec = {};
        return static_cast<std::size_t>(r);
      }
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  std::size_t WriteSome(const void* buf, std::size_t n, error_code& ec) override {
    // After ShutdownWrite has closed stdin, writes fail with shut_down instead of using a stale
    // descriptor.
    if (c_.stdinFd < 0) {
      ec = asio::error::shut_down;
      return 0;
    }
    for (;;) {
      ssize_t w = WriteNoSigpipe(c_.stdinFd, buf, n);
      if (w >= 0) {
        ec = {};
        return static_cast<std::size_t>(w);
      }
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  void ShutdownWrite() override {
    if (c_.stdinFd >= 0) ::close(c_.stdinFd);
    c_.stdinFd = -1;
  }
  void Abort() noexcept override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(-c_.pid, SIGKILL);
  }
  std::string Detail() override {
    std::string out;
    // Switching to non-blocking returns whatever the ssh program has written so far without
    // waiting for it to exit. Output is capped at roughly 16 KiB, and trailing newlines are
    // stripped so it fits at the end of a message.
    int fl = ::fcntl(c_.stderrFd, F_GETFL);
    ::fcntl(c_.stderrFd, F_SETFL, fl | O_NONBLOCK);
    char buf[4096];
    ssize_t r;
    while (out.size() < 16384 && (r = ::read(c_.stderrFd, buf, sizeof buf)) > 0) out.append(buf, r);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  Child c_;
  std::mutex mu_;
  bool reaped_ = false;
};

// beast's synchronous stream concepts over a Conn.
class ConnStream {
 public:
  // Each call uses only the first non-empty buffer of the sequence. When every buffer is empty it
  // returns 0 without an error, which beast treats as no progress.
  explicit ConnStream(Conn* c) : c_(c) {}
  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      asio::mutable_buffer mb = *it;
      if (mb.size() > 0) return c_->ReadSome(mb.data(), mb.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      asio::const_buffer cb = *it;
      if (cb.size() > 0) return c_->WriteSome(cb.data(), cb.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    error_code ec;
    std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Conn* c_;
};

// WriteSome may write only part of the data, so the loop keeps going until everything is sent or
// an error stops it.
bool writeAll(Conn& c, std::string_view data, error_code& ec) {
  while (!data.empty()) {
    std::size_t n = c.WriteSome(data.data(), data.size(), ec);
    if (ec) return false;
    data.remove_prefix(n);
  }
  return true;
}

struct Endpoint {
  enum Kind { kUnix, kTcp, kSsh } kind = kUnix;
  std::string path;        // unix socket
  std::string host, port;  // tcp, ssh (port may be empty for ssh)
  std::string user;        // ssh
  bool tls = false;
};

Result<Endpoint> parseHost(const std::string& addr, bool tls) {
  Endpoint ep;
  auto bad = [&] { return Fail(Error::New("unable to parse docker host `" + addr + "`")); };
  auto scheme = addr.find("://");
  if (scheme == std::string::npos) return bad();
  std::string proto = addr.substr(0, scheme);
  std::string rest = addr.substr(scheme + 3);
  if (proto == "unix") {
    if (rest.empty()) return bad();
    ep.kind = Endpoint::kUnix;
    ep.path = rest;
    return ep;
  }
  if (proto != "tcp" && proto != "http" && proto != "https" && proto != "ssh") {
    return Fail(Error::New("protocol not available: " + proto + " (docker host `" + addr + "`)"));
  }
  auto slash = rest.find('/');
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  std::string auth = slash == std::string::npos ? rest : rest.substr(0, slash);
  if (proto == "ssh") {
    if (!path.empty()) return Fail(Error::New("extra path after the host: \"" + path + "\""));
    // Taking the last '@' lets the user name itself contain '@'.
    if (auto at = auth.rfind('@'); at != std::string::npos) {
      ep.user = auth.substr(0, at);
      auth = auth.substr(at + 1);
    }
  } else if (!path.empty() && path != "/") {
    return Fail(Error::New("docker hosts with a path are not supported: `" + addr + "`"));
  }
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string::npos) return bad();
    ep.host = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return bad();
      ep.port = auth.substr(close + 2);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string::npos) {
    ep.host = auth.substr(0, colon);
    ep.port = auth.substr(colon + 1);
  } else {
    ep.host = auth;
  }
  // A host or user beginning with '-' could be read as an option of the ssh command line, so it is
  // refused. An empty port is allowed here, and only digits may appear in it.
  if (ep.host.empty() || ep.host[0] == '-' || ep.user.starts_with("-")) return bad();
  for (char c : ep.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return bad();
  if (proto == "ssh") {
    ep.kind = Endpoint::kSsh;
    return ep;
  }
  ep.kind = Endpoint::kTcp;
  ep.tls = tls || proto == "https";
  if (ep.port.empty()) ep.port = ep.tls ? "2376" : "2375";
  return ep;
}

std::string describe(const Error& cause, const std::string& host) {
  (void)cause;
  return "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?";
}

class ResponseImpl;

// Responses hold a shared_ptr to the transport so that they can return their connection to the
// pool even after the client has let go of it.
class TransportImpl final : public Transport, public std::enable_shared_from_this<TransportImpl> {
 public:
  TransportImpl(std::string host, Endpoint ep, std::shared_ptr<asio::ssl::context> ssl)
      : host_(std::move(host)), ep_(std::move(ep)), ssl_(std::move(ssl)) {}

  Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req) override;
  void CloseIdle() override {
    std::lock_guard lock(mu_);
    idle_.clear();
  }
  void putIdle(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    // At most four idle connections are kept; a connection over that limit is destroyed here,
    // which closes it.
    if (idle_.size() < 4) idle_.push_back(std::move(c));
  }

 private:
  // The most recently returned connection is reused first.
  std::unique_ptr<Conn> takeIdle() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  Result<std::unique_ptr<Conn>> dial(const Context& ctx);
  Result<std::unique_ptr<Conn>> dialTcp(const Context& ctx);
  Result<std::unique_ptr<Conn>> dialTls(const Context& ctx, asio::ip::tcp::socket s);
  // The ConnectionFailed tag lets callers recognise an unreachable engine, while the detail is
  // kept as the cause.
  Error connectError(const std::string& detail) {
    std::string msg = describe({}, host_);
    return Error::WithCause(msg, Error::New(detail), &ConnectionFailed);
  }

  std::string host_;
  Endpoint ep_;
  std::shared_ptr<asio::ssl::context> ssl_;
  // Nothing in this file runs the io_context. It is only there to construct sockets, since every
  // asio call made here is synchronous.
  asio::io_context io_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string errnoText(int err) { return error_code(err, boost::system::system_category()).message(); }

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the descriptor this object held to the moved-from object, which closes it when
  // it is destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An eventfd that turns readable when the context ends, for polls that
// must stop with it.
class CancelFd {
 public:
  // If eventfd fails, ok() reports false and no callback is registered. The callback makes the
  // descriptor readable so that a poll on it returns.
  explicit CancelFd(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_.get() < 0) return;
    reg_ = ctx.OnCancel([fd = fd_.get()] {
      uint64_t one = 1;
      // A full counter is readable already; nothing to handle.
      (void)!::write(fd, &one, sizeof one);
    });
  }
  // The registration is dropped before fd_ closes, so the callback cannot write to a closed or
  // reused descriptor.
  ~CancelFd() { reg_.Reset(); }
  bool ok() const { return fd_.get() >= 0; }
  int get() const { return fd_.get(); }

 private:
  Fd fd_;
  CancelRegistration reg_;
};

// Waits until fd is writable (a non-blocking connect has finished) or the
// context ends; false when the context ended.
bool waitWritable(int fd, const CancelFd& cancel) {
  // With no timeout, only the socket or the context can end the wait. Cancellation is checked
  // first, so it wins when both are ready at once.
  pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel.get(), POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) return false;
    if (r > 0) return true;
  }
}

// Connections are made non-blocking so the connect can be waited on, then set back to blocking
// because every later read and write blocks and relies on Abort's shutdown to stop.
int setBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl < 0 ? -1 : ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Connects to a unix socket. A listener whose queue is full makes a
// non-blocking connect fail with EAGAIN; it is tried again until the
// context ends.
Result<Fd> connectUnix(const Context& ctx, const std::string& path) {
  // The address is zero-filled and the path must be shorter than sun_path, so a terminating NUL is
  // always left.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(Error::New("socket path too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(Error::New(errnoText(errno)));
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return Fail(Error::New(errnoText(err)));
    if (ctx.WaitFor(pause)) return Fail(ctx.Err());
    // The retry pause goes 5, 10, 20, 40, 80 ms and then stays at 100 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  if (setBlocking(fd.get()) < 0) return Fail(Error::New(errnoText(errno)));
  return fd;
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The answer of a name lookup, shared with the thread that does it: the
// lookup cannot be interrupted, so a caller whose context ends leaves it
// running and goes.
struct Lookup {
  // The lookup thread and the caller share this state; done, rc and addrs are written under mu
  // before notify_all.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<Address> addrs;
};

int resolveInto(const std::string& host, const std::string& port, int flags, std::vector<Address>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG leaves out address families that have no configured local address.
  hints.ai_flags = flags | AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* a = res; a; a = a->ai_next) {
    Address addr;
    std::memcpy(&addr.addr, a->ai_addr, a->ai_addrlen);
    addr.len = a->ai_addrlen;
    out.push_back(addr);
  }
  ::freeaddrinfo(res);
  return 0;
}

// The addresses of host:port. Address literals need no lookup; names are
// looked up on a thread of their own, which the context does not wait for.
Result<std::vector<Address>> lookup(const Context& ctx, const std::string& host, const std::string& port) {
  std::vector<Address> addrs;
  if (isIPAddress(host)) {
    // An address literal is converted in place with no name service involved, so it never blocks.
    int rc = resolveInto(host, port, AI_NUMERICHOST | AI_NUMERICSERV, addrs);
    if (rc != 0) return Fail(Error::New(gai_strerror(rc)));
    return addrs;
  }
  auto state = std::make_shared<Lookup>();
  try {
    // The thread captures its own copies of state, host and port, so everything it uses stays
    // valid after the caller has returned.
    std::thread([state, host, port] {
      std::vector<Address> found;
      int rc = resolveInto(host, port, AI_NUMERICSERV, found);
      std::lock_guard lock(state->mu);
      state->rc = rc;
      state->addrs = std::move(found);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(Error::New(std::string("start name lookup: ") + e.what()));
  }
  // Waking the wait under the lock means a cancellation cannot slip in between the predicate check
  // and the sleep.
  auto reg = ctx.OnCancel([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done || ctx.Done(); });
  // done is checked first, so a lookup that has finished is used even when the context has just
  // ended.
  if (!state->done) return Fail(ctx.Err());
  if (state->rc != 0) return Fail(Error::New("lookup " + host + ": " + gai_strerror(state->rc)));
  return std::move(state->addrs);
}

// Connects to the first address that answers; every wait ends with the
// context.
Result<Fd> connectTcp(const Context& ctx, const std::vector<Address>& addrs) {
  // Each address is tried in order, and a failed one moves on to the next. The last error is
  // returned when none connects, or "no address" when the list is empty.
  CancelFd cancel(ctx);
  if (!cancel.ok()) return Fail(Error::New(errnoText(errno)));
  Error last = Error::New("no address");
  for (const Address& a : addrs) {
    if (auto err = ctx.Err()) return Fail(err);
    Fd fd(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      last = Error::New(errnoText(errno));
      continue;
    }
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    int err = rc == 0 ? 0 : errno;
    // A connect interrupted by a signal carries on in the background like EINPROGRESS, so both
    // wait for writability and then read the result from SO_ERROR.
    if (err == EINPROGRESS || err == EINTR) {
      if (!waitWritable(fd.get(), cancel)) return Fail(ctx.Err());
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    }
    if (err == 0 && setBlocking(fd.get()) < 0) err = errno;
    if (err != 0) {
      last = Error::New(errnoText(err));
      continue;
    }
    return fd;
  }
  return Fail(last);
}

Result<std::unique_ptr<Conn>> TransportImpl::dialTls(const Context& ctx, asio::ip::tcp::socket s) {
  auto tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(s), *ssl_);
  SSL* ssl = tls->native_handle();
  // An IP host is checked against the certificate's IP addresses; a name is sent as SNI and
  // checked against the certificate's host names.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIPAddress(ep_.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, ep_.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, ep_.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, ep_.host.c_str(), 0);
  }
  int fd = tls->lowest_layer().native_handle();
  // The handshake blocks, and cancelling shuts the socket down to break it off. The registration
  // ends right after, so cancellation no longer reaches this descriptor through this callback once
  // the connection is in use.
  auto reg = ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  error_code ec;
  tls->handshake(asio::ssl::stream_base::client, ec);
  reg.Reset();
  if (ec) {
    // A handshake broken by cancellation reports the context's error rather than the TLS error
    // caused by the shutdown.
    if (auto err = ctx.Err()) return Fail(err);
    return Fail(connectError("tls handshake with " + ep_.host + ": " + ec.message()));
  }
  return std::unique_ptr<Conn>(new TlsConn(std::move(tls)));
}

Result<std::unique_ptr<Conn>> TransportImpl::dialTcp(const Context& ctx) {
  std::string where = "dial tcp " + ep_.host + ":" + ep_.port + ": ";
  auto addrs = lookup(ctx, ep_.host, ep_.port);
  if (!addrs) {
    if (auto err = ctx.Err()) return Fail(err);
    return Fail(connectError(where + addrs.error().Message()));
  }
  auto fd = connectTcp(ctx, *addrs);
  if (!fd) {
    if (auto err = ctx.Err()) return Fail(err);
    return Fail(connectError(where + fd.error().Message()));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &len) < 0)
    return Fail(connectError(where + errnoText(errno)));
  // The socket's own local address family decides whether the descriptor is adopted as IPv4 or
  // IPv6.
  auto protocol = local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  error_code ec;
  asio::ip::tcp::socket s(io_);
  s.assign(protocol, fd->release(), ec);
  if (ec) return Fail(connectError(where + ec.message()));
  // The request head and body go out in separate writes; turning off Nagle's delay sends each one
  // at once.
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ep_.tls) return std::unique_ptr<Conn>(new SocketConn<asio::ip::tcp::socket>(std::move(s)));
  return dialTls(ctx, std::move(s));
}

Result<std::unique_ptr<Conn>> TransportImpl::dial(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(err);
  switch (ep_.kind) {
    case Endpoint::kUnix: {
      auto fd = connectUnix(ctx, ep_.path);
      if (!fd) {
        if (auto err = ctx.Err()) return Fail(err);
        return Fail(connectError("dial unix " + ep_.path + ": " + fd.error().Message()));
      }
      error_code ec;
      asio::local::stream_protocol::socket s(io_);
      s.assign(asio::local::stream_protocol(), fd->release(), ec);
      if (ec) return Fail(connectError("dial unix " + ep_.path + ": " + ec.message()));
      return std::unique_ptr<Conn>(new SocketConn<asio::local::stream_protocol::socket>(std::move(s)));
    }
    case Endpoint::kTcp: return dialTcp(ctx);
    case Endpoint::kSsh: {
      // For user u, port 22 and host h this runs: ssh -T -o ConnectTimeout=30 -l u -p 22 -- h
      // docker system dial-stdio. The "--" ends ssh's options so the host is never parsed as one.
      std::vector<std::string> argv{"ssh", "-T", "-o", "ConnectTimeout=30"};
      if (!ep_.user.empty()) argv.insert(argv.end(), {"-l", ep_.user});
      if (!ep_.port.empty()) argv.insert(argv.end(), {"-p", ep_.port});
      argv.insert(argv.end(), {"--", ep_.host, "docker", "system", "dial-stdio"});
      auto child = Spawn(argv);
      if (!child) return Fail(connectError(child.error().Message()));
      return std::unique_ptr<Conn>(new PipeConn(*child));
    }
  }
  return Fail(Error::New("unknown transport"));
}

// The request line and header; the body follows.
std::string requestHead(const Request& req, bool chunked) {
  // A POST or PUT always carries a Content-Length, which is 0 for an empty body. An upgrade
  // request adds the headers that let the connection be hijacked.
  std::string h = req.method + " " + req.target + " HTTP/1.1\r\nHost: docker\r\nUser-Agent: vellicor-runner\r\n";
  if (!req.contentType.empty()) h += "Content-Type: " + req.contentType + "\r\n";
  if (chunked) {
    h += "Transfer-Encoding: chunked\r\n";
  } else if (req.hasBody || req.method == "POST" || req.method == "PUT") {
    h += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  if (req.upgrade) h += "Connection: Upgrade\r\nUpgrade: tcp\r\n";
  for (const auto& [k, v] : req.headers) {
    // Header values come from callers; never let them split the header.
    if (v.find_first_of("\r\n") != std::string::npos || k.find_first_of("\r\n:") != std::string::npos) continue;
    h += k + ": " + v + "\r\n";
  }
  h += "\r\n";
  return h;
}

class StreamBody;
class Hijacked;

class ResponseImpl final : public Response {
 public:
  ResponseImpl(std::shared_ptr<TransportImpl> t, std::unique_ptr<Conn> conn, Context ctx)
      : t_(std::move(t)), conn_(std::move(conn)), ctx_(std::move(ctx)), stream_(conn_.get()) {
    parser_.body_limit(boost::none);
    parser_.header_limit(1 << 20);
    Conn* raw = conn_.get();
    reg_ = ctx_.OnCancel([this, raw] {
      aborted_.store(true);
      raw->Abort();
    });
  }
  // The callback is removed before any member is destroyed, so it cannot abort a connection that
  // is being freed.
  ~ResponseImpl() override { reg_.Reset(); }

  // Reads the header; false on a failure before any byte of it.
  Error readHeader(bool* nothingRead) {
    error_code ec;
    http::read_header(stream_, buf_, parser_, ec);
    if (ec) {
      *nothingRead = buf_.size() == 0 && !parser_.got_some();
      return failure("read response", ec);
    }
    return {};
  }
  Error failure(const std::string& what, error_code ec) {
    // A cancelled context takes precedence. EOF, reset and broken pipe are tagged ConnectionFailed
    // so they read as a lost connection, and the ssh program's stderr is appended when there is
    // any.
    if (auto err = ctx_.Err()) return err;
    std::string detail = conn_ ? conn_->Detail() : "";
    std::string msg = what + ": " + ec.message();
    if (!detail.empty()) msg += ": " + detail;
    if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe)
      return Error::New(ConnectionFailed, msg);
    return Error::New(msg);
  }

  int Status() const override { return static_cast<int>(parser_.get().result_int()); }
  std::string Header(const std::string& name) const override {
    auto it = parser_.get().find(name);
    return it == parser_.get().end() ? std::string() : std::string(it->value());
  }

  // Reads up to n body bytes; 0 at the end.
  Result<std::size_t> readBody(char* out, std::size_t n) {
    while (!parser_.is_done()) {
      // The parser writes body bytes straight into the caller's buffer. need_buffer only means the
      // buffer is full. The byte count is n minus the space left: with n = 16384 and 0 left, got
      // is 16384. Rounds that consume only framing, such as chunk headers, produce no bytes, so
      // the loop goes on.
      auto& body = parser_.get().body();
      body.data = out;
      body.size = n;
      error_code ec;
      http::read_some(stream_, buf_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = n - parser_.get().body().size;
      if (got > 0) return got;
      if (ec) return Fail(failure("read response body", ec));
    }
    return std::size_t{0};
  }

  Result<std::string> ReadAll() override {
    std::string out;
    char buf[16384];
    for (;;) {
      auto n = readBody(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      out.append(buf, *n);
    }
    reg_.Reset();
    // A connection goes back to the pool only if it was not aborted, the response allows
    // keep-alive, and no extra bytes are buffered, since those would belong to no request.
    if (!aborted_.load() && parser_.keep_alive() && buf_.size() == 0 && conn_) t_->putIdle(std::move(conn_));
    return out;
  }

  // These members are public because StreamBody and Hijacked work on them directly.
  std::shared_ptr<TransportImpl> t_;
  std::unique_ptr<Conn> conn_;
  Context ctx_;
  ConnStream stream_;
  beast::flat_buffer buf_;
  http::response_parser<http::buffer_body> parser_;
  std::atomic<bool> aborted_{false};
  CancelRegistration reg_;
};

class StreamBody final : public ReadCloser {
 public:
  // Owns the response. Close, or destruction, frees it together with its connection, which is
  // never pooled.
  explicit StreamBody(std::unique_ptr<ResponseImpl> r) : r_(std::move(r)) {}
  ~StreamBody() override { Close(); }
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (!r_) return Fail(Error::New("read on closed body"));
    if (size == 0) return std::size_t{0};
    return r_->readBody(buf, size);
  }
  void Close() override { r_.reset(); }

 private:
  std::unique_ptr<ResponseImpl> r_;
};

class Hijacked final : public HijackedConn {
 public:
  explicit Hijacked(std::unique_ptr<ResponseImpl> r) : r_(std::move(r)) {}
  ~Hijacked() override { Close(); }
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    if (!r_) return Fail(Error::New("read on closed connection"));
    if (size == 0) return std::size_t{0};
    // Bytes that beast read past the response header are handed out first; only after that does
    // Read use the connection directly.
    if (r_->buf_.size() > 0) {
      std::size_t n = asio::buffer_copy(asio::buffer(buf, size), r_->buf_.data());
      r_->buf_.consume(n);
      return n;
    }
    error_code ec;
    std::size_t n = r_->conn_->ReadSome(buf, size, ec);
    // A connection this side cut is no normal end, whatever the read saw;
    // nor is a reset one.
    if (r_->aborted_.load()) return Fail(r_->ctx_.Done() ? r_->ctx_.Err() : CanceledError());
    if (ec == asio::error::eof) return std::size_t{0};
    if (ec) return Fail(r_->failure("read", ec));
    return n;
  }
  Result<std::size_t> Write(std::string_view data) override {
    if (!r_) return Fail(Error::New("write on closed connection"));
    error_code ec;
    // Writes go straight to the connection, bypassing the HTTP parser.
    if (!writeAll(*r_->conn_, data, ec)) return Fail(r_->failure("write", ec));
    return data.size();
  }
  Error CloseWrite() override {
    if (r_) r_->conn_->ShutdownWrite();
    return {};
  }
  std::string MediaType() const override { return r_ ? r_->Header("Content-Type") : std::string(); }
  // False for TLS, where one thread must not write while another reads.
  bool FullDuplex() const override { return r_ && r_->conn_->FullDuplex(); }
  void Close() override { r_.reset(); }

 private:
  std::unique_ptr<ResponseImpl> r_;
};

Result<std::unique_ptr<Response>> TransportImpl::Do(const Context& ctx, const Request& req) {
  if (auto err = ctx.Err()) return Fail(err);
  // A pooled connection may have been closed by the engine meanwhile: a
  // replayable request that fails on one before any answer is sent again
  // on a new connection.
  for (int attempt = 0;; ++attempt) {
    // Streamed bodies and upgrades always get a new connection: a stream cannot be sent twice, and
    // an upgraded connection is never returned to the pool.
    std::unique_ptr<Conn> conn = req.bodyStream || req.upgrade ? nullptr : takeIdle();
    bool reused = conn != nullptr;
    if (!conn) {
      auto d = dial(ctx);
      if (!d) return Fail(d.error());
      conn = std::move(*d);
    }
    auto resp = std::make_unique<ResponseImpl>(shared_from_this(), std::move(conn), ctx);
    Conn& c = *resp->conn_;
    error_code ec;
    bool chunked = req.bodyStream != nullptr;
    Error writeErr;
    if (!writeAll(c, requestHead(req, chunked), ec)) {
      writeErr = resp->failure("write request", ec);
    } else if (chunked) {
      // Each piece is sent as hex length, CRLF, data, CRLF; a 64 KiB read goes out as "10000\r\n"
      // followed by the data and "\r\n". A read of 0 sends the final "0\r\n\r\n".
      std::vector<char> chunk(64 * 1024);
      for (;;) {
        auto n = req.bodyStream->Read(chunk.data(), chunk.size());
        // A failure reading the caller's body ends the request; resp is destroyed and its
        // connection closed.
        if (!n) return Fail(Error::Wrap(n.error(), "read request body"));
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", *n);
        std::string piece = head;
        piece.append(chunk.data(), *n);
        piece += "\r\n";
        if (*n == 0) piece = "0\r\n\r\n";
        if (!writeAll(c, piece, ec)) {
          writeErr = resp->failure("write request body", ec);
          break;
        }
        if (*n == 0) break;
      }
    } else if (!req.body.empty() && !writeAll(c, req.body, ec)) {
      writeErr = resp->failure("write request body", ec);
    }
    if (writeErr && ctx.Done()) return Fail(ctx.Err());
    bool nothingRead = false;
    // Even after a failed write the engine may have answered with an error.
    Error readErr = resp->readHeader(&nothingRead);
    if (!readErr) return std::unique_ptr<Response>(std::move(resp));
    // The retry happens only once, only on a pooled connection and only when no response byte
    // arrived, so a request the engine may already have handled is never sent again.
    if (reused && nothingRead && attempt == 0 && !ctx.Done()) continue;
    if (writeErr) return Fail(writeErr);
    return Fail(readErr);
  }
}

}  // namespace

std::unique_ptr<ReadCloser> BodyStream(std::unique_ptr<Response> r) {
  // The cast holds for responses created by Do in this file, all of which are ResponseImpl.
  return std::make_unique<StreamBody>(std::unique_ptr<ResponseImpl>(static_cast<ResponseImpl*>(r.release())));
}

std::unique_ptr<HijackedConn> Hijack(std::unique_ptr<Response> r) {
  return std::make_unique<Hijacked>(std::unique_ptr<ResponseImpl>(static_cast<ResponseImpl*>(r.release())));
}

Result<std::shared_ptr<Transport>> Transport::New(const ClientOptions& options) {
  // TLS material is loaded only for TLS endpoints. ca.pem in CertPath replaces the system roots,
  // and a client certificate is used only when cert.pem and key.pem both exist. Loader exceptions
  // are turned into an error naming CertPath.
  std::string host = options.Host.empty() ? std::string(kDefaultHost) : options.Host;
  auto ep = parseHost(host, options.TLS);
  if (!ep) return Fail(ep.error());
  std::shared_ptr<asio::ssl::context> ssl;
  if (ep->tls) {
    try {
      ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      ssl->set_verify_mode(asio::ssl::verify_peer);
      namespace fs = std::filesystem;
      std::error_code fec;
      fs::path dir = options.CertPath;
      if (!options.CertPath.empty() && fs::exists(dir / "ca.pem", fec)) {
        ssl->load_verify_file((dir / "ca.pem").string());
      } else {
        ssl->set_default_verify_paths();
      }
      if (!options.CertPath.empty() && fs::exists(dir / "cert.pem", fec) && fs::exists(dir / "key.pem", fec)) {
        ssl->use_certificate_chain_file((dir / "cert.pem").string());
        ssl->use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
      }
    } catch (const std::exception& e) {
      return Fail(Error::New(std::string("could not load TLS material from ") + options.CertPath + ": " + e.what()));
    }
  }
  return std::shared_ptr<Transport>(std::make_shared<TransportImpl>(host, std::move(*ep), std::move(ssl)));
}

}  // namespace vellicor::support::docker::detail
