// A fuzz target of the server's reading of requests: each input is the
// bytes a client sends on one connection, in pieces, each piece sent once
// the server has had a moment to read the one before (and to answer what
// it made of it). Pieces are split at the two bytes FF FE; FF FD, two
// bytes of a count and a byte stand for four times the count of that
// byte, so that short inputs reach long headers and bodies. After each
// input a new connection must still be answered: a server that died or
// stopped answering ends the target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http/http.h"

namespace {

using namespace vellicor::support::http;
using namespace std::chrono_literals;

constexpr std::size_t kMaxExpanded = 1 << 20;

// The handler's behaviour is chosen by the path: read the body, prove who
// sent it, refuse it, answer at length, or answer without reading it.
void handle(Request& r, ResponseWriter& w) {
  if (r.path.starts_with("/read")) {
    char buf[8192];
    std::size_t total = 0;
    while (total < kMaxExpanded) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    (void)w.Write(std::to_string(total));
  } else if (r.path.starts_with("/trust")) {
    w.Trust();
    (void)w.Write("trusted");
  } else if (r.path.starts_with("/refuse")) {
    w.CloseAfterAnswer();
    WriteError(w, "unauthorized", 401);
  } else if (r.path.starts_with("/big")) {
    w.Header().Set("Content-Length", "100000");
    (void)w.Write(std::string(100000, 'x'));
  } else {
    (void)w.Write("ok");
  }
}

struct Target {
  Target() : server(handle, options()) {
    auto l = Listener::Listen("127.0.0.1", 0);
    if (!l) {
      std::fprintf(stderr, "listen: %s\n", l.error().Message().c_str());
      std::abort();
    }
    listener = *l;
    port = listener->Port();
    std::thread([this] { (void)server.Serve(listener); }).detach();
  }
  static ServerOptions options() {
    return ServerOptions{.readHeaderTimeout = 300ms,
                         .idleTimeout = 300ms,
                         .readBodyTimeout = 300ms,
                         .minBodyRate = 64 << 10,
                         .writeTimeout = 300ms,
                         .minSendRate = 64 << 10,
                         .maxConnections = 8,
                         .maxUntrusted = 2,
                         .waitForPlace = 1s,
                         .maxParked = 64};
  }
  Server server;
  std::shared_ptr<Listener> listener;
  uint16_t port = 0;
};

Target& target() {
  // Never destroyed: the serving thread outlives every input.
  static Target* t = new Target();
  return *t;
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The pieces the input stands for.
std::vector<std::string> pieces(std::string_view in) {
  std::vector<std::string> out(1);
  std::size_t expanded = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == 0xff && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0xfe) {
      out.emplace_back();
      ++i;
    } else if (c == 0xff && i + 4 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0xfd) {
      std::size_t count = 4 * (static_cast<std::size_t>(static_cast<unsigned char>(in[i + 2])) << 8 |
                               static_cast<unsigned char>(in[i + 3]));
      count = std::min(count, kMaxExpanded - std::min(expanded, kMaxExpanded));
      out.back().append(count, in[i + 4]);
      expanded += count;
      i += 4;
    } else {
      out.back().push_back(in[i]);
    }
  }
  return out;
}

// Reads what the server sent, waiting at most `wait` for the first byte;
// false once the server ended the connection.
bool drain(int fd, std::chrono::milliseconds wait) {
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    wait = 0ms;
  }
}

void sendPiece(int fd, std::string_view piece) {
  while (!piece.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) return;
    ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      (void)drain(fd, 0ms);  // the server may be waiting for its answer to be read
      continue;
    }
    if (n <= 0) return;
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether the server answers a new connection's plain request (a 503 of a
// server whose places are taken is an answer too).
bool answers(uint16_t port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  constexpr std::string_view kAsk = "GET /alive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  sendPiece(fd, kAsk);
  std::string got;
  char buf[256];
  ssize_t n;
  while (got.size() < 12 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got.starts_with("HTTP/1.1 200") || got.starts_with("HTTP/1.1 503");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target& t = target();
  int fd = connectTo(t.port);
  if (fd < 0) {
    std::fprintf(stderr, "head fuzz: the server takes no connection\n");
    std::abort();
  }
  bool open = true;
  for (const std::string& piece : pieces(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (!open) break;
    sendPiece(fd, piece);
    open = drain(fd, 5ms);
  }
  ::shutdown(fd, SHUT_WR);
  for (int i = 0; open && i < 100; ++i) open = drain(fd, 20ms);
  ::close(fd);
  if (!answers(t.port)) {
    std::fprintf(stderr, "head fuzz: the server no longer answers\n");
    std::abort();
  }
  return 0;
}
