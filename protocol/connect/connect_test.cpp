#include "protocol/connect/connect.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include "protocol/connect/http_client.h"
#include "protocol/connect/testing/env_guard.h"
#include "protocol/connect/testing/stub_server.h"

namespace vellicor::connect {
namespace {

using support::Context;
using testing::StubReply;
using testing::StubRequest;
using testing::StubServer;

using testing::EnvGuard;

class ConnectTest : public ::testing::Test {
 protected:
  testing::NoProxyEnvironment noProxy_;
};

UnaryClient clientFor(const std::string& base, std::shared_ptr<const HTTPClient> http = DefaultHTTPClient(),
                      std::vector<ClientOption> options = {}) {
  return UnaryClient(std::move(http), base + "/pkg.v1.Service/Method", "/pkg.v1.Service/Method", options);
}

TEST_F(ConnectTest, UnaryRoundTripCarriesProtocolHeadersAndInterceptorHeaders) {
  StubServer server([](const StubRequest& r) { return StubReply::Proto("echo:" + r.body); });
  ASSERT_TRUE(server.Start().ok());

  std::vector<std::string> order;
  auto tagging = [&order](std::string tag) -> Interceptor {
    return [&order, tag](UnaryFunc next) -> UnaryFunc {
      return [&order, tag, next](const Context& ctx, UnaryRequest& req) {
        order.push_back(tag);
        req.header.Set("X-Tag", tag);  // the inner one wins
        return next(ctx, req);
      };
    };
  };
  UnaryClient client = clientFor(server.URL(), DefaultHTTPClient(),
                                 {WithInterceptors({tagging("outer")}), WithInterceptors({tagging("inner")})});

  auto resp = client.CallUnary(Context::Background(), std::string("\x08\x01\x00z", 4));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, std::string("echo:\x08\x01\x00z", 9));
  EXPECT_EQ(resp->header.Get("content-type"), "application/proto");
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const StubRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/pkg.v1.Service/Method");
  EXPECT_EQ(r.Get("content-type"), "application/proto");
  EXPECT_EQ(r.Get("connect-protocol-version"), "1");
  EXPECT_NE(r.Get("accept-encoding").find("gzip"), std::string::npos);
  EXPECT_FALSE(r.Get("user-agent").empty());
  EXPECT_EQ(r.headers.count("x-tag"), 1u);
  EXPECT_EQ(r.Get("x-tag"), "inner");
  EXPECT_FALSE(r.Has("connect-timeout-ms"));
  EXPECT_FALSE(r.Has("expect"));
  EXPECT_FALSE(r.Has("content-encoding"));

  // A header value with a line break is refused before anything is sent.
  Header forged;
  forged.Set("X-Runner-Token", "t\r\nX-Admin: 1");
  auto refused = client.CallUnary(Context::Background(), "x", forged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("invalid header field value"), std::string::npos);
  EXPECT_EQ(server.Requests().size(), 1u);

  // An empty message is an empty body, and the connection is reused.
  auto empty = client.CallUnary(Context::Background(), "");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(empty->body, "echo:");
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(ConnectTest, ErrorAnswersBecomeCodes) {
  struct Case {
    StubReply reply;
    Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {StubReply::Error(409, R"({"code":"already_exists","message":"runner exists"})"), Code::AlreadyExists,
       "already_exists: runner exists"},
      {StubReply::Error(400, R"({"code":"unauthenticated","message":"bad token","details":[]})"), Code::Unauthenticated,
       "unauthenticated: bad token"},
      {StubReply::Error(500, R"({"code":"no_such_code","message":"m"})"), Code::Unknown, "unknown: m"},
      {StubReply::Error(503, R"({"code":"unavailable"})"), Code::Unavailable, "unavailable"},
      {{404, {}, ""}, Code::Unimplemented, "unimplemented: HTTP status 404"},
      {{401, {}, ""}, Code::Unauthenticated, "unauthenticated: HTTP status 401"},
      {{403, {}, ""}, Code::PermissionDenied, "permission_denied: HTTP status 403"},
      {{400, {}, ""}, Code::Internal, "internal: HTTP status 400"},
      {{429, {}, ""}, Code::Unavailable, "unavailable: HTTP status 429"},
      {{502, {}, ""}, Code::Unavailable, "unavailable: HTTP status 502"},
      {{500, {{"Content-Type", "text/plain"}}, "oops"}, Code::Unknown, "unknown: HTTP status 500"},
      {StubReply::Error(500, "{not json"), Code::Unknown, "unknown: HTTP status 500"},
      {{200, {{"Content-Type", "application/json"}}, "{}"},
       Code::Internal,
       "internal: invalid content-type application/json; expecting application/proto"},
  };
  std::size_t next = 0;
  StubServer server([&](const StubRequest&) { return cases[next].reply; });
  ASSERT_TRUE(server.Start().ok());
  UnaryClient client = clientFor(server.URL());
  for (next = 0; next < cases.size(); ++next) {
    auto resp = client.CallUnary(Context::Background(), "x");
    ASSERT_FALSE(resp.has_value()) << next;
    EXPECT_EQ(CodeOf(resp.error()), cases[next].code) << next;
    EXPECT_EQ(resp.error().Message(), cases[next].message) << next;
    // Wrapping keeps the code visible.
    EXPECT_EQ(CodeOf(support::Error::Wrap(resp.error(), "declare")), cases[next].code) << next;
  }
}

TEST_F(ConnectTest, ContextEndsAHangingCall) {
  std::latch arrived(1), release(1);
  StubServer server([&](const StubRequest& r) {
    if (r.body == "hang") {
      arrived.count_down();
      release.wait();
    }
    return StubReply::Proto("ok");
  });
  ASSERT_TRUE(server.Start().ok());
  UnaryClient client = clientFor(server.URL());

  {
    auto [ctx, cancel] = support::WithCancel(Context::Background());
    std::thread canceler([&, cancel = cancel] {
      arrived.wait();
      cancel();
    });
    auto resp = client.CallUnary(ctx, "hang");
    canceler.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(CodeOf(resp.error()), Code::Canceled);
    EXPECT_TRUE(support::Is(resp.error(), support::Canceled));
  }
  release.count_down();

  // A context that has ended already sends nothing.
  auto [done, cancel] = support::WithCancel(Context::Background());
  cancel();
  std::size_t before = server.Requests().size();
  auto resp = client.CallUnary(done, "x");
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(CodeOf(resp.error()), Code::Canceled);
  EXPECT_EQ(server.Requests().size(), before);

  // The client still works after an aborted call.
  auto again = client.CallUnary(Context::Background(), "x");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
}

TEST_F(ConnectTest, DeadlineTravelsAsTimeoutHeaderAndEndsTheCall) {
  std::latch release(1);
  StubServer server([&](const StubRequest& r) {
    if (r.body == "hang") release.wait();
    return StubReply::Proto("ok");
  });
  ASSERT_TRUE(server.Start().ok());
  UnaryClient client = clientFor(server.URL());

  auto [ctx, cancel] = support::WithTimeout(Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(client.CallUnary(ctx, "x").has_value());
  cancel();
  int ms = std::stoi(server.Requests().at(0).Get("connect-timeout-ms"));
  EXPECT_GT(ms, 4000);
  EXPECT_LE(ms, 5000);

  auto [short_ctx, short_cancel] = support::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto resp = client.CallUnary(short_ctx, "hang");
  release.count_down();
  short_cancel();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(CodeOf(resp.error()), Code::DeadlineExceeded);
  EXPECT_TRUE(support::Is(resp.error(), support::DeadlineExceeded));
}

TEST_F(ConnectTest, UnreachableOrMalformedAddressesAreUnavailable) {
  int freePort;
  {
    StubServer gone(nullptr);
    ASSERT_TRUE(gone.Start().ok());
    freePort = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  struct Case {
    std::string base;
    std::string inMessage;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(freePort), "unavailable: "},
      {"127.0.0.1:8080", "no scheme"},
      {"ftp://127.0.0.1:21", "unsupported protocol scheme"},
  };
  for (const auto& c : cases) {
    auto resp = clientFor(c.base).CallUnary(Context::Background(), "x");
    ASSERT_FALSE(resp.has_value()) << c.base;
    EXPECT_EQ(CodeOf(resp.error()), Code::Unavailable) << c.base;
    EXPECT_NE(resp.error().Message().find(c.inMessage), std::string::npos) << resp.error().Message();
  }
}

TEST_F(ConnectTest, InsecureClientReachesSelfSignedServerWithoutProxy) {
  StubServer server([](const StubRequest&) { return StubReply::Proto("tls"); }, {.tls = true});
  ASSERT_TRUE(server.Start().ok());
  // A proxy that nobody answers: only a client that ignores it gets through.
  EnvGuard proxy("HTTPS_PROXY", "http://127.0.0.1:1");
  EnvGuard none("NO_PROXY", nullptr);

  auto resp = clientFor(server.URL(), NewInsecureHTTPClient()).CallUnary(Context::Background(), "x");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, "tls");

  EnvGuard noProxy("NO_PROXY", "127.0.0.1");
  auto verified = clientFor(server.URL()).CallUnary(Context::Background(), "x");
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(CodeOf(verified.error()), Code::Unavailable);
  EXPECT_NE(verified.error().Message().find("certificate"), std::string::npos) << verified.error().Message();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(ConnectTest, DefaultClientTakesProxyFromEnvironment) {
  StubServer proxy([](const StubRequest&) { return StubReply::Proto("via proxy"); });
  ASSERT_TRUE(proxy.Start().ok());
  EnvGuard upper("HTTP_PROXY", proxy.URL().c_str());
  EnvGuard none("NO_PROXY", nullptr);
  EnvGuard none2("no_proxy", nullptr);

  auto resp = clientFor("http://instance.invalid:3000").CallUnary(Context::Background(), "x");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://instance.invalid:3000/pkg.v1.Service/Method");

  // NO_PROXY sends the call past the proxy, straight to the instance.
  StubServer instance([](const StubRequest&) { return StubReply::Proto("direct"); });
  ASSERT_TRUE(instance.Start().ok());
  EnvGuard skip("NO_PROXY", "example.org,127.0.0.1");
  auto direct = clientFor(instance.URL()).CallUnary(Context::Background(), "x");
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(ConnectTest, LoopbackAddressesBypassTheProxy) {
  StubServer proxy([](const StubRequest&) { return StubReply::Proto("via proxy"); });
  ASSERT_TRUE(proxy.Start().ok());
  StubServer instance([](const StubRequest&) { return StubReply::Proto("direct"); });
  ASSERT_TRUE(instance.Start().ok());
  EnvGuard upper("HTTP_PROXY", proxy.URL().c_str());
  EnvGuard none("NO_PROXY", nullptr);
  EnvGuard none2("no_proxy", nullptr);
  std::string port = instance.URL().substr(instance.URL().rfind(':'));
  for (const std::string& base : {instance.URL(), "http://localhost" + port}) {
    auto resp = clientFor(base).CallUnary(Context::Background(), "x");
    ASSERT_TRUE(resp.has_value()) << base << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, "direct") << base;
  }
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(ConnectTest, ErrorTextsHideThePasswordOfTheAddress) {
  auto resp = clientFor("http://user:pa55word@127.0.0.1:1").CallUnary(Context::Background(), "x");
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message().find("pa55word"), std::string::npos) << resp.error().Message();
  EXPECT_NE(resp.error().Message().find("user:xxxxx@127.0.0.1:1"), std::string::npos) << resp.error().Message();
}

TEST_F(ConnectTest, ConcurrentCallsShareOneClient) {
  StubServer server([](const StubRequest& r) { return StubReply::Proto(r.body); });
  ASSERT_TRUE(server.Start().ok());
  UnaryClient client = clientFor(server.URL());
  constexpr int threads = 6, calls = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        auto resp = client.CallUnary(Context::Background(), body);
        if (resp && resp->body == body) good++;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(good.load(), threads * calls);
  EXPECT_LE(server.Connections(), threads);
}

// n zero bytes in gzip form, as a bomb carries them.
std::string gzipZeros(std::size_t n) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string block(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t left = n;;) {
    const std::size_t take = std::min(left, block.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(take);
    left -= take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) {
      EXPECT_EQ(rc, Z_STREAM_END);
      break;
    }
  }
  deflateEnd(&z);
  return out;
}

// An answer larger than the bound, on the wire or once decoded, fails the
// call with resource_exhausted as soon as it passes the bound: a gzip
// bomb does not unpack into memory.
TEST_F(ConnectTest, AnswersAreBoundedSentAndDecoded) {
  const std::string bomb = gzipZeros(std::size_t{256} << 20);
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  std::string answer;
  StubServer server([&](const StubRequest& r) {
    if (r.body == "bomb") return StubReply{200, {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}}, bomb};
    return StubReply::Proto(answer);
  });
  ASSERT_TRUE(server.Start().ok());
  auto tooLarge = [](const support::Result<UnaryResponse>& resp, std::size_t limit) {
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(CodeOf(resp.error()), Code::ResourceExhausted) << resp.error().Message();
    EXPECT_TRUE(resp.error().Message().ends_with("the answer is larger than the limit of " + std::to_string(limit) +
                                                 " bytes"))
        << resp.error().Message();
  };
  // The default bound, with the process's peak memory measured from here
  // (writing 5 to clear_refs resets it): the bomb would unpack to 256 MiB.
  auto statusKB = [](const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return 0L;
  };
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKB("VmRSS");
  tooLarge(clientFor(server.URL()).CallUnary(Context::Background(), "bomb"), MaxResponseBytes);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory and shadow of their own, so a peak
  // under them says nothing of the bound.
  EXPECT_LT(statusKB("VmHWM") - before, 160L << 10);
#else
  (void)before;
#endif

  HTTPClient::Options small;
  small.maxResponseBytes = 1 << 20;
  auto http = std::make_shared<HTTPClient>(small);
  UnaryClient client = clientFor(server.URL(), http);
  tooLarge(client.CallUnary(Context::Background(), "bomb"), small.maxResponseBytes);
  answer.assign(small.maxResponseBytes + 1, 'x');
  tooLarge(client.CallUnary(Context::Background(), "plain"), small.maxResponseBytes);
  // Up to the bound an answer is read whole.
  answer.pop_back();
  auto whole = client.CallUnary(Context::Background(), "plain");
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->body.size(), small.maxResponseBytes);
}

TEST(ConnectCodes, NamesAndStatuses) {
  EXPECT_EQ(CodeString(Code::DeadlineExceeded), "deadline_exceeded");
  EXPECT_EQ(CodeString(Code::Unauthenticated), "unauthenticated");
  EXPECT_EQ(CodeFromString("resource_exhausted"), Code::ResourceExhausted);
  EXPECT_EQ(CodeFromString("ok"), std::nullopt);
  EXPECT_EQ(CodeFromString("Canceled"), std::nullopt);
  EXPECT_EQ(CodeOf(support::Error()), Code::OK);
  EXPECT_EQ(CodeOf(support::Error::New("plain")), Code::Unknown);
  EXPECT_EQ(TrimTrailingSlashes("http://h///"), "http://h");
  EXPECT_EQ(TrimTrailingSlashes("///"), "");
}

}  // namespace
}  // namespace vellicor::connect
