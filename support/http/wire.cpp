/*
 * Socket helpers for the server: a peer's address as text, and ways to end a connection.
 * closeGently and lingerClose both shut the sending side first and then read away what the client
 * sent, the first without waiting, the second for up to kLinger or kMaxLinger bytes.
 * answerAndClose sends a whole plain-text answer without waiting and then calls closeGently.
 */
#include "support/http/wire.h"

#include <unistd.h>

#include <cerrno>

namespace vellicor::support::http::wire {

std::string peerAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "unknown";
}

void closeGently(int fd) {
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  // At most 16 reads of 4096 bytes, none of them waiting; the first empty or failed read stops it.
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
}

void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + kLinger;
  char scratch[65536];
  std::size_t total = 0;
  while (total < kMaxLinger) {
    // Rounded up, so less than a millisecond left still polls rather than returning early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // EINTR polls again with the time left recomputed; a time-out, poll error, the peer's end or a
    // receive error ends the lingering.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

void answerAndClose(int fd, int status, std::string_view text, std::string_view extraHeaders) {
  // Content-Length counts the added newline, so "busy" gives 5; each field in extraHeaders needs
  // its own CRLF, since it is placed directly before Connection.
  std::string body = std::string(text) + "\n";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(extraHeaders) +
                       "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  closeGently(fd);
}

}  // namespace vellicor::support::http::wire
