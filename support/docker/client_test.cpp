// The client against a small fake engine on a unix socket, and the pieces
// that need no engine: references, credentials, the stream demultiplexer.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "support/docker/client.h"
#include "support/docker/config.h"
#include "support/docker/reference.h"
#include "tests/fixtures/fake_docker_engine.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::support::docker {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testfixtures::FakeReply;
using testfixtures::SeenRequest;
using FakeEngine = testfixtures::FakeDockerEngine;

// Builds a raw engine reply through the fixture; extra holds additional header lines, each ending
// in CRLF as the callers write them.
std::string answer(int status, const std::string& body, const std::string& extra = "") {
  return testfixtures::FakeAnswer(status, body, extra);
}

// One frame of the multiplexed output stream: an 8-byte header and then the payload. As the tests
// use it, kind 1 is stdout, 2 is stderr and 3 is an error from the engine.
std::string frame(int kind, const std::string& payload) { return testfixtures::StreamFrame(kind, payload); }

// An empty version leaves the client to negotiate; a fixed one turns negotiation off, as the
// Negotiation cases show.
std::shared_ptr<Client> client(const std::string& host, const std::string& version = "") {
  auto c = Client::New({.Host = host, .APIVersion = version});
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(Negotiation, FollowsTheEngineDownButNotUp) {
  struct Case {
    std::string pingHeader;  // empty: no API-Version header
    std::string fixed;
    std::string want;
    bool pinged;
  };
  for (const auto& c : std::vector<Case>{{"1.30", "", "1.30", true},
                                         {"1.45", "", "1.41", true},
                                         {"", "", "1.24", true},
                                         {"1.30", "1.38", "1.38", false}}) {
    // The ping answer carries the case's API-Version header, if any; every other request gets a
    // version document.
    FakeEngine engine([&](const SeenRequest& r) {
      if (r.target == "/_ping")
        return answer(200, "OK", c.pingHeader.empty() ? "" : "API-Version: " + c.pingHeader + "\r\nOSType: linux\r\n");
      return answer(200, R"({"Version":"20.10","ApiVersion":"1.41","Arch":"amd64"})");
    });
    auto cli = client(engine.Host(), c.fixed);
    cli->NegotiateAPIVersion(Context::Background());
    cli->NegotiateAPIVersion(Context::Background());  // once only
    EXPECT_EQ(cli->ClientVersion(), c.want);
    auto v = cli->ServerVersion(Context::Background());
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->Arch, "amd64");
    auto reqs = engine.Requests();
    // Two requests (one ping, one version) when pinged, although NegotiateAPIVersion ran twice:
    // the second call must not ping again.
    ASSERT_EQ(reqs.size(), c.pinged ? 2u : 1u);
    // The version request path carries the negotiated version as its prefix, e.g.
    // "/v1.30/version".
    EXPECT_EQ(reqs.back().target, "/v" + c.want + "/version");
  }
}

// The socket does not exist, so the ping fails and the default version 1.41 stays.
TEST(Negotiation, FailedPingChangesNothing) {
  auto cli = client("unix:///nonexistent/docker.sock");
  cli->NegotiateAPIVersion(Context::Background());
  EXPECT_EQ(cli->ClientVersion(), "1.41");
}

// Non-2xx answers become errors prefixed "Error response from daemon: ". A JSON body gives its
// "message" and a plain body loses its trailing newline. 404 and 409 also carry the NotFound and
// Conflict kinds; 500 carries no kind that is checked.
TEST(Errors, EngineAnswersBecomeKindedErrors) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    const ErrorKind* kind;
  };
  for (const auto& c : std::vector<Case>{
           {404, R"({"message":"No such image: nope:latest"})",
            "Error response from daemon: No such image: nope:latest", &NotFound},
           {409, R"({"message":"network x already exists"})", "Error response from daemon: network x already exists",
            &Conflict},
           {500, "plain failure\n", "Error response from daemon: plain failure", nullptr},
       }) {
    FakeEngine engine([&](const SeenRequest&) { return answer(c.status, c.body); });
    auto cli = client(engine.Host(), "1.41");
    auto res = cli->ImageInspectWithRaw(Context::Background(), "nope");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.message);
    if (c.kind) {
      EXPECT_TRUE(Is(res.error(), *c.kind));
    }
    // Whatever the kind, the error must hold an APIError with the HTTP status.
    const APIError* api = As<APIError>(res.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, c.status);
  }
}

// A dial failure is a connection-failed error whose message names the host as given.
TEST(Errors, UnreachableEngineAndBadHosts) {
  auto cli = client("unix:///nonexistent/docker.sock");
  auto res = cli->Ping(Context::Background());
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsErrConnectionFailed(res.error()));
  EXPECT_EQ(res.error().Message(),
            "Cannot connect to the Docker daemon at unix:///nonexistent/docker.sock. Is the docker daemon running?");

  // Each of these hosts must be refused by Client::New itself, before any connection is tried.
  for (std::string bad : {"nonsense", "ssh://host/path", "fd://", "tcp://-oProxyCommand=x:1", "ssh://-oX@h"}) {
    EXPECT_FALSE(Client::New({.Host = bad})) << bad;
  }
}

// Filters are sent as JSON and then percent-encoded: {"name":["a b&c"]} becomes
// %7B%22name%22%3A%5B%22a%20b%26c%22%5D%7D, so the space is %20 and the ampersand %26. A 201 from
// create counts as success.
TEST(Requests, QueryAndHeadersAreEncoded) {
  FakeEngine engine([](const SeenRequest& r) {
    if (r.target.find("/networks/create") != std::string::npos) return answer(201, R"({"Id":"n1","Warning":""})");
    return answer(200, "[]");
  });
  auto cli = client(engine.Host(), "1.41");
  auto ctx = Context::Background();
  ASSERT_TRUE(cli->NetworkList(ctx, {{"name", {"a b&c"}}}));
  auto created = cli->NetworkCreate(ctx, "job-net", {.Driver = "bridge", .Scope = "local"});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->ID, "n1");
  auto reqs = engine.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1.41/networks?filters=%7B%22name%22%3A%5B%22a%20b%26c%22%5D%7D");
  EXPECT_THAT(reqs[1].body, HasSubstr(R"("Driver":"bridge")"));
  EXPECT_THAT(reqs[1].body, HasSubstr(R"("Name":"job-net")"));
  EXPECT_THAT(reqs[1].body, HasSubstr(R"("Scope":"local")"));
}

// With keep-alive all three requests share one connection. When the engine closes after each
// answer, the client must open a new one each time (3 connections) and none of the requests may
// fail.
TEST(Requests, ConnectionsAreReusedAndStaleOnesReplaced) {
  for (bool closing : {false, true}) {
    FakeEngine engine([](const SeenRequest&) { return answer(200, R"({"Volumes":[{"Name":"v"}]})"); },
                      {.closeAfterEach = closing});
    auto cli = client(engine.Host(), "1.41");
    for (int i = 0; i < 3; ++i) {
      auto vols = cli->VolumeList(Context::Background());
      ASSERT_TRUE(vols) << vols.error().Message();
      ASSERT_EQ(vols->size(), 1u);
    }
    EXPECT_EQ(engine.Requests().size(), 3u);
    EXPECT_EQ(engine.Connections(), closing ? 3u : 1u);
  }
}

// The engine holds the request until release. The canceller cancels only after the engine has
// received it, so ContainerWait must return Canceled while the connection is still open.
TEST(Cancellation, EndingTheContextClosesTheConnection) {
  std::latch received(1);
  std::latch release(1);
  // The handler runs on the engine's thread and blocks there until the test releases it.
  FakeEngine engine([&](const SeenRequest&) {
    received.count_down();
    release.wait();
    return std::string();
  });
  auto cli = client(engine.Host(), "1.41");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    received.wait();
    cancel();
  });
  auto res = cli->ContainerWait(ctx, "c1");
  // Releasing only after the wait returned lets the engine thread finish; without it that thread
  // would block forever.
  release.count_down();
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), Canceled));
}

// Two chunks of 0x11 = 17 bytes each ({"status":"one"} plus a newline). The 7-byte buffer makes
// reads cross chunk boundaries, and a read of 0 bytes marks the end.
TEST(Streams, PullStreamIsReadAsItComes) {
  FakeEngine engine([](const SeenRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "11\r\n{\"status\":\"one\"}\n\r\n11\r\n{\"status\":\"two\"}\n\r\n0\r\n\r\n");
  });
  auto cli = client(engine.Host(), "1.41");
  auto stream = cli->ImagePull(Context::Background(), "localhost:5000/team/app", {.Platform = "linux/amd64"});
  ASSERT_TRUE(stream) << stream.error().Message();
  std::string all;
  char buf[7];
  for (;;) {
    auto n = (*stream)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    all.append(buf, *n);
  }
  EXPECT_EQ(all, "{\"status\":\"one\"}\n{\"status\":\"two\"}\n");
  // A reference without a tag gets tag=latest. ':' and '/' in fromImage and platform are
  // percent-encoded.
  EXPECT_EQ(engine.Requests()[0].target,
            "/v1.41/images/create?fromImage=localhost%3A5000%2Fteam%2Fapp&tag=latest&platform=linux%2Famd64");
}

// A 304 from start means the container already runs and counts as no error; a 404 still becomes a
// not-found error.
TEST(Containers, StartingARunningContainerIsNoError) {
  FakeEngine engine([](const SeenRequest& r) {
    if (r.target.find("/containers/running/start") != std::string::npos) return answer(304, "");
    return answer(404, R"({"message":"No such container: gone"})");
  });
  auto cli = client(engine.Host(), "1.41");
  EXPECT_FALSE(cli->ContainerStart(Context::Background(), "running"));
  Error gone = cli->ContainerStart(Context::Background(), "gone");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(IsErrNotFound(gone));
}

// The engine fails the first /version with 500. With negotiation, the ping's 1.43 answers every
// ServerAPIVersion and /version is never asked. With fixed 1.40, the failed ask is not cached and
// the next ask is cached: 1 + 1 = 2 asks.
TEST(Negotiation, EngineVersionIsAskedOncePerClient) {
  struct Case {
    std::string fixed;  // a fixed version: no ping
    int versionAsks;
  };
  for (const auto& c : std::vector<Case>{{"", 0}, {"1.40", 1}}) {
    // Atomic because the handler runs on the engine's thread; exchange(0) lets only the first
    // version request fail.
    std::atomic<int> failFirst{1};
    FakeEngine engine([&](const SeenRequest& r) {
      if (r.target == "/_ping") return answer(200, "OK", "API-Version: 1.43\r\n");
      if (failFirst.exchange(0) == 1) return answer(500, R"({"message":"busy"})");
      return answer(200, R"({"Version":"24.0","ApiVersion":"1.43"})");
    });
    auto cli = client(engine.Host(), c.fixed);
    cli->NegotiateAPIVersion(Context::Background());
    if (!c.fixed.empty()) {
      EXPECT_FALSE(cli->ServerAPIVersion(Context::Background()));  // a failure is not kept
    }
    for (int i = 0; i < 3; ++i) {
      auto v = cli->ServerAPIVersion(Context::Background());
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_EQ(*v, "1.43");
    }
    int asks = 0;
    // Counts the requests whose path ends in /version, whatever their version prefix.
    for (const auto& r : engine.Requests()) asks += r.target.ends_with("/version");
    EXPECT_EQ(asks, c.versionAsks + (c.fixed.empty() ? 0 : 1)) << c.fixed;
  }
}

// Reads a framed exec stream to its end: the output, or the failure.
Result<std::string> execOutput(Client& cli, const Context& ctx) {
  // Without a tty the attached stream is framed, so it must be read through StdCopy.
  auto conn = cli.ContainerExecAttach(ctx, "e1", false);
  if (!conn) return Fail(conn.error());
  EXPECT_TRUE((*conn)->FullDuplex());
  StringWriter out;
  // The same writer gets both streams, so stdout and stderr text lands in arrival order.
  auto n = StdCopy(&out, &out, **conn);
  if (!n) return Fail(n.error());
  return out.str();
}

// Only a close after whole frames is a normal end. frame(1,"three\n") is 8 + 6 = 14 bytes, and its
// first 11 leave 3 of 6 payload bytes. frame(1,"x") cut to 5 leaves 5 of 8 header bytes. A reset
// over tcp surfaces the socket error.
TEST(Hijack, ACutStreamIsNoNormalEnd) {
  using Then = FakeReply::Then;
  std::string whole = frame(1, "one\n") + frame(2, "two\n");
  struct Case {
    const char* name;
    std::string stream;
    Then then;
    bool tcp;
    std::string err;  // empty: success
  };
  for (const auto& c : std::vector<Case>{
           {"orderly end", whole, Then::Close, false, ""},
           {"orderly end over tcp", whole, Then::Close, true, ""},
           {"end inside a frame", whole + frame(1, "three\n").substr(0, 11), Then::Close, false,
            "unexpected end of the output stream inside a frame (3 of 6 bytes)"},
           {"end inside a header", whole + frame(1, "x").substr(0, 5), Then::Close, false,
            "unexpected end of the output stream inside a frame header (5 of 8 bytes)"},
           {"reset", whole, Then::Reset, true, "read: Connection reset by peer"},
       }) {
    // The reply upgrades the connection, sends the case's stream and then closes or resets as the
    // case says.
    FakeEngine engine([&](const SeenRequest&) { return FakeReply(testfixtures::FakeUpgrade(c.stream), c.then); },
                      {.tcp = c.tcp});
    auto cli = client(engine.Host(), "1.41");
    auto out = execOutput(*cli, Context::Background());
    if (c.err.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
      EXPECT_EQ(*out, "one\ntwo\n") << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_THAT(out.error().Message(), HasSubstr(c.err)) << c.name;
    }
  }
}

// The first read gets the single frame, and the second blocks because nothing more comes. The
// cancel after 50 ms must make that read fail with Canceled, not report a 0-byte end.
TEST(Hijack, EndingTheContextIsNoNormalEnd) {
  // The engine sends one frame and then nothing: the command runs on.
  FakeEngine engine([](const SeenRequest&) { return testfixtures::FakeUpgrade(frame(1, "started\n")); });
  auto cli = client(engine.Host(), "1.41");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto conn = cli->ContainerExecAttach(ctx, "e1", false);
  ASSERT_TRUE(conn) << conn.error().Message();
  char buf[64];
  auto first = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(first);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto more = (*conn)->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(more);
  EXPECT_TRUE(Is(more.error(), Canceled));
  (*conn)->Close();
}

// A listener that never accepts, with its queue filled, so that one more
// connect waits: an engine that hangs.
class StuckListener {
 public:
  // TCP binds loopback with port 0 and reads the chosen port back with getsockname. Unix binds a
  // socket file in a fresh temporary directory.
  explicit StuckListener(bool tcp) : tcp_(tcp) {
    fd_ = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
      std::memcpy(&addr_, &a, sizeof a);
      addrLen_ = sizeof a;
      host_ = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    } else {
      dir_.emplace("stuck-engine");
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::string path = (*dir_ / "docker.sock").string();
      // The zeroed sockaddr_un leaves the last byte of sun_path zero, so the copied path stays
      // terminated.
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      std::memcpy(&addr_, &a, sizeof a);
      addrLen_ = sizeof a;
      host_ = "unix://" + path;
    }
    // A backlog of 0 can still admit some connections, so the loop fills the queue with connects
    // until one waits, at most 8 tries.
    EXPECT_EQ(::listen(fd_, 0), 0);
    for (int i = 0; i < 8 && !ConnectWaits(); ++i) {
    }
  }
  // Closes the filler connections first, then the listening socket.
  ~StuckListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  const std::string& Host() const { return host_; }
  // Whether one more connect waits (kept as a filler when it does not).
  bool ConnectWaits() {
    // Non-blocking connect: a full unix queue fails at once with EAGAIN, while TCP gives
    // EINPROGRESS and counts as waiting when the socket is not writable within 200 ms. The socket
    // is kept open in either outcome.
    int c = ::socket(addr_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int r = ::connect(c, reinterpret_cast<sockaddr*>(&addr_), addrLen_);
    bool waits = r != 0 && errno == EAGAIN;
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{c, POLLOUT, 0};
      waits = ::poll(&p, 1, 200) == 0;
    }
    fillers_.push_back(c);
    return waits;
  }

 private:
  bool tcp_;
  int fd_ = -1;
  std::optional<testfixtures::TempDir> dir_;  // the unix socket's
  // Holds either a sockaddr_in or a sockaddr_un; its family chooses the socket type in
  // ConnectWaits.
  sockaddr_storage addr_{};
  socklen_t addrLen_ = 0;
  std::string host_;
  // Open connects that keep the listen queue full; closed only by the destructor.
  std::vector<int> fillers_;
};

// Against a listener whose connect never completes, Ping must end with DeadlineExceeded after a
// 300 ms timeout, well under 5 s. It must also end with Canceled when another thread cancels after
// 100 ms, for both unix and tcp.
TEST(Connect, EveryStepEndsWithTheContext) {
  for (bool tcp : {false, true}) {
    StuckListener stuck(tcp);
    // Checks that connects really wait, so the test measures the context and not a quick refusal.
    ASSERT_TRUE(stuck.ConnectWaits()) << "the fixture does not make a connect wait";
    auto cli = client(stuck.Host(), "1.41");
    // A deadline.
    auto started = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    auto res = cli->Ping(ctx);
    auto took = std::chrono::steady_clock::now() - started;
    cancel();
    ASSERT_FALSE(res) << stuck.Host();
    EXPECT_TRUE(Is(res.error(), DeadlineExceeded)) << res.error().Message();
    EXPECT_LT(took, std::chrono::seconds(5)) << stuck.Host();
    // A cancel from another thread.
    auto [ctx2, cancel2] = WithCancel(Context::Background());
    std::thread canceller([cancel2 = cancel2] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel2();
    });
    auto res2 = cli->Ping(ctx2);
    canceller.join();
    ASSERT_FALSE(res2);
    EXPECT_TRUE(Is(res2.error(), Canceled)) << res2.error().Message();
  }
}

TEST(Connect, NamesAreLookedUp) {
  FakeEngine engine([](const SeenRequest&) { return answer(200, "OK", "API-Version: 1.41\r\n"); }, {.tcp = true});
  std::string host = engine.Host();
  host.replace(host.find("127.0.0.1"), 9, "localhost");
  auto res = client(host, "1.41")->Ping(Context::Background());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->APIVersion, "1.41");
}

// The count is payload bytes only, 5 + 4 + 70000, and the empty frame adds nothing. The 70000-byte
// payload is larger than a 16-bit length could hold.
TEST(StdCopy, SplitsTheFramedStream) {
  StringReader src(frame(1, "out1\n") + frame(2, "err\n") + frame(1, std::string(70000, 'x')) + frame(1, ""));
  StringWriter out, err;
  auto n = StdCopy(&out, &err, src);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5 + 4 + 70000);
  EXPECT_EQ(out.str(), "out1\n" + std::string(70000, 'x'));
  EXPECT_EQ(err.str(), "err\n");

  // A kind-3 frame stops the copy with its payload as the message; stdout text before it still
  // goes to out.
  StringReader sysErr(frame(1, "a") + frame(3, "boom"));
  auto failed = StdCopy(&out, nullptr, sysErr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "error from daemon in stream: boom");

  // A header with kind 9, which is none of the three kinds, and a one-byte payload must make
  // StdCopy fail.
  StringReader bad(std::string("\x09\0\0\0\0\0\0\1x", 9));
  EXPECT_FALSE(StdCopy(nullptr, nullptr, bad));
}

// Bare names gain docker.io/library/ and index.docker.io folds into docker.io; the familiar form
// drops both again. localhost, hosts with ports and digests stay as given, and 64 hex digits alone
// become a sha256 id.
TEST(Reference, NormalisesAndRejects) {
  struct Case {
    std::string in, full, familiar, err;
  };
  for (const auto& c : std::vector<Case>{
           {"alpine", "docker.io/library/alpine", "alpine", ""},
           {"alpine:3.18", "docker.io/library/alpine:3.18", "alpine:3.18", ""},
           {"user/app", "docker.io/user/app", "user/app", ""},
           {"index.docker.io/user/app", "docker.io/user/app", "user/app", ""},
           {"localhost/app:1", "localhost/app:1", "localhost/app:1", ""},
           {"127.0.0.1:5000/team/app:v1", "127.0.0.1:5000/team/app:v1", "127.0.0.1:5000/team/app:v1", ""},
           {"ghcr.io/o/a@sha256:" + std::string(64, 'a'), "ghcr.io/o/a@sha256:" + std::string(64, 'a'), "", ""},
           {std::string(64, 'b'), "sha256:" + std::string(64, 'b'), "", ""},
           {"user/App", "", "", "invalid reference format: repository name must be lowercase"},
           {"app:bad tag", "", "", "invalid reference format"},
           {"", "", "", "invalid reference format: repository name must have at least one component"},
       }) {
    auto r = ParseAnyReference(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->String(), c.full);
    // The familiar form is checked only where a case gives one; digest cases leave it empty.
    if (!c.familiar.empty()) {
      EXPECT_EQ(r->FamiliarString(), c.familiar);
    }
  }
}

class ConfigDir : public ::testing::Test {
 protected:
  // Puts the temporary bin directory first in PATH so helper scripts written there are found by
  // name.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    // An unset PATH is saved as empty, so TearDown sets it to "" rather than unsetting it.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  void write(const std::string& name, const std::string& text, bool exec = false) {
    // exec gives owner_all permissions so the script can run as a helper.
    testfixtures::WriteFile(dir_ / name, text, exec ? std::optional(fs::perms::owner_all) : std::nullopt);
  }
  testfixtures::TempDir tmp_{"docker-config"};
  // Initialised from tmp_, which works because tmp_ is declared first.
  fs::path dir_ = tmp_.path();
  std::string oldPath_;
};

// The fake helper reads the server from stdin and logs "action server" to the file asked. It
// answers reg.example:5000 with a user, tok.example with a token, and anything else with the
// not-found text and exit 1.
TEST_F(ConfigDir, FileCredentialsHelpersAndStores) {
  // A helper that knows one registry and records what it was asked.
  write("bin/docker-credential-fake",
        "#!/bin/sh\nread server\necho \"$1 $server\" >> " + (dir_ / "asked").string() +
            "\ncase \"$server\" in\n  reg.example:5000) echo '{\"ServerURL\":\"reg.example:5000\",\"Username\":\"bob\","
            "\"Secret\":\"pw\"}' ;;\n  tok.example) echo '{\"Username\":\"<token>\",\"Secret\":\"idt\"}' ;;\n"
            "  *) echo 'credentials not found in native keychain'; exit 1 ;;\nesac\n",
        true);
  // The auth value is "alice:s3cret" in base64; the key is a URL, not a bare host.
  write("config.json", R"({
    "auths": {"https://file.example/v1/": {"auth": ")" +
                           Base64Encode("alice:s3cret") + R"(", "email": "a@x"}},
    "credHelpers": {"reg.example:5000": "fake", "tok.example": "fake", "none.example": "fake",
                    "evil.example": "../../bin/sh"}
  })");
  auto cf = ConfigFile::Load(dir_.string());
  ASSERT_TRUE(cf) << cf.error().Message();
  EXPECT_TRUE(cf->ContainsAuth());
  auto ctx = Context::Background();

  auto file = cf->GetAuthConfig(ctx, "file.example");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Username, "alice");
  EXPECT_EQ(file->Password, "s3cret");
  EXPECT_EQ(file->Email, "a@x");

  auto helper = cf->GetAuthConfig(ctx, "reg.example:5000");
  ASSERT_TRUE(helper) << helper.error().Message();
  EXPECT_EQ(helper->Username, "bob");
  EXPECT_EQ(helper->Password, "pw");

  // The user "<token>" turns the secret into an identity token and leaves Username empty.
  auto token = cf->GetAuthConfig(ctx, "tok.example");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->IdentityToken, "idt");
  EXPECT_EQ(token->Username, "");

  // The helper's not-found answer yields an empty record with ServerAddress set, not an error.
  auto none = cf->GetAuthConfig(ctx, "none.example");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Username, "");
  EXPECT_EQ(none->ServerAddress, "none.example");

  auto evil = cf->GetAuthConfig(ctx, "evil.example");
  ASSERT_FALSE(evil);
  EXPECT_THAT(evil.error().Message(), HasSubstr("invalid credential helper name"));

  // Only three gets are logged, so the helper name holding a slash never ran.
  std::ifstream asked(dir_ / "asked");
  std::string all((std::istreambuf_iterator<char>(asked)), {});
  EXPECT_EQ(all, "get reg.example:5000\nget tok.example\nget none.example\n");
}

// A missing file gives an empty configuration. Broken JSON fails, and an "auth" that is not base64
// fails as well.
TEST_F(ConfigDir, MissingEmptyAndBrokenFiles) {
  auto missing = ConfigFile::Load(dir_.string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ContainsAuth());
  write("config.json", "{not json");
  EXPECT_FALSE(ConfigFile::Load(dir_.string()));
  write("config.json", R"({"auths":{"x":{"auth":"!!!"}}})");
  EXPECT_FALSE(ConfigFile::Load(dir_.string()));
}

// Empty fields are left out and keys come in sorted order. The url-safe output contains no '+' or
// '/', decodes back to the same JSON, and keeps its '=' padding.
TEST(AuthEncoding, Base64urlOfTheNonEmptyKeys) {
  AuthConfig a{.Username = "u", .Password = "p?>", .ServerAddress = "reg"};
  EXPECT_EQ(AuthConfigJSON(a), R"({"password":"p?>","serveraddress":"reg","username":"u"})");
  std::string enc = EncodeAuthConfig(a);
  EXPECT_EQ(enc.find_first_of("+/"), std::string::npos);
  auto dec = Base64Decode(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, AuthConfigJSON(a));
  EXPECT_EQ(Base64Encode("ab", true), "YWI=");
}

}  // namespace
}  // namespace vellicor::support::docker
