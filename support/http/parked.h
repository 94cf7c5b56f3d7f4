// What the accepting loop reads of a request while it holds the
// connection, before a thread takes it: the bytes of its head (bounded),
// what the head says of its body, and whom the request counts against.
//
// Threads: a ParkedHead belongs to the holder of its connection; the
// functions may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vellicor::support::http::parked {

// What a parked connection may bring of a request before a thread takes
// it: the whole header of every usual client, and little memory for each
// of the many a server may hold.
constexpr std::size_t kParkedHead = 16 << 10;

class ParkedHead {
 public:
  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  bool Full() const { return bytes_.size() >= kParkedHead; }
  // How many more bytes may be read while parked.
  std::size_t Room() const { return Full() ? 0 : kParkedHead - bytes_.size(); }
  // Whether the bytes hold a whole request header.
  bool HoldsHeader() const { return holdsFrom(0); }
  std::string_view View() const { return bytes_; }

  // Receives what the socket has without waiting, at most Room() bytes,
  // through the caller's scratch buffer. The count (0 when the peer ended
  // its side), or -1 with errno set; a full head receives nothing and
  // gives -1 with EAGAIN.
  ssize_t Receive(int fd, std::span<char> scratch) {
    std::size_t want = std::min(Room(), scratch.size());
    if (want == 0) {
      errno = EAGAIN;
      return -1;
    }
    ssize_t n = ::recv(fd, scratch.data(), want, MSG_DONTWAIT);
    if (n <= 0) return n;
    std::size_t got = std::min(static_cast<std::size_t>(n), want);
    std::size_t from = bytes_.size();
    bytes_.append(scratch.data(), got);
    seenWhole_ = seenWhole_ || holdsFrom(from);
    return static_cast<ssize_t>(got);
  }
  // Whether the last Receive completed a header.
  bool Whole() const { return seenWhole_; }

  // What a thread read past its request, whatever its size.
  void Assign(std::string_view bytes) {
    bytes_.assign(bytes);
    seenWhole_ = HoldsHeader();
  }
  // Hands the bytes over and leaves the head empty, its memory freed.
  std::string Take() {
    std::string out;
    out.swap(bytes_);
    seenWhole_ = false;
    return out;
  }

 private:
  // Whether a header ends in the bytes; those before `from` were looked at
  // already, but for the three that a line end split by a read may begin.
  bool holdsFrom(std::size_t from) const {
    std::string_view rest(bytes_);
    rest.remove_prefix(std::min(rest.size(), from < 3 ? 0 : from - 3));
    return rest.find("\r\n\r\n") != std::string_view::npos || rest.find("\n\n") != std::string_view::npos;
  }

  std::string bytes_;
  bool seenWhole_ = false;
};

// What a request header held by the loop says: whether it announces a
// body of which nothing came yet, and whether the client waits to be told
// to send it. Anything unusual (several lengths, a length and a transfer
// coding, a length that is no number) counts as no body: the request goes
// to its thread, whose parser answers it.
struct HeadFacts {
  bool bodyToCome = false;
  bool expectContinue = false;
};
HeadFacts headFacts(std::string_view bytes);

// Whom a request counts against when places are shared: the credentials
// it carries (its Authorization field or the query parameter `param`,
// proven or not: a request that fails them is refused at once), else the
// address it comes from. A server that checks no credentials groups by
// address only: there any value would count as an owner of its own.
// `byToken` tells which.
std::string ownerOf(std::string_view head, std::string_view remote, std::string_view param, bool checked,
                    bool& byToken);

}  // namespace vellicor::support::http::parked
