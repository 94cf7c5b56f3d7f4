/*
 * Opens a listening TCP socket and wraps its descriptor in a Listener, which closes it on Close or
 * on destruction. An empty host first tries one dual-stack IPv6 wildcard socket, then falls back
 * to an IPv4 wildcard. Any other host is resolved with getaddrinfo, and each returned address is
 * tried in order until one binds and listens. Every failure carries the errno as its payload and a
 * message naming the host, the port and the step that failed.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/errors/errors.h"
#include "support/http/http.h"

namespace vellicor::support::http {

Result<std::shared_ptr<Listener>> Listener::Listen(std::string_view host, uint16_t port) {
  std::string hostText(host);
  auto fail = [&](std::string_view op, int err) {
    return Fail(Error::WithPayload(
        "listen tcp " + hostText + ":" + std::to_string(port) + ": " + std::string(op) + ": " + ErrnoText(err),
        Errno{err}));
  };
  // Closes the socket on any failure after it is created, so a failed attempt leaves no open
  // descriptor. The setsockopt results are not checked.
  auto bindOn = [&](const sockaddr* addr, socklen_t len, int family, bool dualStack) -> Result<int> {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Clearing IPV6_V6ONLY lets the IPv6 wildcard socket also accept IPv4 connections as mapped
    // addresses.
    if (dualStack) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, addr, len) < 0) {
      int err = errno;
      ::close(fd);
      return fail("bind", err);
    }
    if (::listen(fd, SOMAXCONN) < 0) {
      int err = errno;
      ::close(fd);
      return fail("listen", err);
    }
    return fd;
  };
  if (host.empty()) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(port);
    auto fd = bindOn(reinterpret_cast<sockaddr*>(&a6), sizeof a6, AF_INET6, true);
    if (!fd) {
      sockaddr_in a4{};
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_ANY);
      a4.sin_port = htons(port);
      auto fd4 = bindOn(reinterpret_cast<sockaddr*>(&a4), sizeof a4, AF_INET, false);
      // When both wildcard attempts fail, the IPv6 error is the one reported.
      if (!fd4) return Fail(fd.error());
      fd = fd4;
    }
    return std::shared_ptr<Listener>(new Listener(*fd));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(hostText.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Fail(
        Error::New("listen tcp " + hostText + ":" + service + ": lookup " + hostText + ": " + gai_strerror(rc)));
  }
  // Starts as an error so that an empty address list still fails. After failed attempts, only the
  // error from the last address tried survives.
  Result<int> fd = Fail(Error::New("listen tcp " + hostText + ":" + service + ": no address"));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = bindOn(ai->ai_addr, ai->ai_addrlen, ai->ai_family, false);
    if (fd) break;
  }
  ::freeaddrinfo(res);
  if (!fd) return Fail(fd.error());
  return std::shared_ptr<Listener>(new Listener(*fd));
}

Listener::~Listener() { Close(); }

uint16_t Listener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Reads the bound address back from the socket, so a listener bound to port 0 reports the port
  // the system chose. Returns 0 once the listener is closed or if getsockname fails.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void Listener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Setting -1 makes a second Close, or the destructor after Close, do nothing.
    fd_ = -1;
  }
}

}  // namespace vellicor::support::http
