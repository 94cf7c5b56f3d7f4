#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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
#include <thread>

#include "support/http/http.h"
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

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer buf = *boost::asio::buffer_sequence_begin(buffers);
    if (buf.size() == 0) return 0;
    if (deadline_ && !waitReadable(ec)) return 0;
    setRecvTimeout(perRead_);
    ssize_t n;
    do {
      n = ::recv(fd_, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = beast::error::timeout;  // the socket's receive time-out
      } else {
        ec.assign(errno, boost::system::system_category());
      }
      return 0;
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    return static_cast<std::size_t>(n);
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

  // Receives exactly n bytes unless the peer ends, the socket's receive
  // time-out passes (then what arrived so far, or the time-out error), or
  // the socket is shut down.
  std::size_t recvAll(void* p, std::size_t n, error_code& ec) {
    ec = {};
    std::chrono::milliseconds timeout = perRead_;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return 0;
      }
      if (timeout.count() == 0 || left < timeout) timeout = left;
    }
    setRecvTimeout(timeout);
    ssize_t got;
    do {
      got = ::recv(fd_, p, n, MSG_WAITALL);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = beast::error::timeout;
      } else {
        ec.assign(errno, boost::system::system_category());
      }
      return 0;
    }
    if (got == 0) ec = bhttp::error::partial_message;
    return static_cast<std::size_t>(got);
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
  // The socket's receive time-out, set when it changes; 0 is none.
  void setRecvTimeout(std::chrono::milliseconds timeout) {
    if (timeout == recvTimeout_) return;
    auto ms = timeout.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) recvTimeout_ = timeout;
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
  // read passing first.
  bool waitReadable(error_code& ec) {
    auto until = *deadline_;
    if (perRead_.count() > 0) until = std::min(until, std::chrono::steady_clock::now() + perRead_);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds perRead_{0};
  std::chrono::milliseconds recvTimeout_{0};
  const std::chrono::milliseconds writeTimeout_;
  const std::uint64_t minSendRate_;
  std::optional<std::chrono::steady_clock::time_point> answerStart_;
  std::uint64_t written_ = 0;  // bytes of the answer the socket took
  std::chrono::milliseconds sendTimeout_{0};
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The body of one request, read as the caller asks for it. Bodies of
// known length and the data of each chunk are received straight into the
// caller's buffer, as much as it holds in one system call; only what the
// header read brought along and the chunks' framing pass through the
// connection's buffer.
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
    std::size_t got = stream_.recvAll(p, n, ec);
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
                     std::chrono::milliseconds idleTimeout, std::function<void()> trust)
      : stream_(stream),
        req_(req),
        body_(body),
        head_(req.method == "HEAD"),
        version_(version),
        keepAlive_(keepAlive),
        idleTimeout_(idleTimeout),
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
    if (auto idle = std::chrono::duration_cast<std::chrono::seconds>(idleTimeout_).count(); idle > 0)
      res_.set("Keep-Alive", "timeout=" + std::to_string(idle));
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
  const std::chrono::milliseconds idleTimeout_;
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

}  // namespace

struct Server::State {
  struct Conn {
    // Waiting for a request's first bytes (new, or kept alive between
    // requests), for the rest of its header, or serving it.
    enum class Phase { Idle, Header, Busy };
    int fd;
    std::string remote;
    Phase phase = Phase::Idle;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();  // of the phase
    bool trusted = false;  // a request on it proved who sent it
    bool evicted = false;  // closed to make a place; it is going
    bool fresh = true;     // it has not sent a request yet
  };
  // An accepted connection waiting for a place, unread.
  struct Waiting {
    int fd;
    std::string remote;
    std::chrono::steady_clock::time_point until;
  };

  State() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  Handler handler;
  ServerOptions options;
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;                              // guarded by mu
  std::vector<std::shared_ptr<Listener>> listeners;  // guarded by mu
  std::set<Conn*> conns;                             // guarded by mu
  std::size_t untrusted = 0;                         // guarded by mu: conns not trusted
  std::size_t evicted = 0;                           // guarded by mu: conns evicted, not gone yet
  std::size_t evictedUntrusted = 0;                  // guarded by mu: of those, the ones not trusted
  std::deque<Waiting> waiting;                       // guarded by mu, oldest first
  int threads = 0;                                   // guarded by mu
  // Wakes the accepting loops when a place may have come free.
  const int wakeFd;

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
  void stopListeners() {
    for (auto& l : listeners) ::shutdown(l->fd(), SHUT_RDWR);
    wake();
  }
  // Closes the connections that wait for a place. Holds mu.
  void dropWaiting() {
    for (const Waiting& w : waiting) ::close(w.fd);
    waiting.clear();
  }
  // Whether one more connection, not trusted yet, may be served. Holds mu.
  bool hasPlace() const {
    return (options.maxConnections == 0 || conns.size() < options.maxConnections) &&
           (options.maxUntrusted == 0 || untrusted < options.maxUntrusted);
  }
  std::size_t limitReached() const {
    if (options.maxConnections > 0 && conns.size() >= options.maxConnections) return options.maxConnections;
    return options.maxUntrusted;
  }
  // Takes a place for the connection. Holds mu.
  Conn* admit(int fd, std::string remote) {
    auto* conn = new Conn{fd, std::move(remote)};
    conns.insert(conn);
    ++untrusted;
    ++threads;
    return conn;
  }
  // Lets the connection go and its place with it. Holds mu.
  void release(Conn* conn) {
    conns.erase(conn);
    if (!conn->trusted) --untrusted;
    if (conn->evicted) {
      --evicted;
      if (!conn->trusted) --evictedUntrusted;
    }
    ::close(conn->fd);
    delete conn;
    --threads;
    cv.notify_all();
    wake();
  }
  void trust(Conn& c) {
    {
      std::lock_guard lock(mu);
      if (c.trusted) return;
      c.trusted = true;
      --untrusted;
      if (c.evicted) --evictedUntrusted;
    }
    wake();
  }
  // Enters the connection's next phase; a connection that waits may now
  // have one to take the place of. Holds mu.
  void enter(Conn& c, Conn::Phase phase) {
    c.phase = phase;
    c.since = std::chrono::steady_clock::now();
    if (!waiting.empty() && phase != Conn::Phase::Busy) wake();
  }
  // Makes places for the waiting connections that do not fit, closing
  // slow headers first and then idle connections (ServerOptions::
  // slowHeader); gives the time at which another one may be closed, if one
  // may. Holds mu.
  std::optional<std::chrono::steady_clock::time_point> evictForWaiting();
  // The connection to close for a place, of strangers only when
  // `untrustedOnly`, or the time one may be. Holds mu.
  Conn* evictionCandidate(bool untrustedOnly, std::chrono::steady_clock::time_point now,
                          std::optional<std::chrono::steady_clock::time_point>& later) const;
  // Serves the connection on a thread of its own.
  static void start(const std::shared_ptr<State>& st, Conn* conn);
  // Gives places to the waiting connections that fit, oldest first, and
  // takes out the ones whose wait is over. Holds mu.
  void admitWaiting(std::vector<Conn*>& admitted, std::vector<Waiting>& expired) {
    auto now = std::chrono::steady_clock::now();
    while (!waiting.empty() && (hasPlace() || waiting.front().until <= now)) {
      Waiting w = std::move(waiting.front());
      waiting.pop_front();
      if (hasPlace()) {
        admitted.push_back(admit(w.fd, std::move(w.remote)));
      } else {
        expired.push_back(std::move(w));
      }
    }
  }

  void serveConn(Conn& c);
  // Waits for the next request's first bytes (on a kept-alive connection
  // the idle time-out) and marks the connection's phase; gives the time by
  // which its header must have come. False when the connection is to end.
  bool awaitRequest(Conn& c, FdStream& stream, beast::flat_buffer& buf, bool first,
                    std::optional<std::chrono::steady_clock::time_point>& headerDeadline);
};

void Server::State::start(const std::shared_ptr<State>& st, Conn* conn) {
  try {
    std::thread([st, conn] {
      try {
        st->serveConn(*conn);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: connection from %s failed: %s\n", conn->remote.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "http: connection from %s failed\n", conn->remote.c_str());
      }
      std::lock_guard lock(st->mu);
      st->release(conn);
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(st->mu);
    st->release(conn);
  }
}

std::optional<std::chrono::steady_clock::time_point> Server::State::evictForWaiting() {
  std::optional<std::chrono::steady_clock::time_point> later;
  if (options.slowHeader.count() == 0 && options.reuseGrace.count() == 0) return later;
  constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  // The places free once the closed connections have gone.
  std::size_t freeAll = options.maxConnections == 0 ? kNoLimit : options.maxConnections - (conns.size() - evicted);
  std::size_t freeUntrusted = options.maxUntrusted == 0
                                  ? kNoLimit
                                  : options.maxUntrusted - std::min(options.maxUntrusted, untrusted - evictedUntrusted);
  auto now = std::chrono::steady_clock::now();
  for (std::size_t need = waiting.size(); need > 0;) {
    if (freeAll > 0 && freeUntrusted > 0) {
      --need;
      if (freeAll != kNoLimit) --freeAll;
      if (freeUntrusted != kNoLimit) --freeUntrusted;
      continue;
    }
    Conn* victim = evictionCandidate(freeUntrusted == 0, now, later);
    if (!victim) break;
    victim->evicted = true;
    ::shutdown(victim->fd, SHUT_RDWR);
    ++evicted;
    if (freeAll != kNoLimit) ++freeAll;
    if (!victim->trusted) {
      ++evictedUntrusted;
      if (freeUntrusted != kNoLimit) ++freeUntrusted;
    }
  }
  return later;
}

Server::State::Conn* Server::State::evictionCandidate(
    bool untrustedOnly, std::chrono::steady_clock::time_point now,
    std::optional<std::chrono::steady_clock::time_point>& later) const {
  Conn* slow = nullptr;
  Conn* idle = nullptr;
  for (Conn* c : conns) {
    if (c->evicted || (untrustedOnly && c->trusted) || c->phase == Conn::Phase::Busy) continue;
    bool header = c->phase == Conn::Phase::Header;
    // A new connection of a client that opens many at once may wait for
    // its first write longer than one that just got an answer.
    auto grace = header ? options.slowHeader : c->fresh ? 2 * options.reuseGrace : options.reuseGrace;
    if (grace.count() == 0) continue;
    if (c->since + grace > now) {
      if (!later || c->since + grace < *later) later = c->since + grace;
      continue;
    }
    // Bytes it sent that its thread has not read yet: the connection is
    // not slow, the server is.
    int unread = 0;
    if (::ioctl(c->fd, FIONREAD, &unread) == 0 && unread > 0) continue;
    Conn*& oldest = header ? slow : idle;
    if (!oldest || c->since < oldest->since) oldest = c;
  }
  return slow ? slow : idle;
}

void Server::State::serveConn(Conn& c) {
  FdStream stream(c.fd, options);
  // Every read without a deadline of its own, those of bodies above all,
  // gives up after the body time-out.
  stream.SetReadTimeout(options.readBodyTimeout);
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    std::optional<std::chrono::steady_clock::time_point> headerDeadline;
    if (!awaitRequest(c, stream, buf, first, headerDeadline)) return;
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    stream.SetDeadline(headerDeadline);
    error_code ec;
    bhttp::read_header(stream, buf, parser, ec);
    stream.SetDeadline(std::nullopt);
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::partial_message) {
        stream.WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                        "close\r\n\r\n400 Bad Request");
      }
      return;
    }
    {
      std::lock_guard lock(mu);
      enter(c, Conn::Phase::Busy);
    }
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.remoteAddr = c.remote;
    for (const auto& field : msg) req.header.Add(std::string(field.name_string()), std::string(field.value()));
    auto url = boost::urls::parse_uri_reference(req.target);
    if (!url) {
      stream.WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                      "close\r\n\r\n400 Bad Request");
      return;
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
    ResponseWriterImpl w(stream, req, body, msg.version(), msg.keep_alive(), options.idleTimeout,
                         [this, &c] { trust(c); });
    try {
      handler(req, w);
    } catch (const std::exception& e) {
      w.Abort(std::string("panic: ") + e.what());
    } catch (...) {
      w.Abort("panic: unknown exception");
    }
    bool reuse = w.Finish();
    if (w.Refused()) return closeGently(c.fd);
    if (reuse && body.Drain()) continue;
    if (w.Sent() && body.Unread()) lingerClose(c.fd);
    return;
  }
}

bool Server::State::awaitRequest(Conn& c, FdStream& stream, beast::flat_buffer& buf, bool first,
                                 std::optional<std::chrono::steady_clock::time_point>& headerDeadline) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    if (closing || c.evicted) return false;
    c.fresh = first;
    enter(c, buf.size() > 0 ? Conn::Phase::Header : Conn::Phase::Idle);
  }
  if (options.readHeaderTimeout.count() > 0) headerDeadline = now + options.readHeaderTimeout;
  if (buf.size() > 0) return true;
  // A kept-alive connection may wait the idle time for the next request's
  // first bytes; its header then has the header time-out.
  bool idle = !first && options.idleTimeout.count() > 0;
  stream.SetDeadline(idle ? std::optional(now + options.idleTimeout) : headerDeadline);
  error_code ec;
  std::size_t got = stream.read_some(buf.prepare(65536), ec);
  stream.SetDeadline(std::nullopt);
  if (ec) return false;
  buf.commit(got);
  if (idle && headerDeadline) headerDeadline = std::chrono::steady_clock::now() + options.readHeaderTimeout;
  std::lock_guard lock(mu);
  if (closing || c.evicted) return false;
  enter(c, Conn::Phase::Header);
  return true;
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
                       .idleTimeout = std::chrono::seconds(30),
                       .readBodyTimeout = readBodyTimeout,
                       .minBodyRate = 64 << 10,
                       // Well below the wait for a place: readers that stall
                       // give theirs up before the waiting ones are refused.
                       .writeTimeout = std::min<std::chrono::milliseconds>(readBodyTimeout, std::chrono::seconds(10)),
                       .minSendRate = 64 << 10,
                       .maxConnections = maxConnections,
                       .maxUntrusted = maxConnections == 0 ? 0 : std::max<std::size_t>(1, maxConnections / 4),
                       .waitForPlace = std::chrono::seconds(30),
                       // Each waiting one takes a descriptor of the process.
                       .maxWaiting = maxConnections == 0 ? 1024 : maxConnections,
                       // A client that waited has its header sent already: it
                       // is read at once when it gets a place.
                       .slowHeader = std::chrono::milliseconds(250),
                       .reuseGrace = std::chrono::seconds(1)};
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
  {
    std::lock_guard lock(st->mu);
    if (st->closing) return ServerClosedError();
    st->listeners.push_back(listener);
  }
  // Accepting never blocks: the loop also wakes to give places to waiting
  // connections and to let go of those that waited too long.
  ::fcntl(listener->fd(), F_SETFL, ::fcntl(listener->fd(), F_GETFL) | O_NONBLOCK);
  Error result;
  while (true) {
    std::vector<State::Conn*> admitted;
    std::vector<State::Waiting> expired;
    bool full = false;
    int timeout = -1;
    std::size_t limit = 0;
    {
      std::lock_guard lock(st->mu);
      if (st->closing) {
        result = ServerClosedError();
        break;
      }
      st->admitWaiting(admitted, expired);
      limit = st->limitReached();
      full = st->waiting.size() >= st->options.maxWaiting;
      if (!st->waiting.empty()) {
        auto wakeAt = st->waiting.front().until;
        if (auto evictAt = st->evictForWaiting()) wakeAt = std::min(wakeAt, *evictAt);
        auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
      }
    }
    for (State::Conn* conn : admitted) State::start(st, conn);
    for (const State::Waiting& w : expired) {
      refuseBusy(w.fd, limit);
      ::close(w.fd);
    }
    pollfd fds[2] = {{st->wakeFd, POLLIN, 0}, {listener->fd(), static_cast<short>(full ? 0 : POLLIN), 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      result = Error::New("poll: " + ErrnoText(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(st->wakeFd, &count, sizeof count);
    }
    if (ready <= 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener->fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard lock(st->mu);
        if (st->closing) {
          result = ServerClosedError();
          break;
        }
      }
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      result = Error::New("accept tcp: " + ErrnoText(err));
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    State::Conn* conn = nullptr;
    {
      std::lock_guard lock(st->mu);
      if (st->closing) {
        ::close(fd);
        result = ServerClosedError();
        break;
      }
      if (st->waiting.empty() && st->hasPlace()) {
        conn = st->admit(fd, peerAddress(ss));
      } else if (st->options.waitForPlace.count() > 0) {
        st->waiting.push_back({fd, peerAddress(ss), std::chrono::steady_clock::now() + st->options.waitForPlace});
        continue;
      } else {
        limit = st->limitReached();
      }
    }
    if (!conn) {
      refuseBusy(fd, limit);
      ::close(fd);
      continue;
    }
    State::start(st, conn);
  }
  std::lock_guard lock(st->mu);
  std::erase(st->listeners, listener);
  listener->Close();
  if (st->listeners.empty()) st->dropWaiting();
  return result;
}

Error Server::Shutdown(const Context& ctx) {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  state_->stopListeners();
  state_->dropWaiting();
  while (true) {
    for (auto* c : state_->conns) {
      if (c->phase != State::Conn::Phase::Busy) ::shutdown(c->fd, SHUT_RDWR);
    }
    if (state_->conns.empty()) return {};
    if (Error err = ctx.Err()) return err;
    state_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void Server::Close() {
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  state_->stopListeners();
  state_->dropWaiting();
  for (auto* c : state_->conns) ::shutdown(c->fd, SHUT_RDWR);
}

}  // namespace vellicor::support::http
