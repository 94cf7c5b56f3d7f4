// A small HTTP/1.1 server: requests and answers as plain records with
// streamed bodies, each request being served on a worker thread of its
// own (idle connections and requests whose body has not begun hold none,
// see ServerOptions), graceful shutdown, and the answer helpers (errors,
// redirects, static files) that handlers share. A handler runs on its
// request's thread, many at once; a Request and its ResponseWriter belong
// to that thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::support::http {

// Header fields in arrival order; names are compared without regard to
// letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or empty.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Lookup(std::string_view name) const;
  bool Has(std::string_view name) const { return Lookup(name).has_value(); }
  // Replaces every value of the field.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// One incoming request. The body is streamed from the connection: reading
// it is the only way to get it, and what a handler leaves unread is
// discarded after the answer (past 256 KiB the answer closes the
// connection, and the rest is read away for a while before it is closed,
// so that the client sees the answer).
class Request {
 public:
  Request();

  std::string method;
  std::string target;    // the request target as received (path and query)
  std::string path;      // the decoded path
  std::string rawQuery;  // the query as received, without "?"
  Headers header;
  std::string remoteAddr;  // "address:port" of the client
  // Values of the route's named and catch-all parameters.
  std::vector<std::pair<std::string, std::string>> params;

  // A route parameter, or empty.
  std::string Param(std::string_view name) const;
  // The first value of a query parameter, decoded ("+" is a blank), or
  // nothing when the query does not have it.
  std::optional<std::string> Query(std::string_view name) const;

  Reader& Body() const { return *body_; }
  void SetBody(Reader* body) { body_ = body; }

 private:
  Reader* body_;
};

// The answer under construction. Header fields may be changed until the
// status is written; small bodies are sent with a Content-Length, larger
// ones without a declared length are sent chunked.
class ResponseWriter : public Writer {
 public:
  virtual Headers& Header() = 0;
  // The first call decides the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, first the status 200 when none was written.
  Result<std::size_t> Write(std::string_view data) override = 0;
  // Writes `count` bytes of the open file from `offset` as body bytes,
  // without copying them through the process where it can.
  virtual Result<std::size_t> WriteFile(int fd, std::int64_t offset, std::size_t count);
  // Gives up on the request: what was not sent yet never is, the
  // connection is closed, and the reason is written to standard error with
  // the client's address.
  virtual void Abort(std::string_view reason) = 0;
  virtual bool Aborted() const = 0;
  // The request proved who sent it: its connection's requests no longer
  // count against the server's limit for connections that have not, and
  // they go before theirs when places are short.
  virtual void Trust() = 0;
  // The connection is closed after this answer, and the request's body is
  // not read any further: for refusing a peer that has not proved who it
  // is.
  virtual void CloseAfterAnswer() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The reason phrase of a status code ("Not Found"), or empty.
std::string_view StatusText(int status);

// A plain-text error answer: the text and a newline.
void WriteError(ResponseWriter& w, std::string_view text, int status);
// 404 with "404 page not found".
void NotFound(ResponseWriter& w);
// A redirect to `location` (an absolute path with an optional query).
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// Serves a file the caller opened (and closes): 200 with the whole file
// or 206 for a byte range (the first one when several are asked for),
// conditional requests by modification time, a content type detected from
// the content, 404 "404 page not found" for a directory; `name` names it
// in the failures.
void ServeOpenFile(ResponseWriter& w, const Request& r, int fd, const std::string& name);

// The content type of the first bytes of a body.
std::string DetectContentType(std::string_view head);

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// Percent-decoding of a query component ("+" decodes to a blank when
// `plusIsSpace`); nothing for a malformed escape.
std::optional<std::string> Unescape(std::string_view text, bool plusIsSpace);
// "host:port", an IPv6 address in brackets ("[::1]:80").
std::string JoinHostPort(std::string_view host, std::string_view port);
// Percent-encodes what may not stand as it is in a path.
std::string EscapePath(std::string_view path);

// A bound, listening TCP socket.
class Listener {
 public:
  // An empty host listens on all interfaces; port 0 takes any free port.
  static Result<std::shared_ptr<Listener>> Listen(std::string_view host, uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const;
  int fd() const { return fd_; }
  void Close();

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_;
};

// The error that Serve returns after Shutdown or Close.
extern const ErrorKind ServerClosedKind;
const Error& ServerClosedError();

// How a server holds its connections: between requests a connection is
// parked on the loop that accepted it, which costs a descriptor and a few
// bytes, no thread; the loop reads what comes of a request's header. Once
// the header is in, and the first bytes of the body it announces (where
// the server checks no credentials, the loop itself tells a client that
// expects "100 Continue" to go on), the request waits there for a place,
// and takes one while it is served on a thread of its own. A body that
// does not begin within readBodyTimeout is answered 408.
struct ServerOptions {
  // How long a client may take to send a request's header, from the
  // connection's accepting or the next request's first byte; 0 is no
  // limit.
  std::chrono::milliseconds readHeaderTimeout{0};
  // How long a kept-alive connection may wait for its next request; past
  // it the connection is closed, but for one whose request has begun to
  // come, which is served. 0: the header time-out counts from the end of
  // the last answer.
  std::chrono::milliseconds idleTimeout{0};
  // The idle time said to clients in a Keep-Alive header ("timeout=N"), in
  // whole seconds; 0 says idleTimeout. Saying less than is kept leaves a
  // client that honours it no chance to reuse a connection just as the
  // server closes it.
  std::chrono::seconds announcedIdle{0};
  // How long a read of a request's body may wait for the next bytes; a
  // body that stalls longer fails the read ("read request body: timeout").
  // 0 is no limit.
  std::chrono::milliseconds readBodyTimeout{0};
  // The slowest a whole body may arrive, in bytes a second: from its first
  // read on, a body has readBodyTimeout plus one second for every
  // minBodyRate bytes that came, and one that falls behind fails the read
  // like a stalled one. Trickling a byte now and then holds nothing for
  // long. 0 is no bound, and so is a readBodyTimeout of 0.
  std::uint64_t minBodyRate = 0;
  // The same bound on answers: from its first byte on, an answer has
  // writeTimeout plus one second for every minSendRate bytes the client
  // took (bytes still in the server's send queue do not count); a write
  // that falls behind fails and the connection is closed, so that a client
  // that stops reading holds its place no longer. 0 in either is no bound.
  std::chrono::milliseconds writeTimeout{0};
  std::uint64_t minSendRate = 0;
  // Places: requests served at once, each on its thread. 0 is no limit.
  std::size_t maxConnections = 0;
  // Of those, how many may be served on connections on which no request
  // proved who sent it yet (ResponseWriter::Trust), for requests that
  // carry no credentials either (see credentialParam); the rest stay for
  // the others. 0 is no limit of their own.
  std::size_t maxUntrusted = 0;
  // How long a request whose header has come waits for a place; once that
  // has passed it is answered 503 with a text that names the limit, and
  // its connection closed. Proven connections are served before the
  // others, each in the order they came.
  std::chrono::milliseconds waitForPlace{0};
  // Connections held at once without a place (parked, waiting for the
  // first bytes of a body their header announced, and waiting for a
  // place). At the bound a new connection takes the place of the oldest
  // held one on which no request was answered yet; when there is none,
  // new connections wait in the listen queue. A connection that was
  // answered is let go only once it was idle past idleTimeout. 0 is no
  // limit.
  std::size_t maxParked = 1024;
  // A connection that sends nothing is not accepted before it does, up to
  // this long (the kernel keeps it half-open meanwhile): connections that
  // never send hold no descriptor and take no parked place while they
  // wait, and a client's connection, whose request comes with it, does
  // not queue behind theirs. 0 accepts every connection at once.
  std::chrono::seconds deferAccept{0};
  // Requests that gave their place up while their body is slow to come,
  // each keeping its thread: at the bound the oldest on a connection that
  // proved nothing is let go. 0 is maxParked. With maxConnections, it
  // bounds the server's threads.
  std::size_t maxSlowBodies = 0;
  // Where the server says what goes wrong beside a request (a thread that
  // cannot be started): at most a few lines a minute in full, then a count.
  // Standard error when empty.
  std::function<void(const std::string&)> warn;
  // Requests share the places by whom they come from: the credentials they
  // carry (the Authorization field, else the query parameter named here,
  // as in a signed URL), else the address of the peer. None of them holds
  // more than a share that leaves room for one more, and a request that
  // waits for body bytes that do not come gives its place up meanwhile.
  std::string credentialParam;
  // Whether the server's handler checks the credentials that requests
  // carry. A server that checks none shares its places by peer address
  // only, and has no places kept from strangers (maxUntrusted): nothing
  // there proves who a request comes from.
  bool checksCredentials = true;
};

// The options of the servers that jobs reach (the artifact and cache
// servers): a short header time-out; kept-alive connections said to be
// kept 5 seconds and kept 6, so that node's agent, which reuses one for
// less than it is told, never meets one being closed, while a client that
// leaves its connections open is let go soon; bodies that must keep up
// 64 KiB a second after their first `readBodyTimeout` and answers likewise
// after at most 10 seconds; `maxConnections` places, of which a quarter
// for connections that have not proved who they are, and as many slow
// bodies, so that the server has at most twice as many threads serving;
// requests waiting up to 30 seconds for a place; connections that send
// nothing accepted only after 2 seconds; and up to a thousand connections
// parked (a quarter of the process's descriptors when that is less,
// however few).
ServerOptions ServerOptionsFor(std::size_t maxConnections, std::chrono::milliseconds readBodyTimeout);

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes the server and waits for every connection thread to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Shutdown or Close (then ServerClosedError)
  // or until accepting fails, on the calling thread, which also holds the
  // parked connections; each request is served on a thread of its own, up
  // to the options' limits, past which requests wait for a place
  // (ServerOptions::waitForPlace). Shutdown and Close end the parked and
  // waiting ones. Any thread may call it, once for each listener.
  Error Serve(std::shared_ptr<Listener> listener);
  // Stops accepting, closes idle connections and waits for the requests in
  // progress; gives the context's error when it ends first (the remaining
  // connections are left to Close).
  Error Shutdown(const Context& ctx);
  // Closes the listener and every connection at once.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellicor::support::http
