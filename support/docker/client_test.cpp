// The client against a small fake engine on a unix socket, and the pieces
// that need no engine: references, credentials, the stream demultiplexer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "support/docker/client.h"
#include "support/docker/config.h"
#include "support/docker/reference.h"

namespace vellicor::support::docker {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct SeenRequest {
  std::string method, target, headers, body;
};

// Answers each request with what the handler returns (a whole HTTP
// response); keeps connections alive.
class FakeEngine {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;
  // closeAfterEach: drop every connection after one answer, although the
  // answers promise to keep it.
  explicit FakeEngine(Handler h, bool closeAfterEach = false) : handler_(std::move(h)), closeAfterEach_(closeAfterEach) {
    dir_ = fs::temp_directory_path() / ("fake-engine-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    fs::create_directories(dir_);
    path_ = (dir_ / "docker.sock").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
    fs::remove_all(dir_);
  }
  std::string Host() const { return "unix://" + path_; }
  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t Connections() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] { conn(c); });
    }
  }
  void conn(int c) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return (void)::close(c);
        buf.append(tmp, n);
      }
      SeenRequest r;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      r.method = head.substr(0, head.find(' '));
      r.target = head.substr(r.method.size() + 1, head.find(' ', r.method.size() + 1) - r.method.size() - 1);
      r.headers = head;
      std::size_t len = 0;
      if (auto i = head.find("Content-Length: "); i != std::string::npos) len = std::stoul(head.substr(i + 16));
      while (buf.size() < len) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return (void)::close(c);
        buf.append(tmp, n);
      }
      r.body = buf.substr(0, len);
      buf.erase(0, len);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(r);
      }
      std::string out = handler_(r);
      if (out.empty() || ::write(c, out.data(), out.size()) < 0 || closeAfterEach_) return (void)::close(c);
    }
  }

  static inline std::atomic<int> count_{0};
  Handler handler_;
  bool closeAfterEach_ = false;
  fs::path dir_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<SeenRequest> seen_;
};

std::string answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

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
    ASSERT_EQ(reqs.size(), c.pinged ? 2u : 1u);
    EXPECT_EQ(reqs.back().target, "/v" + c.want + "/version");
  }
}

TEST(Negotiation, FailedPingChangesNothing) {
  auto cli = client("unix:///nonexistent/docker.sock");
  cli->NegotiateAPIVersion(Context::Background());
  EXPECT_EQ(cli->ClientVersion(), "1.41");
}

TEST(Errors, EngineAnswersBecomeKindedErrors) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    const ErrorKind* kind;
  };
  for (const auto& c : std::vector<Case>{
           {404, R"({"message":"No such image: nope:latest"})", "Error response from daemon: No such image: nope:latest",
            &NotFound},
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
    const APIError* api = As<APIError>(res.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, c.status);
  }
}

TEST(Errors, UnreachableEngineAndBadHosts) {
  auto cli = client("unix:///nonexistent/docker.sock");
  auto res = cli->Ping(Context::Background());
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsErrConnectionFailed(res.error()));
  EXPECT_EQ(res.error().Message(),
            "Cannot connect to the Docker daemon at unix:///nonexistent/docker.sock. Is the docker daemon running?");

  for (std::string bad : {"nonsense", "ssh://host/path", "fd://", "tcp://-oProxyCommand=x:1", "ssh://-oX@h"}) {
    EXPECT_FALSE(Client::New({.Host = bad})) << bad;
  }
}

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

TEST(Requests, ConnectionsAreReusedAndStaleOnesReplaced) {
  for (bool closing : {false, true}) {
    FakeEngine engine([](const SeenRequest&) { return answer(200, R"({"Volumes":[{"Name":"v"}]})"); }, closing);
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

TEST(Cancellation, EndingTheContextClosesTheConnection) {
  std::latch received(1);
  std::latch release(1);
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
  release.count_down();
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), Canceled));
}

TEST(Streams, PullStreamIsReadAsItComes) {
  FakeEngine engine([](const SeenRequest&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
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
  EXPECT_EQ(engine.Requests()[0].target,
            "/v1.41/images/create?fromImage=localhost%3A5000%2Fteam%2Fapp&tag=latest&platform=linux%2Famd64");
}

class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    std::size_t n = std::min(size, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

std::string frame(int kind, const std::string& payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(kind);
  uint32_t n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24), h[5] = static_cast<char>(n >> 16), h[6] = static_cast<char>(n >> 8),
  h[7] = static_cast<char>(n);
  return h + payload;
}

TEST(StdCopy, SplitsTheFramedStream) {
  StringReader src(frame(1, "out1\n") + frame(2, "err\n") + frame(1, std::string(70000, 'x')) + frame(1, ""));
  StringWriter out, err;
  auto n = StdCopy(&out, &err, src);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5 + 4 + 70000);
  EXPECT_EQ(out.str(), "out1\n" + std::string(70000, 'x'));
  EXPECT_EQ(err.str(), "err\n");

  StringReader sysErr(frame(1, "a") + frame(3, "boom"));
  auto failed = StdCopy(&out, nullptr, sysErr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "error from daemon in stream: boom");

  StringReader bad(std::string("\x09\0\0\0\0\0\0\1x", 9));
  EXPECT_FALSE(StdCopy(nullptr, nullptr, bad));
}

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
    if (!c.familiar.empty()) {
      EXPECT_EQ(r->FamiliarString(), c.familiar);
    }
  }
}

class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("docker-config-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "bin");
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& text, bool exec = false) {
    std::ofstream(dir_ / name) << text;
    if (exec) fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(ConfigDir, FileCredentialsHelpersAndStores) {
  // A helper that knows one registry and records what it was asked.
  write("bin/docker-credential-fake",
        "#!/bin/sh\nread server\necho \"$1 $server\" >> " + (dir_ / "asked").string() +
            "\ncase \"$server\" in\n  reg.example:5000) echo '{\"ServerURL\":\"reg.example:5000\",\"Username\":\"bob\","
            "\"Secret\":\"pw\"}' ;;\n  tok.example) echo '{\"Username\":\"<token>\",\"Secret\":\"idt\"}' ;;\n"
            "  *) echo 'credentials not found in native keychain'; exit 1 ;;\nesac\n",
        true);
  write("config.json", R"({
    "auths": {"https://file.example/v1/": {"auth": ")" + Base64Encode("alice:s3cret") + R"(", "email": "a@x"}},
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

  auto token = cf->GetAuthConfig(ctx, "tok.example");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->IdentityToken, "idt");
  EXPECT_EQ(token->Username, "");

  auto none = cf->GetAuthConfig(ctx, "none.example");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Username, "");
  EXPECT_EQ(none->ServerAddress, "none.example");

  auto evil = cf->GetAuthConfig(ctx, "evil.example");
  ASSERT_FALSE(evil);
  EXPECT_THAT(evil.error().Message(), HasSubstr("invalid credential helper name"));

  std::ifstream asked(dir_ / "asked");
  std::string all((std::istreambuf_iterator<char>(asked)), {});
  EXPECT_EQ(all, "get reg.example:5000\nget tok.example\nget none.example\n");
}

TEST_F(ConfigDir, MissingEmptyAndBrokenFiles) {
  auto missing = ConfigFile::Load(dir_.string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ContainsAuth());
  write("config.json", "{not json");
  EXPECT_FALSE(ConfigFile::Load(dir_.string()));
  write("config.json", R"({"auths":{"x":{"auth":"!!!"}}})");
  EXPECT_FALSE(ConfigFile::Load(dir_.string()));
}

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
