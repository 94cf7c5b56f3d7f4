#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "support/http/http.h"
#include "support/http/router.h"
#include "support/http/server_testing.h"
#include "support/http/testclient.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::support::http {
namespace {

using testing::ClientRequest;

struct RunningServer {
  explicit RunningServer(Handler h, ServerOptions opts = {}) : server(std::move(h), opts) {
    auto l = Listener::Listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().Message());
    listener = *l;
    port = listener->Port();
    thread = std::thread([this] { served = server.Serve(listener); });
  }
  ~RunningServer() {
    server.Close();
    thread.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  Server server;
  std::shared_ptr<Listener> listener;
  uint16_t port = 0;
  std::thread thread;
  Error served;
};

// Sends raw bytes and reads until the server closes the connection.
std::string rawExchange(uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, n);
  ::close(fd);
  return out;
}

// Reads one answer with a Content-Length off a connection that stays open.
std::string readAnswer(int fd) {
  std::string out;
  char c;
  while (!out.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) out += c;
  auto pos = out.find("Content-Length: ");
  std::size_t length = pos == std::string::npos ? 0 : std::stoul(out.substr(pos + 16));
  std::string body(length, '\0');
  if (length > 0 && ::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return out;
  return out + body;
}

// Whether the server ended the connection (the client has read all it
// sent): true at its end, false when it stays open past `limit`.
bool EndedWithin(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

void sendAll(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

Handler echoRoute(std::string name) {
  return [name](Request& r, ResponseWriter& w) {
    std::string out = name;
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    (void)w.Write(out);
  };
}

// Chunked request bodies arrive whole and in order whatever the sizes of
// their chunks, large ones and small ones in turn, with extensions and a
// trailer.
TEST(Server, ReadsChunkedBodiesOfAnyChunkSizes) {
  std::string received;
  RunningServer srv([&](Request& r, ResponseWriter& w) {
    std::string body;
    std::string buf(256 * 1024, '\0');
    while (true) {
      auto n = r.Body().Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      body.append(buf.data(), *n);
    }
    received = body;
    (void)w.Write(std::to_string(body.size()));
  });
  std::string body, framed;
  std::size_t i = 0;
  for (std::size_t size : {70000, 3, 20000, 1, 100000, 5, 16384, 16383, 16385}) {
    std::string chunk(size, '\0');
    for (char& c : chunk) c = static_cast<char>('a' + (i++ % 23));
    body += chunk;
    char line[32];
    std::snprintf(line, sizeof line, size == 1 ? "%zx;name=value\r\n" : "%zx\r\n", size);
    framed += line + chunk + "\r\n";
  }
  framed += "0\r\nX-Trailer: 1\r\n\r\n";
  std::string answer = rawExchange(
      srv.port, "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + framed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::to_string(body.size()))) << answer;
  EXPECT_TRUE(received == body);
}

TEST(Router, AnswersUnmatchedRequestsLikeClientsExpect) {
  Router router;
  router.Handle("GET", "/_apis/cache", echoRoute("find"));
  router.Handle("POST", "/_apis/caches", echoRoute("reserve"));
  router.Handle("PATCH", "/_apis/caches/:id", echoRoute("upload"));
  router.Handle("POST", "/_apis/caches/:id", echoRoute("commit"));
  router.Handle("GET", "/artifact/*path", echoRoute("file"));
  router.Handle("GET", "/files/static", echoRoute("static"));
  router.Handle("GET", "/files/:name", echoRoute("named"));
  RunningServer srv(router.AsHandler());

  struct Case {
    std::string method, target;
    int status;
    std::string body, location{}, allow{};
  };
  const Case cases[] = {
      {"GET", "/_apis/cache?keys=a", 200, "find"},
      {"PATCH", "/_apis/caches/12", 200, "upload id=12"},
      {"POST", "/_apis/caches/12", 200, "commit id=12"},
      {"GET", "/artifact/1/a/b.txt", 200, "file path=/1/a/b.txt"},
      {"GET", "/artifact/", 200, "file path=/"},
      {"GET", "/files/static", 200, "static"},
      {"GET", "/files/other", 200, "named name=other"},
      {"GET", "/_apis/cache/?keys=a", 301, "<a href=\"/_apis/cache?keys=a\">Moved Permanently</a>.\n\n",
       "/_apis/cache?keys=a"},
      {"POST", "/_apis/caches/", 307, "", "/_apis/caches"},
      {"GET", "/artifact", 301, "<a href=\"/artifact/\">Moved Permanently</a>.\n\n", "/artifact/"},
      {"PATCH", "/_APIS/Caches/7", 307, "", "/_apis/caches/7"},
      {"GET", "/x/../_apis//cache", 301, "<a href=\"/_apis/cache\">Moved Permanently</a>.\n\n", "/_apis/cache"},
      {"DELETE", "/_apis/caches/1", 405, "Method Not Allowed\n", "", "OPTIONS, PATCH, POST"},
      {"OPTIONS", "/_apis/caches/1", 200, "", "", "OPTIONS, PATCH, POST"},
      {"GET", "/_apis/caches/1", 405, "Method Not Allowed\n", "", "OPTIONS, PATCH, POST"},
      {"DELETE", "/_apis/caches/1/", 404, "404 page not found\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"OPTIONS", "/nothing", 404, "404 page not found\n"},
      {"CONNECT", "/_apis/cache/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto resp = testing::Do({.method = c.method, .url = srv.url(c.target)});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->header.Get("Location"), c.location);
    EXPECT_EQ(resp->header.Get("Allow"), c.allow);
    // What no route serves keeps no connection.
    const bool routed = c.status == 200 && !c.body.empty();
    EXPECT_EQ(resp->header.Get("Connection"), routed ? "" : "close");
  }
  // A client that asks to keep it, and sends its next request at once, is
  // closed all the same.
  auto fd = testing::Connect(srv.port);
  ASSERT_TRUE(fd);
  sendAll(*fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /files/static HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(readAnswer(*fd).ends_with("404 page not found\n"));
  EXPECT_TRUE(EndedWithin(*fd, std::chrono::seconds(10)));
  ::close(*fd);
}

TEST(Router, RejectsConflictingAndMalformedPatterns) {
  Router router;
  router.Handle("GET", "/a/:id", echoRoute("a"));
  EXPECT_THROW(router.Handle("GET", "/a/:other", echoRoute("b")), std::invalid_argument);
  EXPECT_THROW(router.Handle("GET", "/a/*rest/x", echoRoute("c")), std::invalid_argument);
  EXPECT_THROW(router.Handle("GET", "a", echoRoute("d")), std::invalid_argument);
  EXPECT_NO_THROW(router.Handle("POST", "/a/:other", echoRoute("e")));
  EXPECT_EQ(Router::CleanPath("a/./b/../../../c//d/"), "/c/d/");
  EXPECT_EQ(Router::CleanPath(""), "/");
}

TEST(Server, StreamsLargeBodiesBothWays) {
  constexpr std::size_t kSize = 5 * 1024 * 1024;
  RunningServer srv([](Request& r, ResponseWriter& w) {
    std::size_t total = 0;
    unsigned sum = 0;
    char buf[65536];
    while (true) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      for (std::size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
      total += *n;
    }
    std::string reply = std::to_string(total) + ":" + std::to_string(sum) + ":";
    (void)w.Write(reply);
    std::string block(100000, 'z');
    for (int i = 0; i < 20; ++i) (void)w.Write(block);
  });
  std::size_t produced = 0;
  unsigned expectSum = 0;
  ClientRequest req{.method = "PUT", .url = srv.url("/up")};
  req.bodySize = kSize;
  req.bodySource = [&](char* buf, std::size_t size) {
    std::size_t take = std::min(size, kSize - produced);
    for (std::size_t i = 0; i < take; ++i) {
      buf[i] = static_cast<char>((produced + i) % 251);
      expectSum += static_cast<unsigned char>(buf[i]);
    }
    produced += take;
    return take;
  };
  auto resp = testing::Do(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  std::string prefix = std::to_string(kSize) + ":" + std::to_string(expectSum) + ":";
  ASSERT_TRUE(resp->body.starts_with(prefix));
  EXPECT_EQ(resp->body.size(), prefix.size() + 2000000);
  EXPECT_EQ(resp->header.Get("Transfer-Encoding"), "chunked");

  // A small answer carries its length; a 204 carries no body at all.
  RunningServer small([](Request& r, ResponseWriter& w) {
    if (r.path == "/none") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x"));
      return;
    }
    (void)w.Write("{}");
  });
  auto a = testing::Get(small.url("/"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header.Get("Content-Length"), "2");
  auto b = testing::Get(small.url("/none"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 204);
  EXPECT_FALSE(b->header.Has("Content-Length"));
}

// Serves the file at `path`, or 404 when it cannot be opened.
void serveByPath(ResponseWriter& w, const Request& r, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NotFound(w);
  ServeOpenFile(w, r, fd, path);
  ::close(fd);
}

TEST(Server, ServesFilesWithRangesAndConditions) {
  testfixtures::TempDir dir("http_test");
  dir.Write("f", "0123456789");
  dir.Write("g", std::string("\x1F\x8B\x08\x00rest", 8));
  RunningServer srv([&](Request& r, ResponseWriter& w) { serveByPath(w, r, (dir / r.path.substr(1)).string()); });
  auto whole = testing::Get(srv.url("/f"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole->header.Get("Accept-Ranges"), "bytes");

  auto part = testing::Do({.url = srv.url("/f"), .headers = {{"Range", "bytes=2-4"}}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");
  EXPECT_EQ(part->header.Get("Content-Range"), "bytes 2-4/10");

  auto suffix = testing::Do({.url = srv.url("/f"), .headers = {{"Range", "bytes=-3"}}});
  ASSERT_TRUE(suffix);
  EXPECT_EQ(suffix->body, "789");

  auto beyond = testing::Do({.url = srv.url("/f"), .headers = {{"Range", "bytes=20-"}}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  EXPECT_EQ(beyond->header.Get("Content-Range"), "bytes */10");

  std::string lastModified = whole->header.Get("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  auto notModified = testing::Do({.url = srv.url("/f"), .headers = {{"If-Modified-Since", lastModified}}});
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  EXPECT_EQ(notModified->body, "");

  auto gz = testing::Get(srv.url("/g"));
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->header.Get("Content-Type"), "application/x-gzip");

  auto missing = testing::Get(srv.url("/nope"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST(Server, ShutdownWaitsForRequestsInProgress) {
  std::latch entered(1), release(1);
  RunningServer srv([&](Request&, ResponseWriter& w) {
    entered.count_down();
    release.wait();
    (void)w.Write("done");
  });
  Result<testing::ClientResponse> resp;
  std::thread client([&] { resp = testing::Get(srv.url("/slow")); });
  entered.wait();

  // A shutdown bounded by an ended context gives up at once.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(srv.server.Shutdown(ended), Canceled));

  Error shutdownErr = Error::New("not returned");
  std::thread stopper([&] { shutdownErr = srv.server.Shutdown(Context::Background()); });
  release.count_down();
  stopper.join();
  client.join();
  EXPECT_FALSE(shutdownErr) << shutdownErr.Message();
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "done");
  srv.thread.join();
  srv.thread = std::thread([] {});
  EXPECT_TRUE(Is(srv.served, ServerClosedKind));
  EXPECT_FALSE(testing::Get(srv.url("/again")));
}

TEST(Server, SurvivesFailingHandlersAndBadClients) {
  RunningServer srv(
      [](Request& r, ResponseWriter& w) {
        if (r.path == "/throw") throw std::runtime_error("boom");
        if (r.path == "/abort") {
          (void)w.Write("partial");
          w.Abort("gave up");
          return;
        }
        (void)w.Write("fine");
      },
      ServerOptions{.readHeaderTimeout = std::chrono::milliseconds(100)});
  EXPECT_FALSE(testing::Get(srv.url("/throw")));
  EXPECT_FALSE(testing::Get(srv.url("/abort")));
  // A client that never finishes its header is cut off.
  EXPECT_EQ(rawExchange(srv.port, "GET / HTTP/1.1\r\nHost: x\r\n"), "");
  EXPECT_TRUE(rawExchange(srv.port, "NOT HTTP AT ALL\r\n\r\n").starts_with("HTTP/1.1 400"));
  auto ok = testing::Get(srv.url("/fine"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
}

// A server whose handler reads every body whole, answering "read", and
// keeps the error of a read that failed.
struct BodyReadingServer {
  explicit BodyReadingServer(ServerOptions opts)
      : srv(
            [this](Request& r, ResponseWriter& w) {
              {
                std::lock_guard lock(mu);
                ++begun;
                cv.notify_all();
              }
              char buf[64];
              while (true) {
                auto n = r.Body().Read(buf, sizeof buf);
                if (!n) {
                  std::lock_guard lock(mu);
                  error = n.error().Message();
                  return w.Abort(n.error().Message());
                }
                if (*n == 0) break;
              }
              (void)w.Write("read");
            },
            opts) {}
  std::string bodyError() {
    std::lock_guard lock(mu);
    return error;
  }
  std::string url(std::string_view path) const { return srv.url(path); }
  // How many requests the handler has begun to serve.
  int Begun() {
    std::lock_guard lock(mu);
    return begun;
  }
  bool WaitBegun(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return begun >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string error;  // guarded by mu
  int begun = 0;      // guarded by mu
  RunningServer srv;
  uint16_t port = srv.port;
};

TEST(Server, BoundsStalledBodies) {
  BodyReadingServer srv(ServerOptions{.readBodyTimeout = std::chrono::milliseconds(200), .maxConnections = 2});
  // A header without its body: the read gives up.
  std::string stalled = "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc";
  EXPECT_EQ(rawExchange(srv.port, stalled), "");
  EXPECT_NE(srv.bodyError().find("read request body: "), std::string::npos) << srv.bodyError();
  // Connections that send nothing hold none of the two places.
  auto first = testing::Connect(srv.port), second = testing::Connect(srv.port);
  ASSERT_TRUE(first && second);
  auto ok = testing::Do({.method = "PUT", .url = srv.url("/"), .body = "whole", .hasBody = true});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "read");
  ::close(*first);
  ::close(*second);
}

// Sends raw bytes on a connection and reads what comes back until the
// server ends it.
std::string sendAndReadToEnd(int fd, std::string_view bytes) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return testing::ReadToEnd(fd);
}

// A refused request ends its connection after the answer; the server reads
// none of the body that the header announced.
TEST(Server, ClosesRefusedRequestsWithoutReadingTheirBodies) {
  std::atomic<int> bodyReads{0};
  RunningServer srv(
      [&](Request& r, ResponseWriter& w) {
        if (r.header.Get("Authorization") != "Bearer right") {
          w.CloseAfterAnswer();
          w.WriteHeader(401);
          (void)w.Write("unauthorized");
          return;
        }
        char buf[64];
        while (true) {
          auto n = r.Body().Read(buf, sizeof buf);
          ++bodyReads;
          if (!n || *n == 0) break;
        }
        (void)w.Write("read");
      },
      ServerOptions{.readBodyTimeout = std::chrono::seconds(30)});
  for (std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    auto fd = testing::Connect(srv.port);
    ASSERT_TRUE(fd);
    std::string answer = sendAndReadToEnd(*fd, "PUT / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n" + expect +
                                                   "Content-Length: 1000000\r\n\r\nthe first bytes");
    ::close(*fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nunauthorized")) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
  }
  EXPECT_EQ(bodyReads.load(), 0);
  auto ok = testing::Do({.method = "PUT",
                         .url = srv.url("/"),
                         .headers = {{"Authorization", "Bearer right"}},
                         .body = "b",
                         .hasBody = true});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "read");
}

// A body that trickles a byte now and then, each read well within its
// time-out, is cut off once it falls behind the least rate.
TEST(Server, BoundsTheTimeOfAWholeBody) {
  BodyReadingServer srv(ServerOptions{.readBodyTimeout = std::chrono::milliseconds(300), .minBodyRate = 1000});
  auto fd = testing::Connect(srv.port);
  ASSERT_TRUE(fd);
  std::string head = "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  ASSERT_EQ(::send(*fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // A byte every 20 ms: 50 bytes a second, far below 1000.
  int sent = 0;
  for (; sent < 1000; ++sent) {
    char c;
    if (::recv(*fd, &c, 1, MSG_DONTWAIT) == 0 || ::send(*fd, "x", 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(*fd);
  EXPECT_LT(sent, 1000);
  EXPECT_EQ(srv.bodyError(), "read request body: The socket was closed due to a timeout");
}

// A server whose requests to /hold... keep their place until released,
// and which notes each request's path as its handler begins; a request
// with "Authorization: Bearer right" proves who sent it.
struct HoldingServer {
  explicit HoldingServer(ServerOptions opts) : srv([this](Request& r, ResponseWriter& w) { serve(r, w); }, opts) {}
  ~HoldingServer() { ReleaseAll(); }

  void serve(Request& r, ResponseWriter& w) {
    if (r.header.Get("Authorization") == "Bearer right") w.Trust();
    {
      std::unique_lock lock(mu);
      served.push_back(r.path);
      cv.notify_all();
      if (r.path.starts_with("/hold"))
        cv.wait(lock, [&] { return releasedAll || std::ranges::count(released, r.path) > 0; });
    }
    (void)w.Write("served " + r.path);
  }
  bool WaitServed(const std::string& path) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return std::ranges::count(served, path) > 0; });
  }
  std::vector<std::string> Served() {
    std::lock_guard lock(mu);
    return served;
  }
  void Release(const std::string& path) {
    std::lock_guard lock(mu);
    released.push_back(path);
    cv.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu);
    releasedAll = true;
    cv.notify_all();
  }
  // Opens a connection and sends a request for the path on it, with the
  // credentials that prove who sent it, or with others (which share the
  // places apart from those of the other clients) or none.
  int Send(const std::string& path, bool proven = false, const std::string& credentials = "") {
    auto fd = testing::Connect(srv.port);
    if (!fd) throw std::runtime_error(fd.error().Message());
    SendOn(*fd, path, proven, credentials);
    return *fd;
  }
  // The same from another loopback address, as another machine would.
  int SendFrom(const std::string& address, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(srv.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("connect from " + address);
    SendOn(fd, path);
    return fd;
  }
  static void SendOn(int fd, const std::string& path, bool proven = false, const std::string& credentials = "") {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n";
    if (proven) request += "Authorization: Bearer right\r\n";
    if (!credentials.empty()) request += "Authorization: " + credentials + "\r\n";
    sendAll(fd, request + "\r\n");
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> served, released;  // guarded by mu
  bool releasedAll = false;                   // guarded by mu
  RunningServer srv;
};

// Past the limit a request waits for a place, and is served once one comes
// free; one that waits too long is told the limit. (The clients carry
// credentials of their own: one client alone holds no more than its share.)
TEST(Server, RequestsPastTheLimitWaitForAPlace) {
  HoldingServer srv(ServerOptions{.maxConnections = 2, .waitForPlace = std::chrono::seconds(30)});
  int a = srv.Send("/hold/a", false, "Bearer a"), b = srv.Send("/hold/b", false, "Bearer b");
  ASSERT_TRUE(srv.WaitServed("/hold/a") && srv.WaitServed("/hold/b"));
  int c = srv.Send("/c", false, "Bearer c");
  srv.Release("/hold/a");
  EXPECT_TRUE(readAnswer(a).ends_with("served /hold/a"));
  EXPECT_TRUE(readAnswer(c).ends_with("served /c"));
  srv.ReleaseAll();
  EXPECT_TRUE(readAnswer(b).ends_with("served /hold/b"));
  for (int fd : {a, b, c}) ::close(fd);

  HoldingServer short_(ServerOptions{.maxConnections = 1, .waitForPlace = std::chrono::milliseconds(100)});
  int holder = short_.Send("/hold");
  ASSERT_TRUE(short_.WaitServed("/hold"));
  std::string busy = rawExchange(short_.srv.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
  EXPECT_NE(busy.find("the server is serving its limit of 1 connections"), std::string::npos) << busy;
  short_.ReleaseAll();
  ::close(holder);
}

// Requests on connections on which none proved who sent it have a smaller
// limit of their own: places stay for the proven ones, and when every
// place is taken a proven connection's request is served before those of
// strangers that waited longer.
TEST(Server, ProvenConnectionsGoBeforeStrangers) {
  HoldingServer srv(ServerOptions{.maxConnections = 4, .maxUntrusted = 2, .waitForPlace = std::chrono::seconds(30)});
  int proven = srv.Send("/proof", true);
  EXPECT_TRUE(readAnswer(proven).ends_with("served /proof"));
  int s1 = srv.Send("/hold/s1"), s2 = srv.Send("/hold/s2");
  ASSERT_TRUE(srv.WaitServed("/hold/s1") && srv.WaitServed("/hold/s2"));
  // Two places are free, but not for a third stranger.
  int s3 = srv.Send("/s3");
  HoldingServer::SendOn(proven, "/p");
  EXPECT_TRUE(readAnswer(proven).ends_with("served /p"));
  EXPECT_EQ(std::ranges::count(srv.Served(), "/s3"), 0);
  srv.Release("/hold/s1");
  EXPECT_TRUE(readAnswer(s3).ends_with("served /s3"));
  srv.ReleaseAll();
  for (int fd : {proven, s1, s2, s3}) ::close(fd);

  HoldingServer full(ServerOptions{.maxConnections = 2, .waitForPlace = std::chrono::seconds(30)});
  proven = full.Send("/proof", true);
  EXPECT_TRUE(readAnswer(proven).ends_with("served /proof"));
  int x = full.Send("/hold/x", false, "Bearer x"), y = full.Send("/hold/y", false, "Bearer y");
  ASSERT_TRUE(full.WaitServed("/hold/x") && full.WaitServed("/hold/y"));
  int z = full.Send("/z");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // z waits first
  HoldingServer::SendOn(proven, "/hold/p");
  full.Release("/hold/x");
  ASSERT_TRUE(full.WaitServed("/hold/p"));
  EXPECT_EQ(std::ranges::count(full.Served(), "/z"), 0);  // y and p hold the places
  full.ReleaseAll();
  EXPECT_TRUE(readAnswer(z).ends_with("served /z"));
  for (int fd : {proven, x, y, z}) ::close(fd);
}

// The threads of this process.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Connections between requests, new ones that send nothing, and headers
// that come slowly hold neither a place nor a thread: with the one place
// free, a new client is served at once, and none of them is closed for
// it.
TEST(Server, ParkedConnectionsHoldNoPlace) {
  HoldingServer srv(ServerOptions{.readHeaderTimeout = std::chrono::seconds(30),
                                  .idleTimeout = std::chrono::seconds(30),
                                  .maxConnections = 1,
                                  .waitForPlace = std::chrono::seconds(30)});
  int kept = srv.Send("/first");
  EXPECT_TRUE(readAnswer(kept).ends_with("served /first"));
  auto slow = testing::Connect(srv.srv.port);
  ASSERT_TRUE(slow);
  sendAll(*slow, "GET /slow HTTP/1.1\r\nHost:");
  const std::size_t before = threadCount();
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    auto fd = testing::Connect(srv.srv.port);
    ASSERT_TRUE(fd);
    silent.push_back(*fd);
  }
  auto fresh = testing::Get(srv.srv.url("/fresh"));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->body, "served /fresh");
  EXPECT_LE(threadCount(), before + 4);
  HoldingServer::SendOn(kept, "/again");
  EXPECT_TRUE(readAnswer(kept).ends_with("served /again"));
  sendAll(*slow, " x\r\n\r\n");
  EXPECT_TRUE(readAnswer(*slow).ends_with("served /slow"));
  for (int fd : silent) ::close(fd);
  ::close(kept);
  ::close(*slow);
}

// Whether the connection is open and nothing came on it.
bool QuietlyOpen(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// At the bound of parked connections a new one takes the place of the
// oldest that has not proved who it is: strangers that connect and send
// nothing keep no client out, and a proven connection between its
// requests is kept.
TEST(Server, NewConnectionsTakeTheOldestStrangersPlaces) {
  using namespace std::chrono_literals;
  HoldingServer srv(ServerOptions{
      .readHeaderTimeout = 30s, .idleTimeout = 30s, .maxConnections = 4, .waitForPlace = 30s, .maxParked = 8});
  int proven = srv.Send("/proof", true);
  EXPECT_TRUE(readAnswer(proven).ends_with("served /proof"));
  std::vector<int> silent;
  for (int i = 0; i < 7; ++i) {
    auto fd = testing::Connect(srv.srv.port);
    ASSERT_TRUE(fd);
    silent.push_back(*fd);
    std::this_thread::sleep_for(10ms);  // accepted in this order
  }
  // Each new client stays parked after its answer, a stranger too, and
  // newer than the silent ones.
  const auto before = testing::Counters();
  std::vector<int> fresh;
  for (int i = 0; i < 3; ++i) {
    fresh.push_back(srv.Send("/fresh"));
    EXPECT_TRUE(readAnswer(fresh.back()).ends_with("served /fresh"));
    std::this_thread::sleep_for(50ms);  // parked again
  }
  EXPECT_EQ(testing::Counters().evicted, before.evicted + 3);
  EXPECT_EQ(testing::Counters().waitedWithout, before.waitedWithout);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(EndedWithin(silent[i], 5s)) << i;
  for (int i = 3; i < 7; ++i) EXPECT_TRUE(QuietlyOpen(silent[i])) << i;
  HoldingServer::SendOn(proven, "/again");
  EXPECT_TRUE(readAnswer(proven).ends_with("served /again"));
  for (int fd : fresh) EXPECT_TRUE(QuietlyOpen(fd));
  for (int fd : silent) ::close(fd);
  for (int fd : fresh) ::close(fd);
  ::close(proven);
}

// Clients share the places: alone, one takes every place but one kept for
// a newcomer, whose request is served at once; beside another, each has
// half, and a freed place goes to the one below its share.
TEST(Server, EachClientHasAFairShareOfThePlaces) {
  using namespace std::chrono_literals;
  HoldingServer srv(ServerOptions{.maxConnections = 4, .waitForPlace = 30s});
  std::vector<int> greedy;
  for (const char* path : {"/hold/1", "/hold/2", "/hold/3", "/hold/4"})
    greedy.push_back(srv.Send(path, false, "Bearer greedy"));
  ASSERT_TRUE(srv.WaitServed("/hold/1") && srv.WaitServed("/hold/2") && srv.WaitServed("/hold/3"));
  const auto before = testing::Counters();
  int other = srv.Send("/hold/other", false, "Bearer other");
  ASSERT_TRUE(srv.WaitServed("/hold/other"));
  EXPECT_EQ(testing::Counters().waitedWithCredentials, before.waitedWithCredentials);
  EXPECT_EQ(std::ranges::count(srv.Served(), "/hold/4"), 0);
  // The greedy one holds two of its share of two: its fourth waits on.
  srv.Release("/hold/1");
  EXPECT_TRUE(readAnswer(greedy[0]).ends_with("served /hold/1"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(std::ranges::count(srv.Served(), "/hold/4"), 0);
  srv.Release("/hold/other");
  ASSERT_TRUE(srv.WaitServed("/hold/4"));
  EXPECT_EQ(testing::Counters().waitedWithCredentials, before.waitedWithCredentials + 1);
  srv.ReleaseAll();
  for (int fd : greedy) ::close(fd);
  ::close(other);
}

// Where the server checks no credentials, whatever Authorization values a
// client sends, its requests count against its address: beside another
// client, a third request waits for the client's own two to end. Where
// credentials are checked, each value counts on its own (a false one is
// refused by the handler).
TEST(Server, UncheckedCredentialsTakeNoShareOfTheirOwn) {
  using namespace std::chrono_literals;
  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked" : "not checked");
    HoldingServer srv(ServerOptions{.maxConnections = 4, .waitForPlace = 30s, .checksCredentials = checked});
    std::vector<int> held;
    // Another client, from another address, holds a place.
    held.push_back(srv.SendFrom("127.0.0.2", "/hold/other"));
    ASSERT_TRUE(srv.WaitServed("/hold/other"));
    for (const char* n : {"1", "2", "3"})
      held.push_back(srv.Send(std::string("/hold/") + n, false, std::string("Bearer value-") + n));
    ASSERT_TRUE(srv.WaitServed("/hold/1") && srv.WaitServed("/hold/2"));
    if (checked) {
      EXPECT_TRUE(srv.WaitServed("/hold/3"));
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(std::ranges::count(srv.Served(), "/hold/3"), 0);
      srv.Release("/hold/1");
      EXPECT_TRUE(srv.WaitServed("/hold/3"));
    }
    srv.ReleaseAll();
    for (int fd : held) ::close(fd);
  }
}

// At the bound of parked connections, a stranger's request that waits for
// a place goes like a parked stranger: the oldest is let go for a new
// connection, and the next one keeps waiting; one that carries
// credentials its handler has yet to check goes after those that carry
// none.
TEST(Server, WaitingStrangersGoAtTheBound) {
  using namespace std::chrono_literals;
  for (bool credentials : {false, true}) {
    SCOPED_TRACE(credentials ? "the oldest with credentials" : "none with credentials");
    HoldingServer srv(ServerOptions{
        .readHeaderTimeout = 30s, .idleTimeout = 30s, .maxConnections = 1, .waitForPlace = 30s, .maxParked = 2});
    int holder = srv.Send("/hold/1");
    ASSERT_TRUE(srv.WaitServed("/hold/1"));
    int first = srv.Send("/first", false, credentials ? "Bearer someone" : "");
    std::this_thread::sleep_for(60ms);
    int second = srv.Send("/second");
    std::this_thread::sleep_for(60ms);
    const auto before = testing::Counters();
    int third = srv.Send("/third");
    const int gone = credentials ? second : first, kept = credentials ? first : second;
    EXPECT_TRUE(EndedWithin(gone, 5s));
    EXPECT_EQ(testing::Counters().evicted, before.evicted + 1);
    EXPECT_EQ(testing::Counters().evictedWithBytes, before.evictedWithBytes + 1);
    EXPECT_TRUE(QuietlyOpen(kept));
    srv.ReleaseAll();
    EXPECT_TRUE(readAnswer(kept).ends_with(credentials ? "served /first" : "served /second"));
    EXPECT_TRUE(readAnswer(third).ends_with("served /third"));
    for (int fd : {holder, first, second, third}) ::close(fd);
  }
}

// A connection whose request was answered is not let go at the bound of
// held connections, however many strangers come after it: its client may
// send its next request at any moment of the idle time it was told.
TEST(Server, AnsweredConnectionsOutliveStrangersAtTheBound) {
  using namespace std::chrono_literals;
  HoldingServer srv(ServerOptions{
      .readHeaderTimeout = 30s, .idleTimeout = 30s, .maxConnections = 4, .waitForPlace = 30s, .maxParked = 4});
  int kept = srv.Send("/first");
  EXPECT_TRUE(readAnswer(kept).ends_with("served /first"));
  const auto before = testing::Counters();
  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) {
    auto fd = testing::Connect(srv.srv.port);
    ASSERT_TRUE(fd);
    silent.push_back(*fd);
    std::this_thread::sleep_for(60ms);  // old enough to be let go for the next
  }
  EXPECT_GE(testing::Counters().evicted, before.evicted + 8);
  HoldingServer::SendOn(kept, "/again");
  EXPECT_TRUE(readAnswer(kept).ends_with("served /again"));
  for (int fd : silent) ::close(fd);
  ::close(kept);
}

// With accepting deferred, connections that send nothing are not taken
// in: they let no one go at the bound, and a client's request, which
// comes with its connection, is served at once beside them.
TEST(Server, ConnectionsThatSendNothingWaitOutsideWhenAcceptingIsDeferred) {
  using namespace std::chrono_literals;
  HoldingServer srv(ServerOptions{.readHeaderTimeout = 30s,
                                  .idleTimeout = 30s,
                                  .maxConnections = 4,
                                  .waitForPlace = 30s,
                                  .maxParked = 4,
                                  .deferAccept = 30s});
  int first = srv.Send("/first");  // the server is accepting
  EXPECT_TRUE(readAnswer(first).ends_with("served /first"));
  ::close(first);
  const auto before = testing::Counters();
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    auto fd = testing::Connect(srv.srv.port);
    ASSERT_TRUE(fd);
    silent.push_back(*fd);
  }
  std::this_thread::sleep_for(100ms);
  int client = srv.Send("/client");
  EXPECT_TRUE(readAnswer(client).ends_with("served /client"));
  EXPECT_EQ(testing::Counters().evicted, before.evicted);
  // One that sends at last is served.
  HoldingServer::SendOn(silent[0], "/late");
  EXPECT_TRUE(readAnswer(silent[0]).ends_with("served /late"));
  for (int fd : silent) ::close(fd);
  ::close(client);
}

// A thread that cannot be started is a warning, a few a minute, and
// refuses only the request that needed it: the next one is served.
TEST(Server, AThreadThatCannotStartRefusesOnlyItsRequest) {
  std::mutex mu;
  std::vector<std::string> warnings;  // guarded by mu
  RunningServer srv([](Request&, ResponseWriter& w) { (void)w.Write("served"); },
                    ServerOptions{.maxConnections = 4, .warn = [&](const std::string& text) {
                                    std::lock_guard lock(mu);
                                    warnings.push_back(text);
                                  }});
  // The server has no worker yet: each request needs one started.
  testing::FailThreadStarts(true);
  std::vector<std::string> answers;
  for (int i = 0; i < 8; ++i) answers.push_back(rawExchange(srv.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  testing::FailThreadStarts(false);
  for (const auto& answer : answers) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    EXPECT_NE(answer.find("the server cannot take this request now"), std::string::npos) << answer;
  }
  auto ok = testing::Get(srv.url("/"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "served");
  std::lock_guard lock(mu);
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_TRUE(warnings[0].starts_with("cannot start a thread to serve a request from 127.0.0.1:")) << warnings[0];
}

// A request whose header announced a body of which nothing came holds no
// thread and no place: the loop holds it until the first bytes come (where
// no credentials are checked it says "100 Continue" itself), and answers
// 408 when they do not come in time.
TEST(Server, RequestsWaitingForTheirBodyHoldNoThread) {
  using namespace std::chrono_literals;
  BodyReadingServer srv(ServerOptions{.readBodyTimeout = 1500ms,
                                      .maxConnections = 2,
                                      .waitForPlace = 30s,
                                      .checksCredentials = false});
  const std::size_t before = threadCount();
  std::vector<int> heads;
  for (int i = 0; i < 40; ++i) {
    auto fd = testing::Connect(srv.port);
    ASSERT_TRUE(fd);
    sendAll(*fd, std::string("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n") +
                     (i % 2 ? "Expect: 100-continue\r\n" : "") + "\r\n");
    heads.push_back(*fd);
  }
  std::string interim;
  char c;
  while (!interim.ends_with("\r\n\r\n") && ::recv(heads[1], &c, 1, 0) == 1) interim += c;
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  auto ok = testing::Do({.method = "PUT", .url = srv.url("/"), .body = "whole", .hasBody = true});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "read");
  EXPECT_EQ(srv.Begun(), 1);
  EXPECT_LE(threadCount(), before + 2);
  for (int i : {0, 1}) {
    sendAll(heads[i], "abcde");
    EXPECT_TRUE(readAnswer(heads[i]).ends_with("read")) << i;
  }
  std::string late = testing::ReadToEnd(heads[2]);
  EXPECT_TRUE(late.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << late;
  for (int fd : heads) ::close(fd);
  EXPECT_EQ(srv.bodyError(), "");
}

// Once as many requests wait for body bytes as connections may be parked,
// the next one to wait lets the oldest of them go rather than keep its
// place: requests that were told to go on (Expect: 100-continue) and send
// nothing keep no client out, and the newer ones still have their bodies
// read when they come.
TEST(Server, TheOldestSlowBodyGoesAtTheBound) {
  using namespace std::chrono_literals;
  BodyReadingServer srv(
      ServerOptions{.readBodyTimeout = 30s, .maxConnections = 1, .waitForPlace = 30s, .maxParked = 2});
  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) {
    auto fd = testing::Connect(srv.port);
    ASSERT_TRUE(fd);
    sendAll(*fd, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string interim;
    char c;
    while (!interim.ends_with("\r\n\r\n") && ::recv(*fd, &c, 1, 0) == 1) interim += c;
    ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    slow.push_back(*fd);
    std::this_thread::sleep_for(200ms);  // it has given its place up
  }
  EXPECT_TRUE(EndedWithin(slow[0], 5s));
  const auto before = testing::Counters();
  auto ok = testing::Do({.method = "PUT", .url = srv.url("/"), .body = "whole", .hasBody = true});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "read");
  EXPECT_EQ(testing::Counters().waitedWithout, before.waitedWithout);
  for (int i = 1; i < 3; ++i) {
    sendAll(slow[i], "abcde");
    EXPECT_TRUE(readAnswer(slow[i]).ends_with("read")) << i;
  }
  for (int fd : slow) ::close(fd);
}

// A request whose body's bytes do not come gives its place up meanwhile:
// with the one place taken by a request that was told to go on (Expect:
// 100-continue) and sent nothing, or by one whose body trickles, the next
// client is served at once; and each body is read whole once it comes.
TEST(Server, BodiesThatDoNotComeHoldNoPlace) {
  using namespace std::chrono_literals;
  BodyReadingServer srv(ServerOptions{.readBodyTimeout = 30s, .maxConnections = 1, .waitForPlace = 30s});
  for (bool expect : {true, false}) {
    SCOPED_TRACE(expect ? "Expect: 100-continue" : "trickling");
    const int earlier = srv.Begun();
    auto fd = testing::Connect(srv.port);
    ASSERT_TRUE(fd);
    sendAll(*fd, std::string("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n") +
                     (expect ? "Expect: 100-continue\r\n\r\n" : "\r\na"));
    if (expect) {
      std::string interim;
      char c;
      while (!interim.ends_with("\r\n\r\n") && ::recv(*fd, &c, 1, 0) == 1) interim += c;
      ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // Counted from once the slow request holds its place: it may itself
    // wait a moment for the place of the request before it, which is held
    // until that request's thread ends, after its client has the answer.
    ASSERT_TRUE(srv.WaitBegun(earlier + 1));
    const auto before = testing::Counters();
    for (int i = 0; i < 3; ++i) {
      if (!expect) sendAll(*fd, "b");
      std::this_thread::sleep_for(400ms);  // it keeps its place a moment after its byte
      auto ok = testing::Do({.method = "PUT", .url = srv.url("/"), .body = "whole", .hasBody = true});
      ASSERT_TRUE(ok) << ok.error().Message();
      EXPECT_EQ(ok->body, "read");
    }
    EXPECT_EQ(testing::Counters().waitedWithout, before.waitedWithout);
    sendAll(*fd, expect ? "abcde" : "c");
    EXPECT_TRUE(readAnswer(*fd).ends_with("read"));
    ::close(*fd);
  }
  EXPECT_EQ(srv.bodyError(), "");
}

// A kept-alive connection waits for its next request far longer than a
// header may take, a while past what its answers say, and is closed after
// that; a request that has begun to come by then is served.
TEST(Server, KeepsIdleConnectionsAsLongAsItSays) {
  RunningServer srv([](Request&, ResponseWriter& w) { (void)w.Write("served"); },
                    ServerOptions{.readHeaderTimeout = std::chrono::milliseconds(100),
                                  .idleTimeout = std::chrono::milliseconds(1500),
                                  .announcedIdle = std::chrono::seconds(1)});
  auto fd = testing::Connect(srv.port);
  ASSERT_TRUE(fd);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  sendAll(*fd, request);
  std::string first = readAnswer(*fd);
  EXPECT_NE(first.find("\r\nKeep-Alive: timeout=1\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("served")) << first;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the header time-out
  sendAll(*fd, request);
  EXPECT_TRUE(readAnswer(*fd).ends_with("served"));
  EXPECT_TRUE(EndedWithin(*fd, std::chrono::seconds(8)));
  ::close(*fd);
  // A connection that is to close says nothing of keeping it.
  auto closing = rawExchange(srv.port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(closing.ends_with("served")) << closing;
  EXPECT_EQ(closing.find("Keep-Alive"), std::string::npos) << closing;

  RunningServer late(
      [](Request&, ResponseWriter& w) { (void)w.Write("served"); },
      ServerOptions{.readHeaderTimeout = std::chrono::seconds(5), .idleTimeout = std::chrono::seconds(1)});
  fd = testing::Connect(late.port);
  ASSERT_TRUE(fd);
  sendAll(*fd, request);
  EXPECT_TRUE(readAnswer(*fd).ends_with("served"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sendAll(*fd, "GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the idle time
  sendAll(*fd, "Host: x\r\n\r\n");
  EXPECT_TRUE(readAnswer(*fd).ends_with("served"));
  ::close(*fd);
}

// A client that stops reading an answer holds its place only as long as
// the least send rate allows, whether the answer is written or a file is
// sent.
TEST(Server, BoundsTheTimeOfAWholeAnswer) {
  testfixtures::TempDir tmp("http_answers");
  const std::string big(32 << 20, 'a');
  std::ofstream(tmp.path() / "big.bin", std::ios::binary) << big;
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  RunningServer srv(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/small") return (void)w.Write("small");
        bool cut = false;
        if (r.path == "/file") {
          serveByPath(w, r, (tmp.path() / "big.bin").string());
          cut = w.Aborted();
        } else {
          w.Header().Set("Content-Length", std::to_string(big.size()));
          for (std::size_t at = 0; at < big.size() && !cut; at += 1 << 20)
            cut = !w.Write(std::string_view(big).substr(at, 1 << 20));
        }
        std::lock_guard lock(mu);
        failures.push_back(r.path + (cut ? " cut" : " whole"));
      },
      ServerOptions{.writeTimeout = std::chrono::milliseconds(300),
                    .minSendRate = 1 << 20,
                    .maxConnections = 1,
                    .waitForPlace = std::chrono::seconds(60)});
  for (std::string path : {"/written", "/file"}) {
    SCOPED_TRACE(path);
    auto stalled = testing::Connect(srv.port);
    ASSERT_TRUE(stalled);
    sendAll(*stalled, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The only place is the stalled reader's until its answer falls behind.
    auto next = testing::Get(srv.url("/small"));
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->body, "small");
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(*stalled, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(*stalled);
    EXPECT_LT(got.size(), big.size());
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(failures, (std::vector<std::string>{"/written cut", "/file cut"}));
}

// A request refused before its body was read gets its answer, and its
// client may send the rest: the connection ends without a reset.
TEST(Server, RefusalsBeforeALargeBodyReachTheClient) {
  RunningServer srv(
      [](Request&, ResponseWriter& w) {
        w.WriteHeader(409);
        (void)w.Write("conflict");
      },
      ServerOptions{.readBodyTimeout = std::chrono::seconds(30)});
  auto fd = testing::Connect(srv.port);
  ASSERT_TRUE(fd);
  const std::string body(8 << 20, 'b');
  std::string answer;
  std::thread reader([&] { answer = testing::ReadToEnd(*fd); });
  sendAll(*fd, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  sendAll(*fd, body);
  reader.join();
  ::close(*fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 409 Conflict\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nconflict")) << answer;
}

TEST(Request, DecodesQueryParameters) {
  Request r;
  r.rawQuery = "keys=Foo%2Cbar,baz&version=v+1&bad=%zz&keys=second";
  EXPECT_EQ(r.Query("keys"), "Foo,bar,baz");
  EXPECT_EQ(r.Query("version"), "v 1");
  EXPECT_EQ(r.Query("bad"), std::nullopt);
  EXPECT_EQ(r.Query("absent"), std::nullopt);
  EXPECT_EQ(EscapePath("/a b/ü"), "/a%20b/%C3%BC");
}

}  // namespace
}  // namespace vellicor::support::http
