// HTTP/1.1 on a connected socket, for the server's connection threads: the
// socket as a Beast stream with the time bounds of reads and writes, the
// reader of a request's body and the writer of its answer. The accepting
// loop (server.cpp) knows nothing of these but the functions at the end.
//
// Threads: a stream, its body reader and its answer writer belong to the
// one thread that serves the request; the free functions may be called
// from any thread on a socket that thread holds.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/http/http.h"

namespace vellicor::support::http::wire {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kBufferBeforeChunking = 4096;
constexpr std::size_t kMaxDrain = 256 * 1024;
// What is read away after an answer to a request whose body was left
// unread, before the connection is closed: enough for a chunk of the
// common upload clients, a short while.
constexpr std::size_t kMaxLinger = 64 << 20;
constexpr auto kLinger = std::chrono::seconds(3);
// How long a request whose body's bytes do not come keeps its place
// before it gives it up for as long as they do not come.
constexpr auto kHoldPlace = std::chrono::milliseconds(50);

// How a request reading its body gives its place up while the bytes do
// not come, and takes one back when they do. `leave` is false when the
// request keeps its place.
struct PlaceHooks {
  std::function<bool()> leave;
  std::function<void()> retake;
};

// A connected socket as a Beast stream. Reads honour an optional deadline,
// and a shutdown of the socket from another thread ends a blocked read.
class FdStream {
 public:
  explicit FdStream(int fd, const ServerOptions& options)
      : fd_(fd), writeTimeout_(options.writeTimeout), minSendRate_(options.minSendRate) {}

  // Every read gives up once the deadline has passed.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  // Each read gives up when no bytes came for that long; 0 is no limit.
  void SetReadTimeout(std::chrono::milliseconds timeout) { perRead_ = timeout; }
  // From now on, a read that waits for bytes gives the request's place up
  // meanwhile.
  void SetPlaceHooks(const PlaceHooks* hooks) { place_ = hooks; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer buf = *boost::asio::buffer_sequence_begin(buffers);
    if (buf.size() == 0) return 0;
    std::size_t n = receive(buf.data(), buf.size(), ec);
    if (!ec && n == 0) ec = boost::asio::error::eof;
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[16];
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    if (!beforeWrite(ec)) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return afterWrite(n, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  int fd() const { return fd_; }

  // Sends up to count bytes of the file from *offset, bound like every
  // other write.
  std::size_t SendFile(int file, off_t* offset, std::size_t count, error_code& ec) {
    ec = {};
    if (!beforeWrite(ec)) return 0;
    ssize_t n;
    do {
      n = ::sendfile(fd_, file, offset, count);
    } while (n < 0 && errno == EINTR);
    return afterWrite(n, ec);
  }

  // The writes of a new answer begin: its time counts from its first byte.
  void StartAnswer() {
    answerStart_.reset();
    written_ = 0;
  }

  // Receives what the socket has of up to n bytes, once some came, unless
  // the peer ends (partial_message), the time-out of a read or the
  // deadline passes, or the socket is shut down.
  std::size_t recvSome(void* p, std::size_t n, error_code& ec) {
    std::size_t got = receive(p, n, ec);
    if (!ec && got == 0) ec = bhttp::error::partial_message;
    return got;
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      error_code ec;
      std::size_t n = write_some(boost::asio::const_buffer(data.data(), data.size()), ec);
      if (ec) return false;
      data.remove_prefix(n);
    }
    return true;
  }

 private:
  // Up to n bytes once some came (0 at the peer's end), or the error.
  // What has come is taken at once, unless the deadline has passed.
  std::size_t receive(void* p, std::size_t n, error_code& ec) {
    ec = {};
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      ec = beast::error::timeout;
      return 0;
    }
    while (true) {
      ssize_t got = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (!awaitBytes(ec)) return 0;
    }
  }

  // Whether the answer may still be written; sets the socket's send
  // time-out to the time it has left, which grows with every byte the
  // client took.
  bool beforeWrite(error_code& ec) {
    if (writeTimeout_.count() == 0 || minSendRate_ == 0) return true;
    auto now = std::chrono::steady_clock::now();
    if (!answerStart_) answerStart_ = now;
    int unsent = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent < 0) unsent = 0;
    std::uint64_t taken = written_ - std::min<std::uint64_t>(written_, static_cast<std::uint64_t>(unsent));
    auto earned = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(static_cast<double>(taken) / static_cast<double>(minSendRate_)));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*answerStart_ + writeTimeout_ + earned - now);
    if (left.count() <= 0) {
      ec = beast::error::timeout;
      return false;
    }
    setSendTimeout(left);
    return true;
  }
  std::size_t afterWrite(ssize_t n, error_code& ec) {
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = beast::error::timeout;  // the socket's send time-out
      } else {
        ec.assign(errno, boost::system::system_category());
      }
      return 0;
    }
    written_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
  void setSendTimeout(std::chrono::milliseconds timeout) {
    if (timeout == sendTimeout_) return;
    auto ms = timeout.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0) sendTimeout_ = timeout;
  }

  // Waits until the socket can be read, the deadline or the time-out of a
  // read passing first. With place hooks, a request that has waited
  // kHoldPlace gives its place up for the rest of the wait, and has it
  // back before this returns.
  bool awaitBytes(error_code& ec) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::optional<Clock::time_point> until = deadline_;
    if (perRead_.count() > 0 && (!until || start + perRead_ < *until)) until = start + perRead_;
    std::optional<Clock::time_point> holdUntil;
    if (place_) holdUntil = start + kHoldPlace;
    bool away = false;
    auto done = [&](bool ok) {
      if (away) place_->retake();
      return ok;
    };
    while (true) {
      const auto now = Clock::now();
      if (until && now >= *until) {
        ec = beast::error::timeout;
        return done(false);
      }
      std::optional<Clock::time_point> wake = until;
      if (holdUntil && (!wake || *holdUntil < *wake)) wake = holdUntil;
      int ms = -1;
      if (wake) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now);
        ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, ms);
      if (r > 0) return done(true);
      if (r < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return done(false);
      }
      if (r == 0 && holdUntil && Clock::now() >= *holdUntil) {
        away = place_->leave();
        holdUntil.reset();
      }
    }
  }

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds perRead_{0};
  const PlaceHooks* place_ = nullptr;
  // The socket's send time-out as last set: unknown (-1) at first, since
  // the stream of an earlier request on the socket may have set it.
  const std::chrono::milliseconds writeTimeout_;
  const std::uint64_t minSendRate_;
  std::optional<std::chrono::steady_clock::time_point> answerStart_;
  std::uint64_t written_ = 0;  // bytes of the answer the socket took
  std::chrono::milliseconds sendTimeout_{-1};
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The body of one request, read as the caller asks for it. Bodies of
// known length and the data of each chunk are received straight into the
// caller's buffer, as much of it as has come; only what the header read
// brought along and the chunks' framing pass through the connection's
// buffer.
class BodyReader final : public Reader {
 public:
  // `continueSent`: the accepting loop told the client to go on already.
  BodyReader(FdStream& stream, beast::flat_buffer& buf, Parser& parser, bool expectContinue, bool continueSent,
             const ServerOptions& options)
      : stream_(stream),
        buf_(buf),
        parser_(parser),
        expectContinue_(expectContinue),
        sentContinue_(continueSent),
        options_(options) {}

  Result<std::size_t> Read(char* p, std::size_t n) override {
    if (failed_) return Fail(err_);
    if (done() || n == 0) return 0;
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      if (!stream_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return fail("write 100 Continue: connection closed");
    }
    if (options_.minBodyRate > 0 && options_.readBodyTimeout.count() > 0) stream_.SetDeadline(deadline());
    auto got = readSome(p, n);
    if (got) received_ += *got;
    return got;
  }

  // Whether the body is not read to its end.
  bool Unread() const { return !done() && !failed_; }
  // Whether what is left of the body is more than is read away to keep
  // the connection (or the client waits to be asked for it).
  bool TooMuchLeft() const {
    if (!Unread()) return false;
    if (expectContinue_ && !sentContinue_) return true;
    if (mode_ == Mode::Length) return left_ > kMaxDrain;
    if (mode_ == Mode::Unknown && !parser_.chunked()) {
      auto left = parser_.content_length_remaining();
      return left && *left > kMaxDrain;
    }
    return false;
  }

  // Reads and drops a small rest of the body; false when the connection
  // cannot be used for another request.
  bool Drain() {
    if (done()) return true;
    if (failed_ || (expectContinue_ && !sentContinue_)) return false;
    char scratch[16384];
    std::size_t total = 0;
    while (!done()) {
      auto n = Read(scratch, sizeof scratch);
      if (!n) return false;
      total += *n;
      if (total > kMaxDrain) return false;
    }
    return true;
  }

 private:
  enum class Mode { Unknown, Length, Chunked, Parser };
  enum class Chunk { Size, Data, DataEnd, Trailer, Done };
  static constexpr std::size_t kMaxChunkLine = 4096;
  static constexpr std::size_t kLargeChunk = 16384;
  static constexpr std::size_t kFramingRead = 64;

  // Up to n bytes of the body, the first read deciding how it is framed.
  Result<std::size_t> readSome(char* p, std::size_t n) {
    if (mode_ == Mode::Unknown) {
      if (parser_.chunked()) {
        mode_ = Mode::Chunked;
      } else if (auto left = parser_.content_length_remaining()) {
        mode_ = Mode::Length;
        left_ = *left;
      } else {
        mode_ = Mode::Parser;
      }
    }
    if (mode_ == Mode::Length) {
      auto got = data(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
      if (got) left_ -= *got;
      return got;
    }
    if (mode_ == Mode::Chunked) return chunked(p, n);
    parser_.get().body().data = p;
    parser_.get().body().size = n;
    error_code ec;
    bhttp::read(stream_, buf_, parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return fail("read request body: " + ec.message());
    return n - parser_.get().body().size;
  }

  // When the bytes received so far are due: the body's start and a second
  // for every minBodyRate bytes past the time-out of a read.
  std::chrono::steady_clock::time_point deadline() {
    auto now = std::chrono::steady_clock::now();
    if (!start_) start_ = now;
    auto earned = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(static_cast<double>(received_) / static_cast<double>(options_.minBodyRate)));
    return *start_ + options_.readBodyTimeout + earned;
  }

  // Up to n body bytes: first those already buffered, else from the socket.
  Result<std::size_t> data(char* p, std::size_t n) {
    if (buf_.size() > 0) {
      std::size_t take = std::min(n, buf_.size());
      std::memcpy(p, buf_.data().data(), take);
      buf_.consume(take);
      return take;
    }
    error_code ec;
    std::size_t got = stream_.recvSome(p, n, ec);
    if (ec) return fail("read request body: " + ec.message());
    return got;
  }

  // One line of the chunk framing, without its line end.
  bool line(std::string& out) {
    while (true) {
      std::string_view have(static_cast<const char*>(buf_.data().data()), buf_.size());
      if (auto end = have.find('\n'); end != std::string_view::npos) {
        out.assign(have.substr(0, end));
        if (!out.empty() && out.back() == '\r') out.pop_back();
        buf_.consume(end + 1);
        return true;
      }
      if (have.size() > kMaxChunkLine) return (void)fail("read request body: chunk line too long"), false;
      // After a large chunk only its framing is read here, so that the next
      // chunk's data is received straight into the caller's buffer; small
      // chunks are read many at once.
      error_code ec;
      std::size_t got = stream_.read_some(buf_.prepare(largeChunks_ ? kFramingRead : 65536), ec);
      if (ec) return (void)fail("read request body: " + ec.message()), false;
      buf_.commit(got);
    }
  }

  Result<std::size_t> chunked(char* p, std::size_t n) {
    std::string text;
    while (true) {
      switch (chunk_) {
        case Chunk::Size: {
          if (!line(text)) return Fail(err_);
          std::string_view digits(text);
          digits = digits.substr(0, digits.find(';'));
          while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
          std::uint64_t size = 0;
          auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
          if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
            return fail("read request body: bad chunk size");
          chunkLeft_ = size;
          largeChunks_ = size >= kLargeChunk;
          chunk_ = size == 0 ? Chunk::Trailer : Chunk::Data;
          break;
        }
        case Chunk::Data: {
          auto got = data(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, chunkLeft_)));
          if (!got) return got;
          chunkLeft_ -= *got;
          if (chunkLeft_ == 0) chunk_ = Chunk::DataEnd;
          return got;
        }
        case Chunk::DataEnd:
          if (!line(text)) return Fail(err_);
          if (!text.empty()) return fail("read request body: bad chunk end");
          chunk_ = Chunk::Size;
          break;
        case Chunk::Trailer:
          if (!line(text)) return Fail(err_);
          if (text.empty()) chunk_ = Chunk::Done;
          break;
        case Chunk::Done: return 0;
      }
    }
  }

  std::unexpected<Error> fail(std::string text) {
    failed_ = true;
    err_ = Error::New(std::move(text));
    return Fail(err_);
  }

  bool done() const {
    switch (mode_) {
      case Mode::Length: return left_ == 0;
      case Mode::Chunked: return chunk_ == Chunk::Done;
      default: return parser_.is_done();
    }
  }

  FdStream& stream_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  Mode mode_ = Mode::Unknown;
  std::uint64_t left_ = 0;  // body bytes still to come (Mode::Length)
  Chunk chunk_ = Chunk::Size;
  std::uint64_t chunkLeft_ = 0;  // bytes of the current chunk still to come
  bool largeChunks_ = false;     // whether the last chunk was large
  bool expectContinue_;
  bool sentContinue_;
  bool failed_ = false;
  Error err_;
  const ServerOptions& options_;
  std::optional<std::chrono::steady_clock::time_point> start_;  // of the first read
  std::uint64_t received_ = 0;
};

inline bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

class ResponseWriterImpl final : public ResponseWriter {
 public:
  ResponseWriterImpl(FdStream& stream, const Request& req, const BodyReader& body, unsigned version, bool keepAlive,
                     std::chrono::seconds announcedIdle, std::function<void()> trust)
      : stream_(stream),
        req_(req),
        body_(body),
        head_(req.method == "HEAD"),
        version_(version),
        keepAlive_(keepAlive),
        announcedIdle_(announcedIdle),
        trust_(std::move(trust)) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
  }

  Result<std::size_t> Write(std::string_view data) override {
    if (aborted_ || failed_) return Fail(Error::New("http: connection has been closed"));
    if (status_ == 0) WriteHeader(200);
    if (!bodyAllowed(status_))
      return Fail(Error::New("http: request method or response status code does not allow body"));
    if (data.empty()) return 0;
    if (!headSent_) {
      if (!headers_.Has("Content-Length") && buf_.size() + data.size() <= kBufferBeforeChunking) {
        buf_.append(data);
        return data.size();
      }
      if (!sendHead()) return Fail(Error::New("http: connection has been closed"));
      if (!buf_.empty()) {
        std::string pending = std::move(buf_);
        buf_.clear();
        if (!sendBody(pending)) return Fail(err_);
      }
    }
    if (!sendBody(data)) return Fail(err_);
    return data.size();
  }

  Result<std::size_t> WriteFile(int fd, std::int64_t offset, std::size_t count) override {
    if (aborted_ || failed_) return Fail(Error::New("http: connection has been closed"));
    if (status_ == 0) WriteHeader(200);
    // The kernel copies the file to the socket when the answer's length is
    // declared and nothing of its body is buffered; otherwise the bytes go
    // the usual way.
    if (!bodyAllowed(status_) || !headers_.Has("Content-Length") || (!headSent_ && !buf_.empty()))
      return ResponseWriter::WriteFile(fd, offset, count);
    if (!headSent_ && !sendHead()) return Fail(Error::New("http: connection has been closed"));
    if (!declared_ || sent_ + count > *declared_) return ResponseWriter::WriteFile(fd, offset, count);
    if (head_) return count;
    off_t at = offset;
    std::size_t done = 0;
    while (done < count) {
      error_code ec;
      std::size_t n = stream_.SendFile(fd, &at, count - done, ec);
      if (ec || n == 0) {
        failed_ = true;
        err_ = Error::New(ec ? "write response body: " + ec.message()
                             : std::string("write response body: the file ended early"));
        return Fail(err_);
      }
      done += n;
      sent_ += n;
    }
    return done;
  }

  void Abort(std::string_view reason) override {
    if (aborted_) return;
    aborted_ = true;
    std::fprintf(stderr, "http: aborting request %s %s from %s: %.*s\n", req_.method.c_str(), req_.target.c_str(),
                 req_.remoteAddr.c_str(), static_cast<int>(reason.size()), reason.data());
  }
  bool Aborted() const override { return aborted_; }

  void Trust() override {
    if (trust_) std::exchange(trust_, nullptr)();
  }
  void CloseAfterAnswer() override {
    closeAfter_ = true;
    refused_ = true;
  }
  // Whether the connection ends after the answer, its body left unread.
  bool Refused() const { return refused_; }
  // Whether the whole answer went out.
  bool Sent() const { return headSent_ && !aborted_ && !failed_ && (head_ || !declared_ || sent_ == *declared_); }

  // Completes the answer; false when the connection must be closed.
  bool Finish() {
    if (aborted_ || failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!headSent_) return sendWhole();
    if (!head_ && bodyAllowed(status_)) {
      res_.body().data = nullptr;
      res_.body().size = 0;
      res_.body().more = false;
      error_code ec;
      bhttp::write(stream_, *sr_, ec);
      if (ec) return (void)(failed_ = true), false;
    }
    if (declared_ && sent_ != *declared_) return false;
    return keepAlive_ && !closeAfter_;
  }

 private:
  void fillHeader() {
    res_.version(version_);
    res_.result(static_cast<unsigned>(status_));
    for (const auto& [name, value] : headers_.All()) res_.insert(name, value);
    if (!headers_.Has("Date")) res_.set(bhttp::field::date, FormatHTTPDate(std::chrono::system_clock::now()));
    if (auto cl = headers_.Lookup("Content-Length")) {
      try {
        declared_ = std::stoull(*cl);
      } catch (...) {
        res_.erase(bhttp::field::content_length);
      }
    }
  }

  void setConnection() {
    if (!keepAlive_ || closeAfter_ || body_.TooMuchLeft()) {
      res_.keep_alive(false);
      keepAlive_ = false;
      return;
    }
    if (version_ == 10) res_.keep_alive(true);
    if (auto idle = announcedIdle_.count(); idle > 0) res_.set("Keep-Alive", "timeout=" + std::to_string(idle));
  }

  bool sendWhole() {
    headSent_ = true;
    stream_.StartAnswer();
    fillHeader();
    bool allowed = bodyAllowed(status_);
    if (allowed && !declared_ && !(head_ && buf_.empty())) {
      res_.content_length(buf_.size());
      declared_ = buf_.size();
    }
    if (!allowed) declared_.reset();
    setConnection();
    if (head_ || !allowed) {
      res_.body().data = nullptr;
      res_.body().size = 0;
    } else {
      res_.body().data = buf_.data();
      res_.body().size = buf_.size();
      sent_ = buf_.size();
    }
    res_.body().more = false;
    sr_.emplace(res_);
    error_code ec;
    bhttp::write(stream_, *sr_, ec);
    if (ec) return (void)(failed_ = true), false;
    if (head_) return keepAlive_;
    return keepAlive_ && (!declared_ || sent_ == *declared_);
  }

  bool sendHead() {
    headSent_ = true;
    stream_.StartAnswer();
    fillHeader();
    if (!declared_ && bodyAllowed(status_)) {
      if (version_ >= 11) {
        res_.chunked(true);
      } else {
        closeAfter_ = true;
      }
    }
    setConnection();
    res_.body().data = nullptr;
    res_.body().size = 0;
    res_.body().more = true;
    sr_.emplace(res_);
    error_code ec;
    bhttp::write_header(stream_, *sr_, ec);
    if (ec) {
      failed_ = true;
      err_ = Error::New("write response header: " + ec.message());
      return false;
    }
    return true;
  }

  bool sendBody(std::string_view data) {
    if (declared_ && sent_ + data.size() > *declared_) {
      err_ = Error::New("http: wrote more than the declared Content-Length");
      return false;
    }
    sent_ += data.size();
    if (head_) return true;
    res_.body().data = const_cast<char*>(data.data());
    res_.body().size = data.size();
    res_.body().more = true;
    error_code ec;
    bhttp::write(stream_, *sr_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      err_ = Error::New("write response body: " + ec.message());
      return false;
    }
    return true;
  }

  FdStream& stream_;
  const Request& req_;
  const BodyReader& body_;
  bool head_;
  unsigned version_;
  bool keepAlive_;
  const std::chrono::seconds announcedIdle_;
  Headers headers_;
  int status_ = 0;
  bool headSent_ = false;
  bool aborted_ = false;
  bool failed_ = false;
  bool closeAfter_ = false;
  bool refused_ = false;
  std::function<void()> trust_;
  Error err_;
  std::string buf_;
  std::optional<std::uint64_t> declared_;
  std::uint64_t sent_ = 0;
  bhttp::response<bhttp::buffer_body> res_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr_;
};

// "address:port" of a peer, an IPv6 address in brackets.
std::string peerAddress(const sockaddr_storage& ss);
// Ends a connection after its last answer: nothing more is sent, and what
// the client sent already is read away without waiting, so that closing
// does not reset the connection before the client has read the answer.
void closeGently(int fd);
// Ends a connection after an answer that its client may still be sending
// the request of (a refusal before the body was read): the answer and the
// end go out first, and what comes in is read away for a while, so that
// the client can send the rest and read the answer before the connection
// is reset. It blocks for up to a few seconds.
void lingerClose(int fd);
// Sends a short whole answer on a socket that has sent nothing of one yet,
// without waiting (its send buffer takes the few bytes), and ends the
// connection with closeGently.
void answerAndClose(int fd, int status, std::string_view text, std::string_view extraHeaders = {});

}  // namespace vellicor::support::http::wire
