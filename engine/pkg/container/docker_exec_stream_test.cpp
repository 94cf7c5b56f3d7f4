// The Docker container handle against a fake engine that misbehaves the
// way a dropped tunnel or proxy does: exec streams that are cut, reset or
// end while the command runs; and the requests a start makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "engine/pkg/container/docker_run.h"
#include "engine/pkg/container/docker_testing.h"
#include "tests/fixtures/fake_docker_engine.h"

namespace vellicor::container {
namespace {

using support::Error;
using testfixtures::FakeAnswer;
using testfixtures::FakeReply;
using testfixtures::FakeUpgrade;
using testfixtures::SeenRequest;
using testfixtures::StreamFrame;
using ::testing::HasSubstr;

// The engine of one job container "c1" named "job".
struct FakeJobEngine {
  // What an exec start sends, what follows it, and the exec's state after.
  struct Exec {
    // Raw bytes sent after the upgrade of the exec start, usually built from StreamFrame.
    std::string stream;
    // How the connection ends once the stream is sent: closed in an orderly way or reset.
    FakeReply::Then then = FakeReply::Then::Close;
    // Returned by the exec's /json inspect. The default reports a command that ended with code 0.
    std::string state = R"({"Running":false,"ExitCode":0})";
  };
  // Indexed by creation order: the i-th exec created gets id "e<i>".
  std::vector<Exec> execs;
  bool exists = true;
  // Serves over TCP instead of a unix socket. Only a TCP connection can be reset in the test.
  bool tcp = false;
  // Atomic because the fake engine may call this from its own thread.
  std::atomic<int> created{0};

  // Routes by target substring or suffix. Anything not matched gets a 404, so an unexpected
  // request fails in the code under test.
  FakeReply operator()(const SeenRequest& r) {
    // The ping names API version 1.41. The test on start checks that no /version request follows.
    if (r.target == "/_ping") return FakeAnswer(200, "OK", "API-Version: 1.41\r\n");
    if (r.target.find("/containers/json") != std::string::npos)
      return FakeAnswer(200, exists ? R"([{"Id":"c1","Names":["/other","/job"]}])" : "[]");
    if (r.target.find("/containers/create") != std::string::npos) return FakeAnswer(201, R"({"Id":"c1"})");
    // 304 is the engine's answer for a container that is already running.
    if (r.target.ends_with("/containers/c1/start")) return FakeAnswer(304, "");
    if (r.target.ends_with("/containers/c1/exec"))
      return FakeAnswer(201, R"({"Id":"e)" + std::to_string(created++) + R"("})");
    for (std::size_t i = 0; i < execs.size(); ++i) {
      std::string id = "/exec/e" + std::to_string(i);
      // The exec start is answered with an upgraded connection that carries the exec's stream.
      if (r.target.ends_with(id + "/start")) return FakeReply(FakeUpgrade(execs[i].stream), execs[i].then);
      if (r.target.ends_with(id + "/json")) return FakeAnswer(200, execs[i].state);
    }
    return FakeAnswer(404, R"({"message":"not here"})");
  }
};

class FakeEngineRun : public ::testing::Test {
 protected:
  // A handle on the fake engine's "job"; runs fn with it.
  void withHandle(FakeJobEngine& job, const std::function<void(containerReference&)>& fn) {
    testfixtures::FakeDockerEngine engine([&](const SeenRequest& r) { return job(r); }, {.tcp = job.tcp});
    testing::ScopedEnv host("DOCKER_HOST", engine.Host());
    // Unsetting the TLS variables lets the client talk plainly to the fake address.
    testing::ScopedEnv cert("DOCKER_CERT_PATH", std::nullopt);
    testing::ScopedEnv tls("DOCKER_TLS_VERIFY", std::nullopt);
    testing::ScopedEnv version("DOCKER_API_VERSION", std::nullopt);
    auto input = std::make_shared<NewContainerInput>();
    input->Image = "fake:latest";
    input->Name = "job";
    input->WorkingDir = "/work";
    input->Stdout = out;
    input->Stderr = out;
    auto ref = NewContainer(input);
    fn(*ref);
    // Every handle must close cleanly, whatever fn did.
    EXPECT_FALSE(ref->Close()(ctx));
    // Requests are read only after Close, so the close's own requests are included.
    requests = engine.Requests();
  }

  std::shared_ptr<testfixtures::LogRecorder> capture = std::make_shared<testfixtures::LogRecorder>();
  support::Context ctx = testing::CapturingContext(capture);
  std::shared_ptr<support::StringWriter> out = std::make_shared<support::StringWriter>();
  std::vector<SeenRequest> requests;
};

TEST_F(FakeEngineRun, ExecStreamThatEndsEarlyFails) {
  using Then = FakeReply::Then;
  // Frames on stream 1 (stdout) and stream 2 (stderr) both go to the same writer, so "one\ntwo\n"
  // comes first in out.
  std::string whole = StreamFrame(1, "one\n") + StreamFrame(2, "two\n");
  std::string running = R"({"Running":true,"ExitCode":0})";
  struct Case {
    const char* name;
    FakeJobEngine::Exec exec;
    bool tcp;
    std::string err;  // empty: success
  };
  // In the frame case, "three\n" gets an 8-byte header; keeping 10 bytes leaves 2 of its 6 body
  // bytes, which the message quotes. The header case sends only 3 of the 8 header bytes.
  for (const auto& c : std::vector<Case>{
           {"orderly end", {whole}, false, ""},
           {"still running after the end",
            {whole, Then::Close, running},
            false,
            "the command is still running but its output stream ended"},
           {"end inside a frame",
            {whole + StreamFrame(1, "three\n").substr(0, 10)},
            false,
            "failed to read command output: unexpected end of the output stream inside a frame (2 of 6 bytes)"},
           {"end inside a header",
            {whole + std::string(3, '\1')},
            false,
            "failed to read command output: unexpected end of the output stream inside a frame header"},
           {"reset", {whole, Then::Reset, running}, true, "failed to read command output: read: "},
       }) {
    // A new writer for each case, so the output of one case does not leak into the next.
    out = std::make_shared<support::StringWriter>();
    FakeJobEngine job;
    job.execs = {c.exec};
    job.tcp = c.tcp;
    Error result;
    withHandle(job, [&](containerReference& ref) { result = ref.Exec({"sh", "-c", "work"}, {}, "", "")(ctx); });
    // A reset may take what was on its way with it.
    if (!c.tcp) { EXPECT_THAT(out->str(), ::testing::StartsWith("one\ntwo\n")) << c.name; }
    if (c.err.empty()) {
      EXPECT_FALSE(result) << c.name << ": " << result.Message();
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_THAT(result.Message(), HasSubstr(c.err)) << c.name;
    }
  }
}

// With exists false, Create creates c1. The start then runs exec e0 ("id") and exec e1 (the
// chown), whose empty stream ends at once.
TEST_F(FakeEngineRun, StartReadsBothIdsWithOneExec) {
  FakeJobEngine job;
  job.exists = false;
  job.execs = {{StreamFrame(1, "uid=1001(runner) gid=7(wheel) groups=7(wheel),0(root)\n")}, {""}};
  withHandle(job, [&](containerReference& ref) {
    ASSERT_FALSE(ref.Create({}, {})(ctx));
    Error started = ref.Start(false)(ctx);  // the engine answers 304: running already
    EXPECT_FALSE(started) << started.Message();
    // The ids come from the "uid=" and "gid=" fields, not from the groups list.
    EXPECT_EQ(ref.UID, 1001);
    EXPECT_EQ(ref.GID, 7);
  });
  std::vector<std::string> execBodies;
  int versionAsks = 0;
  for (const auto& r : requests) {
    if (r.target.ends_with("/containers/c1/exec")) execBodies.push_back(r.body);
    versionAsks += r.target.ends_with("/version");
  }
  // The ping named the engine's version: the create asks nothing more.
  EXPECT_EQ(versionAsks, 0);
  ASSERT_EQ(execBodies.size(), 2u);
  EXPECT_THAT(execBodies[0], HasSubstr(R"("Cmd":["id"])"));
  // The chown uses the ids read from the first exec and the input's WorkingDir.
  EXPECT_THAT(execBodies[1], HasSubstr(R"("Cmd":["chown","-R","1001:7","/work"])"));
}

// Remove succeeds in every case. A 404 is silent; a 409 is silent only with AutoRemove; a 500 is
// logged even with AutoRemove.
TEST(FakeEngineRemove, GoneAlreadyIsNoFailure) {
  struct Case {
    int status;
    bool autoRemove;
    bool logged;
  };
  for (const auto& c :
       std::vector<Case>{{404, false, false}, {409, true, false}, {409, false, true}, {500, true, true}}) {
    FakeJobEngine job;
    testfixtures::FakeDockerEngine engine([&](const SeenRequest& r) -> FakeReply {
      if (r.method == "DELETE")
        return FakeAnswer(c.status, R"({"message":"removal of container c1 is already in progress"})");
      return job(r);
    });
    testing::ScopedEnv host("DOCKER_HOST", engine.Host());
    auto input = std::make_shared<NewContainerInput>();
    input->Name = "job";
    input->AutoRemove = c.autoRemove;
    auto ref = NewContainer(input);
    auto capture = std::make_shared<testfixtures::LogRecorder>();
    EXPECT_FALSE(ref->Remove()(testing::CapturingContext(capture)));
    EXPECT_EQ(capture->Contains("failed to remove container"), c.logged) << c.status << " " << c.autoRemove;
    // The id is cleared even when the engine refused the delete.
    EXPECT_TRUE(ref->ID().empty());
    EXPECT_FALSE(ref->Close()(support::Context::Background()));
  }
}

// Start reads the ids from the output of one "id" exec against an existing c1.
TEST(IdOutput, FieldsOfId) {
  struct Case {
    std::string text;
    int64_t uid, gid;  // -1: left unchanged
  };
  // Only the first uid= and gid= count: euid and egid are ignored. Output that does not parse,
  // such as an overlong uid with an empty gid, leaves both ids unchanged.
  for (const auto& c : std::vector<Case>{
           {"uid=0(root) gid=0(root) groups=0(root)\n", 0, 0},
           {"uid=1234 gid=1234 groups=1234\n", 1234, 1234},
           {"uid=1000(a) gid=1000(a) euid=0(root) egid=5(x)\n", 1000, 1000},
           {"id: unknown user\n", -1, -1},
           {"uid=99999999999(x) gid=(y)\n", -1, -1},
       }) {
    FakeJobEngine job;
    job.execs = {{StreamFrame(1, c.text)}};
    testfixtures::FakeDockerEngine engine([&](const SeenRequest& r) { return job(r); });
    testing::ScopedEnv host("DOCKER_HOST", engine.Host());
    auto input = std::make_shared<NewContainerInput>();
    input->Name = "job";
    auto ref = NewContainer(input);
    // Starting from -1 shows whether Start set each id or left it alone.
    ref->UID = -1;
    ref->GID = -1;
    auto capture = std::make_shared<testfixtures::LogRecorder>();
    Error started = ref->Start(false)(testing::CapturingContext(capture));
    EXPECT_FALSE(started) << started.Message();
    EXPECT_EQ(ref->UID, c.uid) << c.text;
    EXPECT_EQ(ref->GID, c.gid) << c.text;
    EXPECT_FALSE(ref->Close()(support::Context::Background()));
  }
}

}  // namespace
}  // namespace vellicor::container
