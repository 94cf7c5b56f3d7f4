#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>

#include "support/http/http.h"
#include "support/http/server_testing.h"
#include "support/text/ascii.h"

namespace vellicor::support::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

const ErrorKind ServerClosedKind("http: Server closed");

const Error& ServerClosedError() {
  static const Error err = Error::New(ServerClosedKind, "http: Server closed");
  return err;
}

namespace {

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
  BodyReader(FdStream& stream, beast::flat_buffer& buf, Parser& parser, bool expectContinue,
             const ServerOptions& options)
      : stream_(stream), buf_(buf), parser_(parser), expectContinue_(expectContinue), options_(options) {}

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
  bool sentContinue_ = false;
  bool failed_ = false;
  Error err_;
  const ServerOptions& options_;
  std::optional<std::chrono::steady_clock::time_point> start_;  // of the first read
  std::uint64_t received_ = 0;
};

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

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

// Ends a connection after its last answer: nothing more is sent, and what
// the client sent already is read away without waiting, so that closing
// does not reset the connection before the client has read the answer.
void closeGently(int fd) {
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
}

// Ends a connection after an answer that its client may still be sending
// the request of (a refusal before the body was read): the answer and the
// end go out first, and what comes in is read away for a while, so that
// the client can send the rest and read the answer before the connection
// is reset.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + kLinger;
  char scratch[65536];
  std::size_t total = 0;
  while (total < kMaxLinger) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

// The answer to a connection beyond the limit, sent without waiting: the
// socket has sent nothing yet, and its send buffer takes the few bytes.
void refuseBusy(int fd, std::size_t limit) {
  std::string body = "the server is serving its limit of " + std::to_string(limit) + " connections; try again\n";
  std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  closeGently(fd);
}

// What a parked connection may bring of a request before a thread takes
// it: the whole header of every usual client, and little memory for each
// of the many a server may hold.
constexpr std::size_t kParkedHead = 16 << 10;
constexpr std::size_t kAcceptsAtOnce = 64;
// How long a new connection has to send its request before, at the bound
// of parked connections, a newer one may take its place: however fast
// strangers connect again, a client's request has the time to come.
constexpr auto kEvictAfter = std::chrono::milliseconds(50);
// How long accepting rests when the process has no descriptor to give.
constexpr auto kAcceptRest = std::chrono::milliseconds(50);

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";

// How many connections a server may park: a thousand, or a quarter of
// the descriptors the process may open when that is less, so that
// strangers cannot take the descriptors that jobs need.
std::size_t parkedForDescriptors() {
  constexpr std::size_t kMost = 1024, kLeast = 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), kLeast, kMost);
}

// What came of a parked connection's next request: at most kParkedHead
// bytes are read while it is parked, and a thread reads the rest of a
// longer header. What a thread hands back after an answer (the start of
// a pipelined request) may be longer; such a head is full, and nothing
// more is read into it. Every length here is kept from wrapping round.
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

// The value of the query parameter `name` in the request line, or empty.
std::string_view queryParam(std::string_view head, std::string_view name) {
  if (name.empty()) return {};
  std::string_view line = head.substr(0, head.find('\n'));
  std::size_t q = line.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = line.substr(q + 1);
  query = query.substr(0, query.find_first_of(" #\r"));
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
  }
  return {};
}

// Whom a request counts against when places are shared: the credentials
// it carries (its Authorization field or the query parameter `param`,
// proven or not: a request that fails them is refused at once), else the
// address it comes from. A server that checks no credentials groups by
// address only: there any value would count as an owner of its own.
// `byToken` tells which.
std::string ownerOf(std::string_view head, std::string_view remote, std::string_view param, bool checked,
                    bool& byToken) {
  constexpr std::string_view kName = "authorization:";
  std::size_t at = checked ? head.find('\n') : std::string_view::npos;
  while (at != std::string_view::npos) {
    std::string_view line = head.substr(at + 1);
    std::size_t end = line.find('\n');
    line = line.substr(0, end);
    if (line.empty() || line == "\r") break;  // the end of the header
    if (text::HasPrefixFoldASCII(line, kName)) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
      if (!value.empty()) {
        byToken = true;
        return "credentials " + std::string(value);
      }
    }
    at = end == std::string_view::npos ? end : at + 1 + end;
  }
  if (std::string_view value = checked ? queryParam(head, param) : std::string_view(); !value.empty()) {
    byToken = true;
    return "credentials " + std::string(value);
  }
  byToken = false;
  std::string_view host = remote.substr(0, remote.rfind(':'));
  return "address " + std::string(host);
}

// Counts of the servers' places, over the whole process, for tests.
struct PlaceCounts {
  std::atomic<std::uint64_t> waitedWithCredentials{0}, waitedWithout{0}, refused{0}, evicted{0}, evictedWithBytes{0};
};
PlaceCounts& placeCounts() {
  static PlaceCounts counts;
  return counts;
}

}  // namespace

namespace testing {
PlaceCounters Counters() {
  auto& c = placeCounts();
  return {.waitedWithCredentials = c.waitedWithCredentials.load(),
          .waitedWithout = c.waitedWithout.load(),
          .refused = c.refused.load(),
          .evicted = c.evicted.load(),
          .evictedWithBytes = c.evictedWithBytes.load()};
}
}  // namespace testing

struct Server::State {
  using Clock = std::chrono::steady_clock;
  struct Loop;
  // An accepted connection. Between requests it is parked on the loop that
  // accepted it, which reads what comes of the next request's header
  // without a thread; once the header is in, the connection waits on the
  // loop for a place, and is then served on a thread of its own.
  struct Conn {
    int fd;
    std::string remote;
    Loop* loop;
    bool busy = false;        // guarded by mu: on its thread
    bool trusted = false;     // guarded by mu: a request on it proved who sent it
    bool placed = false;      // guarded by mu: its request holds a place
    bool stranger = false;    // guarded by mu: the place it holds counts against maxUntrusted
    std::uint64_t seq = 0;    // its order of arrival on its loop
    std::uint64_t order = 0;  // its place among its loop's strangers
    Clock::time_point acceptedAt;
    // Whom its request counts against (ownerOf), set when it waits.
    std::string owner;
    bool byToken = false;
    // The round of its loop's dispatch that first looks for a place for
    // its request: placed in a later one, it waited.
    std::uint64_t firstTry = 0;
    bool queued = false;  // in its loop's waiting (its loop's)
    bool shed = false;    // guarded by mu: let go while its body was slow to come
    // Held by its loop while parked or waiting, by its thread while busy:
    bool fresh = true;     // it has not sent a request yet
    bool started = false;  // bytes of its next request came
    bool watched = false;  // in the loop's poll set
    ParkedHead head;       // what came of that request while parked
    // Parked: when it is closed unless its request has come. Waiting or
    // busy: by when the rest of a header not parked whole must come.
    std::optional<Clock::time_point> deadline;
    Clock::time_point waitUntil;  // waiting: when it is refused
  };
  // The accepting loop of one listener; it holds the connections parked on
  // it and those waiting for a place. Its members are its thread's, but
  // for those guarded by mu.
  struct Loop {
    // Its descriptors are closed when it ends, or with it when it never ran.
    ~Loop() {
      if (epfd >= 0) ::close(epfd);
      if (wakeFd >= 0) ::close(wakeFd);
    }
    std::shared_ptr<Listener> listener;
    int epfd = -1;
    int wakeFd = -1;
    bool polling = false;                                  // whether the listener is in the poll set
    std::optional<Clock::time_point> restUntil;            // accepting rests, for want of descriptors
    std::size_t held = 0;                                  // connections parked and waiting
    std::set<std::pair<Clock::time_point, Conn*>> timers;  // the parked ones' deadlines
    // The parked and waiting connections on which no request proved who
    // sent it, oldest first: at the bound, the first to go.
    std::set<std::pair<std::uint64_t, Conn*>> strangers;
    std::uint64_t accepted = 0;
    std::uint64_t dispatches = 0;  // rounds of dispatch so far
    // Whether a place may have come free (the loop was woken) or a request
    // come to wait since the last round: else a round would place nothing.
    bool toDispatch = true;
    std::deque<Conn*> waiting[2];  // for a place, oldest first: [proven, strangers]
    std::vector<Conn*> returned;   // guarded by mu: kept alive by their threads
    bool gone = false;             // guarded by mu: the loop has ended
  };

  Handler handler;
  ServerOptions options;
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;                              // guarded by mu
  std::vector<std::shared_ptr<Listener>> listeners;  // guarded by mu
  std::vector<std::shared_ptr<Loop>> loops;          // guarded by mu; kept until the end
  std::set<Conn*> conns;                             // guarded by mu
  std::size_t busy = 0;                              // guarded by mu: places held
  std::size_t busyUntrusted = 0;                     // guarded by mu: of those, the strangers' (Conn::stranger)
  // Guarded by mu: the places each owner holds (Conn::owner).
  std::unordered_map<std::string, std::size_t> shares;
  std::size_t retaking = 0;     // guarded by mu: requests waiting to have their place back
  std::size_t bodyWaiters = 0;  // guarded by mu: requests that gave it up while their body is slow to come
  // Guarded by mu: of those, the ones on connections that proved nothing,
  // oldest first: at the bound of body waiters, the first to go.
  std::set<std::pair<Clock::time_point, Conn*>> slowStrangers;
  int threads = 0;  // guarded by mu: loops and connection threads

  // Wakes every running loop: a place may have come free, a connection
  // come back, or the server be closing. Holds mu.
  void wakeAll() {
    for (const auto& loop : loops) {
      if (loop->gone) continue;
      std::uint64_t one = 1;
      (void)!::write(loop->wakeFd, &one, sizeof one);
    }
  }
  void stopListeners() {
    for (auto& l : listeners) ::shutdown(l->fd(), SHUT_RDWR);
    wakeAll();
  }
  // Whether the connection's request may take a place. One that gave its
  // place up while its body was slow goes before those that wait for
  // their first; those share the places fairly: none of their owners
  // holds more than a share that leaves room for one more owner, and
  // requests that carry no credentials and come on a connection that has
  // not proved who it is hold no more than maxUntrusted in all. Holds mu.
  bool placeFor(const Conn& c, bool back) const {
    if (options.maxConnections > 0 && busy + (back ? 0 : retaking) >= options.maxConnections) return false;
    if (back) return true;
    if (options.checksCredentials && !c.trusted && !c.byToken && options.maxUntrusted > 0 &&
        busyUntrusted >= options.maxUntrusted)
      return false;
    if (options.maxConnections == 0) return true;
    auto it = shares.find(c.owner);
    std::size_t others = shares.size() - (it == shares.end() ? 0 : 1);
    std::size_t share = std::max<std::size_t>(1, options.maxConnections / (others + 2));
    return it == shares.end() || it->second < share;
  }
  void takePlace(Conn& c) {
    ++busy;
    c.placed = true;
    c.stranger = !c.trusted && !c.byToken;
    if (c.stranger) ++busyUntrusted;
    ++shares[c.owner];
  }
  void givePlace(Conn& c) {
    if (!c.placed) return;
    --busy;
    c.placed = false;
    if (c.stranger) --busyUntrusted;
    c.stranger = false;
    if (auto it = shares.find(c.owner); it != shares.end() && --it->second == 0) shares.erase(it);
  }
  // A request waiting for its body's bytes gives its place up. When as
  // many do already as connections may be parked, the oldest of them on a
  // connection that proved nothing is let go (its socket shut, which ends
  // its wait); when all of them proved who they are, this one keeps its
  // place. On its thread.
  bool leavePlace(Conn& c) {
    std::lock_guard lock(mu);
    if (!c.placed || closing) return false;
    if (options.maxParked > 0 && bodyWaiters >= options.maxParked) {
      if (slowStrangers.empty()) return false;
      Conn* oldest = slowStrangers.begin()->second;
      slowStrangers.erase(slowStrangers.begin());
      oldest->shed = true;
      --bodyWaiters;
      ::shutdown(oldest->fd, SHUT_RDWR);
      placeCounts().evicted.fetch_add(1, std::memory_order_relaxed);
      placeCounts().evictedWithBytes.fetch_add(1, std::memory_order_relaxed);
    }
    givePlace(c);
    ++bodyWaiters;
    if (!c.trusted) slowStrangers.emplace(c.acceptedAt, &c);
    wakeAll();
    cv.notify_all();
    return true;
  }
  void retakePlace(Conn& c) {
    std::unique_lock lock(mu);
    slowStrangers.erase({c.acceptedAt, &c});
    // One let go has no place to take back: its reads fail from now on.
    if (c.shed) return;
    ++retaking;
    cv.wait(lock, [&] { return closing || placeFor(c, true); });
    --retaking;
    --bodyWaiters;
    takePlace(c);
  }
  std::size_t limitReached() const {
    if (options.maxConnections > 0 && busy >= options.maxConnections) return options.maxConnections;
    return options.maxUntrusted;
  }
  // Closes the connection and forgets it. Holds mu.
  void release(Conn* conn) {
    conns.erase(conn);
    ::close(conn->fd);
    delete conn;
    cv.notify_all();
  }
  void trust(Conn& c) {
    std::lock_guard lock(mu);
    if (c.trusted) return;
    c.trusted = true;
    if (c.placed && c.stranger) {
      --busyUntrusted;
      c.stranger = false;
    }
    slowStrangers.erase({c.acceptedAt, &c});
    wakeAll();
  }

  // The loop of Serve: accepts, parks, gives places, and lets go of the
  // connections whose time is up, until the server closes or accepting
  // fails.
  Error run(const std::shared_ptr<State>& self, Loop& loop);
  Error acceptSome(Loop& loop, Clock::time_point now);
  enum class Read { Nothing, Bytes, Gone };
  // Reads what came on a parked connection; a whole header (or as much as
  // a parked one may bring) sends it to wait for a place.
  Read readParked(Loop& loop, Conn* c, Clock::time_point now);
  // Parks a connection that its thread kept alive.
  void park(Loop& loop, Conn* c, Clock::time_point now);
  void toWaiting(Loop& loop, Conn* c, Clock::time_point now);
  void setTimer(Loop& loop, Conn* c, std::optional<Clock::time_point> deadline);
  void unwatch(Loop& loop, Conn* c);
  // Lets go of a connection the loop holds.
  void drop(Loop& loop, Conn* c);
  // Gives places to waiting connections, the proven ones first.
  void dispatch(const std::shared_ptr<State>& self, Loop& loop);
  // Answers 503 to the connections that waited their time for a place.
  void refuseExpired(Loop& loop, Clock::time_point now);
  // Closes the parked connections whose time is up, but for one whose
  // request has just begun to come: that one is served.
  void expireParked(Loop& loop, Clock::time_point now);
  void watchListener(Loop& loop, Clock::time_point now);
  // When a new connection may take the place of the oldest parked or
  // waiting stranger; nothing when there is none.
  std::optional<Clock::time_point> evictionAt(const Loop& loop) const {
    if (loop.strangers.empty()) return std::nullopt;
    return loop.strangers.begin()->second->acceptedAt + kEvictAfter;
  }
  // Whether the parked connections are at their bound.
  bool full(const Loop& loop) const { return options.maxParked > 0 && loop.held >= options.maxParked; }
  int nextWake(const Loop& loop, Clock::time_point now) const;
  // Lets go of everything the loop holds, once the server closes.
  void endLoop(Loop& loop);

  // Serves the connection's request on a thread of its own.
  static void start(const std::shared_ptr<State>& st, Conn* conn);
  // Serves one request; true when the connection is kept for the next.
  bool serveRequest(Conn& c);
  // The connection's thread is done: it goes back to its loop or is closed.
  void finish(Conn* c, bool keep);
};

void Server::State::start(const std::shared_ptr<State>& st, Conn* conn) {
  try {
    std::thread([st, conn] {
      bool keep = false;
      try {
        keep = st->serveRequest(*conn);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: connection from %s failed: %s\n", conn->remote.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "http: connection from %s failed\n", conn->remote.c_str());
      }
      st->finish(conn, keep);
    }).detach();
  } catch (const std::system_error&) {
    st->finish(conn, false);
  }
}

void Server::State::finish(Conn* c, bool keep) {
  std::lock_guard lock(mu);
  c->busy = false;
  givePlace(*c);
  if (keep && !closing && !c->loop->gone) {
    c->loop->returned.push_back(c);
  } else {
    release(c);
  }
  --threads;
  cv.notify_all();
  wakeAll();
}

Error Server::State::run(const std::shared_ptr<State>& self, Loop& loop) {
  epoll_event events[64];
  while (true) {
    std::vector<Conn*> back;
    {
      std::lock_guard lock(mu);
      if (closing) return ServerClosedError();
      back.swap(loop.returned);
    }
    auto now = Clock::now();
    for (Conn* c : back) park(loop, c, now);
    dispatch(self, loop);
    refuseExpired(loop, now);
    watchListener(loop, now);
    int n = ::epoll_wait(loop.epfd, events, std::size(events), nextWake(loop, now));
    if (n < 0 && errno != EINTR) return Error::New("epoll_wait: " + ErrnoText(errno));
    now = Clock::now();
    // New connections are taken after the parked ones' events: taking one
    // at the bound closes the oldest stranger, whose event may be later
    // in this batch.
    bool accept = false;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &loop.wakeFd) {
        std::uint64_t count;
        (void)!::read(loop.wakeFd, &count, sizeof count);
        loop.toDispatch = true;
      } else if (tag == &loop.listener) {
        accept = true;
      } else {
        (void)readParked(loop, static_cast<Conn*>(tag), now);
      }
    }
    if (accept) {
      if (Error err = acceptSome(loop, now)) return err;
    }
    expireParked(loop, now);
  }
}

Error Server::State::acceptSome(Loop& loop, Clock::time_point now) {
  for (std::size_t i = 0; i < kAcceptsAtOnce; ++i) {
    // At the bound, a new connection takes the place of the oldest parked
    // or waiting one that has not proved who it is, if there is one.
    const bool atBound = full(loop);
    if (atBound) {
      auto at = evictionAt(loop);
      if (!at || *at > now) return {};
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(loop.listener->fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return {};
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      {
        std::lock_guard lock(mu);
        if (closing) return {};
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        loop.restUntil = now + kAcceptRest;
        return {};
      }
      return Error::New("accept tcp: " + ErrnoText(err));
    }
    if (atBound) {
      Conn* oldest = loop.strangers.begin()->second;
      placeCounts().evicted.fetch_add(1, std::memory_order_relaxed);
      if (oldest->started || oldest->queued) placeCounts().evictedWithBytes.fetch_add(1, std::memory_order_relaxed);
      drop(loop, oldest);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Conn{.fd = fd, .remote = peerAddress(ss), .loop = &loop};
    c->seq = ++loop.accepted;
    c->acceptedAt = now;
    {
      std::lock_guard lock(mu);
      if (closing) {
        ::close(fd);
        delete c;
        return {};
      }
      conns.insert(c);
    }
    ++loop.held;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (::epoll_ctl(loop.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      drop(loop, c);
      continue;
    }
    c->watched = true;
    c->order = c->seq;
    loop.strangers.emplace(c->order, c);
    if (options.readHeaderTimeout.count() > 0) setTimer(loop, c, now + options.readHeaderTimeout);
    // What came with the connection is read at once: a client that sent
    // its request is no longer among the parked strangers.
    (void)readParked(loop, c, now);
  }
  return {};
}

Server::State::Read Server::State::readParked(Loop& loop, Conn* c, Clock::time_point now) {
  // A head that holds as much as a parked connection may bring goes to
  // its thread, which reads the rest of it.
  if (c->head.Full() || c->head.Whole()) {
    toWaiting(loop, c, now);
    return Read::Bytes;
  }
  char scratch[kParkedHead];
  ssize_t n = c->head.Receive(c->fd, scratch);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Read::Nothing;
  if (n <= 0) {
    drop(loop, c);
    return Read::Gone;
  }
  if (!c->started) {
    c->started = true;
    // A kept-alive connection's header has its time from its first byte.
    if (!c->fresh) {
      setTimer(loop, c,
               options.readHeaderTimeout.count() > 0 ? std::optional(now + options.readHeaderTimeout) : std::nullopt);
    }
  }
  if (c->head.Whole() || c->head.Full()) toWaiting(loop, c, now);
  return Read::Bytes;
}

void Server::State::park(Loop& loop, Conn* c, Clock::time_point now) {
  ++loop.held;
  c->started = !c->head.empty();
  // An idle connection may wait the idle time for its next request; a
  // header has the header time-out, from the end of the last answer when
  // there is no idle time.
  std::optional<Clock::time_point> deadline;
  if (!c->started && options.idleTimeout.count() > 0) {
    deadline = now + options.idleTimeout;
  } else if (options.readHeaderTimeout.count() > 0) {
    deadline = now + options.readHeaderTimeout;
  }
  c->deadline = deadline;
  if (c->started && (c->head.Whole() || c->head.Full())) return toWaiting(loop, c, now);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  if (::epoll_ctl(loop.epfd, EPOLL_CTL_ADD, c->fd, &ev) != 0) return drop(loop, c);
  c->watched = true;
  if (deadline) loop.timers.emplace(*deadline, c);
  bool trusted;
  {
    std::lock_guard lock(mu);
    trusted = c->trusted;
  }
  if (!trusted) {
    c->order = c->seq;
    loop.strangers.emplace(c->order, c);
  }
}

void Server::State::setTimer(Loop& loop, Conn* c, std::optional<Clock::time_point> deadline) {
  if (c->deadline) loop.timers.erase({*c->deadline, c});
  c->deadline = deadline;
  if (deadline) loop.timers.emplace(*deadline, c);
}

void Server::State::unwatch(Loop& loop, Conn* c) {
  if (c->watched) ::epoll_ctl(loop.epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  c->watched = false;
  if (c->deadline) loop.timers.erase({*c->deadline, c});
  loop.strangers.erase({c->order, c});
}

void Server::State::toWaiting(Loop& loop, Conn* c, Clock::time_point now) {
  unwatch(loop, c);
  c->waitUntil = now + options.waitForPlace;
  c->firstTry = loop.dispatches + 1;
  bool byToken = false;
  std::string owner = ownerOf(c->head.View(), c->remote, options.credentialParam, options.checksCredentials, byToken);
  // Only its thread changes whether it is trusted, and it has none now.
  bool trusted;
  {
    std::lock_guard lock(mu);
    trusted = c->trusted;
    // A request without credentials on a connection that proved who it is
    // counts against whom it proved to be.
    if (byToken || !trusted || c->owner.empty()) {
      c->owner = std::move(owner);
      c->byToken = byToken;
    }
  }
  loop.waiting[trusted ? 0 : 1].push_back(c);
  c->queued = true;
  loop.toDispatch = true;
  // A stranger's request that waits may be let go at the bound like a
  // parked stranger: a full header proves nothing. One that carries
  // credentials, which its handler has yet to check, goes after those
  // that carry none.
  if (!trusted) {
    c->order = c->seq + (c->byToken ? std::uint64_t{1} << 62 : 0);
    loop.strangers.emplace(c->order, c);
  }
}

void Server::State::drop(Loop& loop, Conn* c) {
  unwatch(loop, c);
  if (c->queued) {
    // It is in one queue once, most often near its front: the oldest
    // stranger is the one let go at the bound.
    for (auto& queue : loop.waiting) {
      if (auto it = std::ranges::find(queue, c); it != queue.end()) {
        queue.erase(it);
        break;
      }
    }
    c->queued = false;
  }
  --loop.held;
  std::lock_guard lock(mu);
  release(c);
}

void Server::State::dispatch(const std::shared_ptr<State>& self, Loop& loop) {
  // Places are given up and requests' owners trusted by other threads,
  // which then wake the loop; between those, the waiting ones have been
  // looked at already.
  if (!loop.toDispatch) return;
  loop.toDispatch = false;
  std::vector<Conn*> starting;
  {
    std::lock_guard lock(mu);
    ++loop.dispatches;
    // In order of arrival, but for those whose owners hold their share;
    // once every place is held, none of the rest is looked at.
    auto noPlace = [&] { return options.maxConnections > 0 && busy + retaking >= options.maxConnections; };
    for (auto& queue : loop.waiting) {
      for (auto it = queue.begin(); it != queue.end() && !noPlace();) {
        Conn* c = *it;
        if (!placeFor(*c, false)) {
          ++it;
          continue;
        }
        it = queue.erase(it);
        c->queued = false;
        loop.strangers.erase({c->order, c});
        if (loop.dispatches > c->firstTry) {
          auto& count = c->byToken ? placeCounts().waitedWithCredentials : placeCounts().waitedWithout;
          count.fetch_add(1, std::memory_order_relaxed);
        }
        c->busy = true;
        takePlace(*c);
        ++threads;
        --loop.held;
        starting.push_back(c);
      }
    }
  }
  for (Conn* c : starting) start(self, c);
}

void Server::State::refuseExpired(Loop& loop, Clock::time_point now) {
  for (auto& queue : loop.waiting) {
    while (!queue.empty() && queue.front()->waitUntil <= now) {
      Conn* c = queue.front();
      queue.pop_front();
      c->queued = false;
      loop.strangers.erase({c->order, c});
      --loop.held;
      std::size_t limit;
      {
        std::lock_guard lock(mu);
        limit = limitReached();
      }
      placeCounts().refused.fetch_add(1, std::memory_order_relaxed);
      refuseBusy(c->fd, limit);
      std::lock_guard lock(mu);
      release(c);
    }
  }
}

void Server::State::expireParked(Loop& loop, Clock::time_point now) {
  while (!loop.timers.empty() && loop.timers.begin()->first <= now) {
    Conn* c = loop.timers.begin()->second;
    if (!c->started) {
      // A last look: a request that came just as its time ran out is
      // served, and its header has its own time.
      setTimer(loop, c,
               options.readHeaderTimeout.count() > 0 ? std::optional(now + options.readHeaderTimeout) : std::nullopt);
      if (readParked(loop, c, now) != Read::Nothing) continue;
    }
    drop(loop, c);
  }
}

void Server::State::watchListener(Loop& loop, Clock::time_point now) {
  if (loop.restUntil && *loop.restUntil <= now) loop.restUntil.reset();
  auto evictAt = evictionAt(loop);
  bool want = !loop.restUntil && (!full(loop) || (evictAt && *evictAt <= now));
  if (want == loop.polling) return;
  epoll_event ev{};
  ev.events = want ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  ev.data.ptr = &loop.listener;
  if (::epoll_ctl(loop.epfd, EPOLL_CTL_MOD, loop.listener->fd(), &ev) == 0) loop.polling = want;
}

int Server::State::nextWake(const Loop& loop, Clock::time_point now) const {
  std::optional<Clock::time_point> at = loop.restUntil;
  auto sooner = [&](Clock::time_point t) {
    if (!at || t < *at) at = t;
  };
  if (!loop.timers.empty()) sooner(loop.timers.begin()->first);
  // At the bound, the listener is polled again once the oldest stranger
  // may be let go.
  if (auto evictAt = evictionAt(loop); evictAt && *evictAt > now && full(loop)) sooner(*evictAt);
  for (const auto& queue : loop.waiting)
    if (!queue.empty()) sooner(queue.front()->waitUntil);
  if (!at) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - now);
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

void Server::State::endLoop(Loop& loop) {
  std::lock_guard lock(mu);
  loop.gone = true;
  std::vector<Conn*> held;
  for (Conn* c : conns)
    if (c->loop == &loop && !c->busy) held.push_back(c);
  for (Conn* c : held) release(c);
  loop.returned.clear();
  for (auto& queue : loop.waiting) queue.clear();
  loop.timers.clear();
  loop.strangers.clear();
  loop.held = 0;
  ::close(loop.epfd);
  ::close(loop.wakeFd);
  loop.epfd = loop.wakeFd = -1;
}

bool Server::State::serveRequest(Conn& c) {
  FdStream stream(c.fd, options);
  // Every read without a deadline of its own, those of bodies above all,
  // gives up after the body time-out.
  stream.SetReadTimeout(options.readBodyTimeout);
  beast::flat_buffer buf;
  if (!c.head.empty()) {
    std::string head = c.head.Take();
    auto into = buf.prepare(head.size());
    std::memcpy(into.data(), head.data(), head.size());
    buf.commit(head.size());
  }
  c.fresh = false;
  Parser parser;
  parser.body_limit(boost::none);
  parser.header_limit(1 << 20);
  // Only the rest of a header that did not come whole while parked is
  // read here, by the header's deadline.
  stream.SetDeadline(c.deadline);
  error_code ec;
  bhttp::read_header(stream, buf, parser, ec);
  stream.SetDeadline(std::nullopt);
  if (ec) {
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::partial_message) {
      stream.WriteAll(kBadRequest);
    }
    return false;
  }
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.remoteAddr = c.remote;
  for (const auto& field : msg) req.header.Add(std::string(field.name_string()), std::string(field.value()));
  auto url = boost::urls::parse_uri_reference(req.target);
  if (!url) {
    stream.WriteAll(kBadRequest);
    return false;
  }
  req.path = url->path();
  if (req.path.empty() && url->has_authority()) req.path = "/";
  if (url->has_query()) req.rawQuery = std::string(url->encoded_query());

  bool expectContinue = false;
  if (auto expect = req.header.Lookup("Expect")) {
    expectContinue = text::EqualFoldASCII(*expect, "100-continue") && msg.version() >= 11;
  }
  BodyReader body(stream, buf, parser, expectContinue, options);
  req.SetBody(&body);
  // The request gives its place up while its body's bytes do not come.
  PlaceHooks place{.leave = [this, &c] { return leavePlace(c); }, .retake = [this, &c] { retakePlace(c); }};
  stream.SetPlaceHooks(&place);
  auto announced = options.announcedIdle.count() > 0
                       ? options.announcedIdle
                       : std::chrono::duration_cast<std::chrono::seconds>(options.idleTimeout);
  ResponseWriterImpl w(stream, req, body, msg.version(), msg.keep_alive(), announced, [this, &c] { trust(c); });
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    w.Abort(std::string("panic: ") + e.what());
  } catch (...) {
    w.Abort("panic: unknown exception");
  }
  bool reuse = w.Finish();
  if (w.Refused()) return closeGently(c.fd), false;
  if (reuse && body.Drain()) {
    // What came of the next request already goes back with the connection.
    c.head.Assign(std::string_view(static_cast<const char*>(buf.cdata().data()), buf.size()));
    return true;
  }
  if (w.Sent() && body.Unread()) lingerClose(c.fd);
  return false;
}
Result<std::shared_ptr<Listener>> Listener::Listen(std::string_view host, uint16_t port) {
  std::string hostText(host);
  auto fail = [&](std::string_view op, int err) {
    return Fail(Error::WithPayload(
        "listen tcp " + hostText + ":" + std::to_string(port) + ": " + std::string(op) + ": " + ErrnoText(err),
        Errno{err}));
  };
  auto bindOn = [&](const sockaddr* addr, socklen_t len, int family, bool dualStack) -> Result<int> {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void Listener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ServerOptions ServerOptionsFor(std::size_t maxConnections, std::chrono::milliseconds readBodyTimeout) {
  return ServerOptions{.readHeaderTimeout = std::chrono::seconds(2),
                       // Node's agent keeps an idle connection a second
                       // less than it is told (and at most five seconds);
                       // kept a second more than that, none is reused just
                       // as it is closed.
                       .idleTimeout = std::chrono::seconds(6),
                       .announcedIdle = std::chrono::seconds(5),
                       .readBodyTimeout = readBodyTimeout,
                       .minBodyRate = 64 << 10,
                       // Well below the wait for a place: readers that stall
                       // give theirs up before the waiting ones are refused.
                       .writeTimeout = std::min<std::chrono::milliseconds>(readBodyTimeout, std::chrono::seconds(10)),
                       .minSendRate = 64 << 10,
                       .maxConnections = maxConnections,
                       .maxUntrusted = maxConnections == 0 ? 0 : std::max<std::size_t>(1, maxConnections / 4),
                       .waitForPlace = std::chrono::seconds(30),
                       .maxParked = parkedForDescriptors()};
}

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

Server::~Server() {
  Close();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->threads == 0; });
}

Error Server::Serve(std::shared_ptr<Listener> listener) {
  std::shared_ptr<State> st = state_;
  auto loop = std::make_shared<State::Loop>();
  loop->listener = listener;
  loop->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  loop->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->epfd < 0 || loop->wakeFd < 0) return Error::New("epoll: " + ErrnoText(errno));
  // Accepting never blocks: the loop also wakes for its connections and
  // for places that come free.
  ::fcntl(listener->fd(), F_SETFL, ::fcntl(listener->fd(), F_GETFL) | O_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = &loop->wakeFd;
  epoll_event accept{};
  accept.events = EPOLLIN;
  accept.data.ptr = &loop->listener;
  if (::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wakeFd, &wake) != 0 ||
      ::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, listener->fd(), &accept) != 0)
    return Error::New("epoll_ctl: " + ErrnoText(errno));
  loop->polling = true;
  {
    std::lock_guard lock(st->mu);
    if (st->closing) return ServerClosedError();
    st->listeners.push_back(listener);
    st->loops.push_back(loop);
    ++st->threads;
  }
  Error result;
  try {
    result = st->run(st, *loop);
  } catch (const std::exception& e) {
    result = Error::New(std::string("http: serve: ") + e.what());
  }
  st->endLoop(*loop);
  std::lock_guard lock(st->mu);
  std::erase(st->listeners, listener);
  listener->Close();
  --st->threads;
  st->cv.notify_all();
  return result;
}

Error Server::Shutdown(const Context& ctx) {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  state_->stopListeners();
  state_->cv.notify_all();
  while (true) {
    // The loops close what they hold; the connections serving a request
    // end after its answer.
    if (state_->conns.empty()) return {};
    if (Error err = ctx.Err()) return err;
    state_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void Server::Close() {
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  state_->stopListeners();
  state_->cv.notify_all();
  for (auto* c : state_->conns) ::shutdown(c->fd, SHUT_RDWR);
}

}  // namespace vellicor::support::http
