/*
 * Tests the client against an in-process stub instance that serves the runner protocol over HTTP
 * and records every request. Each test starts its own Instance, builds a client with New and makes
 * calls. It then checks both the decoded answers and the recorded targets, headers and bodies. The
 * Instance handler computes each answer from the decoded request, so a matching answer shows that
 * the request body arrived intact; two atomic flags switch it into failing modes. The fixture
 * holds a NoProxyEnvironment for the lifetime of each test.
 */
#include "internal/pkg/client/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "protocol/connect/testing/env_guard.h"
#include "protocol/connect/testing/stub_server.h"
#include "protocol/ping/v1/messages.pb.h"
#include "protocol/runner/v1/messages.pb.h"

namespace vellicor::client {
namespace {

using connect::Code;
using connect::CodeOf;
using connect::testing::StubReply;
using connect::testing::StubRequest;
using connect::testing::StubServer;
using support::Context;

using connect::testing::EnvGuard;

template <class M>
M decode(const StubRequest& r) {
  M m;
  // A body that doesn't parse fails the test but still returns the default message, so the
  // caller's remaining checks still report; the target names the call.
  EXPECT_TRUE(m.ParseFromString(r.body)) << r.target;
  return m;
}

template <class M>
StubReply answer(const M& m) {
  // Wraps the serialized message as a protobuf reply body.
  return StubReply::Proto(m.SerializeAsString());
}

// A fake instance that answers each method from its request.
class Instance {
 public:
  explicit Instance(StubServer::Options options = {})
      : server_([this](const StubRequest& r) { return handle(r); }, options) {}

  support::Error Start() { return server_.Start(); }
  std::string URL() const { return server_.URL(); }
  std::vector<StubRequest> Requests() const { return server_.Requests(); }

  // Read by the handler on each request and set by the test between calls; atomic because the test
  // writes them while the server reads them.
  std::atomic<bool> declareUnknown{false};
  std::atomic<bool> noRunner{false};

 private:
  // Routes by the path after "/api/actions"; any other path or a non-POST method gets a bare 404
  // with no body.
  StubReply handle(const StubRequest& r) {
    const std::string prefix = "/api/actions";
    if (!r.target.starts_with(prefix) || r.method != "POST") return {404, {}, ""};
    std::string proc = r.target.substr(prefix.size());
    if (proc == "/ping.v1.PingService/Ping") {
      ::ping::v1::PingResponse resp;
      resp.set_data("Hello, " + decode<::ping::v1::PingRequest>(r).data() + "!");
      return answer(resp);
    }
    if (proc == "/runner.v1.RunnerService/Register") {
      auto req = decode<::runner::v1::RegisterRequest>(r);
      ::runner::v1::RegisterResponse resp;
      // With noRunner set the answer is an empty RegisterResponse, which requireRunner turns into
      // a failed call.
      if (noRunner) return answer(resp);
      auto* runner = resp.mutable_runner();
      runner->set_id(17);
      // The uuid is derived from the registration token, so "reg-token" comes back as
      // "uuid-reg-token", proving the token travelled in the body.
      runner->set_uuid("uuid-" + req.token());
      runner->set_token("runner-token");
      runner->set_name(req.name());
      runner->set_ephemeral(req.ephemeral());
      *runner->mutable_labels() = req.labels();
      return answer(resp);
    }
    if (proc == "/runner.v1.RunnerService/Declare") {
      // A plain-text 404 with no Connect error body; the client must map it to Unimplemented.
      if (declareUnknown) return {404, {{"Content-Type", "text/plain"}}, "404 page not found\n"};
      auto req = decode<::runner::v1::DeclareRequest>(r);
      ::runner::v1::DeclareResponse resp;
      resp.mutable_runner()->set_name("runner-1");
      resp.mutable_runner()->set_version(req.version());
      *resp.mutable_runner()->mutable_labels() = req.labels();
      return answer(resp);
    }
    if (proc == "/runner.v1.RunnerService/FetchTask") {
      auto req = decode<::runner::v1::FetchTaskRequest>(r);
      ::runner::v1::FetchTaskResponse resp;
      resp.set_tasks_version(5);
      // Version 5 is current: a request with a lower tasks_version gets task 99 with a "job"
      // context value, and one at 5 or above gets only the version.
      if (req.tasks_version() < 5) {
        resp.mutable_task()->set_id(99);
        (*resp.mutable_task()->mutable_context()->mutable_fields())["job"].set_string_value("build");
      }
      return answer(resp);
    }
    if (proc == "/runner.v1.RunnerService/UpdateTask") {
      auto req = decode<::runner::v1::UpdateTaskRequest>(r);
      ::runner::v1::UpdateTaskResponse resp;
      resp.mutable_state()->set_id(req.state().id());
      resp.mutable_state()->set_result(::runner::v1::RESULT_CANCELLED);
      // Every output name sent is echoed back in sent_outputs.
      for (const auto& [name, value] : req.outputs()) resp.add_sent_outputs(name);
      return answer(resp);
    }
    if (proc == "/runner.v1.RunnerService/UpdateLog") {
      auto req = decode<::runner::v1::UpdateLogRequest>(r);
      ::runner::v1::UpdateLogResponse resp;
      // The acknowledged index is the first index plus the row count, e.g. index 10 with 2 rows
      // gives 12.
      resp.set_ack_index(req.index() + req.rows_size());
      return answer(resp);
    }
    // Unknown procedures under the prefix get a Connect JSON error body with code unimplemented.
    return StubReply::Error(404, R"({"code":"unimplemented","message":"no such procedure"})");
  }

  StubServer server_;
};

class ClientTest : public ::testing::Test {
 protected:
  connect::testing::NoProxyEnvironment noProxy_;
};

TEST_F(ClientTest, RegistrationCallsCarryOnlyTheVersion) {
  Instance instance;
  ASSERT_TRUE(instance.Start().ok());
  // Three trailing slashes check that the base URL is trimmed while Address keeps them; empty uuid
  // and token model a runner not yet registered.
  auto c = New(instance.URL() + "///", false, "", "", "v0.2.11");
  EXPECT_EQ(c->Address(), instance.URL() + "///");
  EXPECT_FALSE(c->Insecure());

  ::ping::v1::PingRequest ping;
  ping.set_data("runner-a");
  auto pong = c->Ping(Context::Background(), ping);
  ASSERT_TRUE(pong.has_value()) << pong.error().Message();
  EXPECT_EQ(pong->data(), "Hello, runner-a!");

  ::runner::v1::RegisterRequest reg;
  reg.set_name("runner-a");
  reg.set_token("reg-token");
  reg.set_version("v0.2.11");
  for (const char* l : {"ubuntu-latest", "self"}) {
    reg.add_agent_labels(l);
    reg.add_labels(l);
  }
  reg.set_ephemeral(true);
  auto resp = c->Register(Context::Background(), reg);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->runner().id(), 17);
  EXPECT_EQ(resp->runner().uuid(), "uuid-reg-token");
  EXPECT_EQ(resp->runner().token(), "runner-token");
  EXPECT_TRUE(resp->runner().ephemeral());

  auto reqs = instance.Requests();
  // Only the ping and the register request reached the stub, each with exactly one version header
  // and neither identity header.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/actions/ping.v1.PingService/Ping");
  EXPECT_EQ(reqs[1].target, "/api/actions/runner.v1.RunnerService/Register");
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.Has("x-runner-uuid")) << r.target;
    EXPECT_FALSE(r.Has("x-runner-token")) << r.target;
    EXPECT_EQ(r.headers.count("x-runner-version"), 1u);
    EXPECT_EQ(r.Get("x-runner-version"), "v0.2.11");
  }
  // The body is decoded again to show that labels and agent labels were sent as set and custom
  // labels were left empty.
  auto sent = decode<::runner::v1::RegisterRequest>(reqs[1]);
  EXPECT_EQ(sent.token(), "reg-token");
  EXPECT_EQ(sent.labels_size(), 2);
  EXPECT_EQ(sent.agent_labels(1), "self");
  EXPECT_EQ(sent.custom_labels_size(), 0);

  // Without a version there is no version header either.
  auto bare = New(instance.URL(), false, "", "", "");
  ASSERT_TRUE(bare->Ping(Context::Background(), ping).has_value());
  EXPECT_FALSE(instance.Requests().back().Has("x-runner-version"));
}

TEST_F(ClientTest, DaemonCallsCarryAllIdentityHeaders) {
  Instance instance;
  ASSERT_TRUE(instance.Start().ok());
  // A single trailing slash must also vanish from the targets checked below.
  auto c = New(instance.URL() + "/", false, "8f3a-uuid", "runner-token", "v0.2.11");

  ::runner::v1::DeclareRequest declare;
  declare.set_version("v0.2.11");
  declare.add_labels("ubuntu-latest");
  auto declared = c->Declare(Context::Background(), declare);
  ASSERT_TRUE(declared.has_value()) << declared.error().Message();
  EXPECT_EQ(declared->runner().version(), "v0.2.11");
  EXPECT_EQ(declared->runner().labels(0), "ubuntu-latest");

  ::runner::v1::FetchTaskRequest fetch;
  auto task = c->FetchTask(Context::Background(), fetch);
  ASSERT_TRUE(task.has_value()) << task.error().Message();
  ASSERT_TRUE(task->has_task());
  EXPECT_EQ(task->task().id(), 99);
  EXPECT_EQ(task->task().context().fields().at("job").string_value(), "build");
  // Raising tasks_version to the stub's current 5 makes the second fetch come back without a task.
  fetch.set_tasks_version(5);
  auto idle = c->FetchTask(Context::Background(), fetch);
  ASSERT_TRUE(idle.has_value()) << idle.error().Message();
  EXPECT_FALSE(idle->has_task());
  EXPECT_EQ(idle->tasks_version(), 5);

  ::runner::v1::UpdateTaskRequest update;
  update.mutable_state()->set_id(99);
  (*update.mutable_outputs())["out"] = "1";
  auto updated = c->UpdateTask(Context::Background(), update);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  ASSERT_TRUE(updated->has_state());
  EXPECT_EQ(updated->state().result(), ::runner::v1::RESULT_CANCELLED);
  EXPECT_EQ(std::vector<std::string>(updated->sent_outputs().begin(), updated->sent_outputs().end()),
            std::vector<std::string>{"out"});

  ::runner::v1::UpdateLogRequest log;
  log.set_task_id(99);
  log.set_index(10);
  log.add_rows()->set_content("line 1");
  log.add_rows()->set_content("line 2");
  log.set_no_more(true);
  auto logged = c->UpdateLog(Context::Background(), log);
  ASSERT_TRUE(logged.has_value()) << logged.error().Message();
  EXPECT_EQ(logged->ack_index(), 12);

  // All five calls go through the same interceptor, so each carries all three identity headers,
  // with the token header only once.
  auto reqs = instance.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  const std::vector<std::string> procs = {"Declare", "FetchTask", "FetchTask", "UpdateTask", "UpdateLog"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target, "/api/actions/runner.v1.RunnerService/" + procs[i]);
    EXPECT_EQ(reqs[i].Get("x-runner-uuid"), "8f3a-uuid");
    EXPECT_EQ(reqs[i].Get("x-runner-token"), "runner-token");
    EXPECT_EQ(reqs[i].Get("x-runner-version"), "v0.2.11");
    EXPECT_EQ(reqs[i].headers.count("x-runner-token"), 1u);
  }
  EXPECT_TRUE(decode<::runner::v1::UpdateLogRequest>(reqs[4]).no_more());
}

TEST_F(ClientTest, FailedAnswers) {
  Instance instance;
  ASSERT_TRUE(instance.Start().ok());
  auto c = New(instance.URL(), false, "u", "t", "v");

  // An instance too old for Declare answers 404 without an error body.
  instance.declareUnknown = true;
  auto declared = c->Declare(Context::Background(), ::runner::v1::DeclareRequest());
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(CodeOf(declared.error()), Code::Unimplemented);

  // An answer without the runner record is a failed call.
  instance.noRunner = true;
  auto reg = c->Register(Context::Background(), ::runner::v1::RegisterRequest());
  ASSERT_FALSE(reg.has_value());
  EXPECT_NE(reg.error().Message().find("no runner"), std::string::npos);

  // An address without a scheme fails every call as unavailable.
  auto bad = New("localhost:3000", false, "", "", "v")->Ping(Context::Background(), ::ping::v1::PingRequest());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(CodeOf(bad.error()), Code::Unavailable);
  EXPECT_NE(bad.error().Message().find("no scheme"), std::string::npos);
}

TEST_F(ClientTest, FetchTimeoutTravelsWithTheCall) {
  Instance instance;
  ASSERT_TRUE(instance.Start().ok());
  auto c = New(instance.URL(), false, "u", "t", "v");
  // The five-second context deadline must reach the server as the connect-timeout-ms header, a
  // little below 5000 after the time already spent.
  auto [ctx, cancel] = support::WithTimeout(Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(c->FetchTask(ctx, ::runner::v1::FetchTaskRequest()).has_value());
  cancel();
  int ms = std::stoi(instance.Requests().at(0).Get("connect-timeout-ms"));
  EXPECT_GT(ms, 4000);
  EXPECT_LE(ms, 5000);
}

TEST_F(ClientTest, InsecureSwitchOnlyForLowerCaseHTTPS) {
  // The stub serves TLS with a self-signed certificate.
  Instance instance({.tls = true});
  ASSERT_TRUE(instance.Start().ok());
  // A dead proxy: the insecure client must not use it.
  EnvGuard proxy("HTTPS_PROXY", "http://127.0.0.1:1");
  EnvGuard noProxy("NO_PROXY", nullptr);
  ::ping::v1::PingRequest ping;
  ping.set_data("r");

  // With insecure set and lower-case https, the calls succeed although HTTPS_PROXY points at a
  // dead port and NO_PROXY is unset. That shows neither the proxy nor certificate checks were
  // used, and both Ping and Register go through insecure clients.
  auto insecure = New(instance.URL(), true, "", "", "v");
  EXPECT_TRUE(insecure->Insecure());
  auto ok = insecure->Ping(Context::Background(), ping);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->data(), "Hello, r!");
  auto reg = insecure->Register(Context::Background(), ::runner::v1::RegisterRequest());
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();

  // Verified clients: the scheme test is case-sensitive, and without the
  // switch the self-signed certificate is refused.
  EnvGuard direct("NO_PROXY", "127.0.0.1");
  std::string upper = "HTTPS" + instance.URL().substr(5);
  for (const auto& [endpoint, flag] :
       std::vector<std::pair<std::string, bool>>{{upper, true}, {instance.URL(), false}}) {
    auto resp = New(endpoint, flag, "", "", "v")->Ping(Context::Background(), ping);
    ASSERT_FALSE(resp.has_value()) << endpoint;
    EXPECT_EQ(CodeOf(resp.error()), Code::Unavailable) << endpoint;
    EXPECT_NE(resp.error().Message().find("certificate"), std::string::npos) << resp.error().Message();
  }
  // Only the insecure Ping and Register reached the handler; the refused handshakes leave no
  // recorded request.
  EXPECT_EQ(instance.Requests().size(), 2u);
}

}  // namespace
}  // namespace vellicor::client
