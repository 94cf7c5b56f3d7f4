// The parts of a job's Docker environment that need no engine: the sleep
// argument, the network name, the service operations and the clean-up over
// stand-in environments that record what was asked of them.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/pkg/runner/job_container.h"
#include "engine/pkg/runner/runner_testing.h"

namespace vellicor::runner {
namespace {

using common::Executor;
using support::Error;
using testing::RecordingHook;

// An environment that records its operations; `fail` names the one
// operation that fails.
class RecordingEnv final : public container::ExecutionsEnvironment {
 public:
  RecordingEnv(std::string name, std::shared_ptr<std::vector<std::string>> log, std::string fail = "")
      : name_(std::move(name)), log_(std::move(log)), fail_(std::move(fail)) {}

  Executor Close() override { return op("close"); }
  Executor ConnectToNetwork(std::string) override { return op("connect"); }
  Executor Copy(std::string, std::vector<container::FileEntry>) override { return op("copy"); }
  Executor CopyDir(std::string, std::string, bool) override { return op("copydir"); }
  Error CopyTarStream(const Context&, std::string, support::Reader&) override { return {}; }
  Executor Create(std::vector<std::string>, std::vector<std::string>) override { return op("create"); }
  Executor Exec(std::vector<std::string>, container::EnvMap, std::string, std::string) override { return op("exec"); }
  Result<std::unique_ptr<support::Reader>> GetContainerArchive(const Context&, std::string) override {
    return support::Fail(Error::New("none"));
  }
  Executor Pull(bool force) override { return op(force ? "pull-force" : "pull"); }
  Executor Remove() override { return op("remove"); }
  std::pair<std::shared_ptr<support::Writer>, std::shared_ptr<support::Writer>> ReplaceLogWriter(
      std::shared_ptr<support::Writer>, std::shared_ptr<support::Writer>) override {
    return {};
  }
  Executor Start(bool) override { return op("start"); }
  Executor UpdateFromEnv(std::string, container::EnvMap*) override { return op("updateenv"); }
  Executor UpdateFromImageEnv(container::EnvMap*) override { return op("imageenv"); }
  std::string ToContainerPath(std::string p) override { return p; }
  std::string GetOxaPath() override { return "/var/run/oxa"; }
  std::string DefaultPathVariable() override { return ""; }
  std::string JoinPathVariable(const std::vector<std::string>&) override { return ""; }
  support::Value::Object GetRunnerContext(const Context&) override { return {}; }
  std::string GetPathVariableName() override { return "PATH"; }
  bool IsEnvironmentCaseInsensitive() override { return false; }

 private:
  Executor op(std::string what) {
    return Executor([this, what](const Context&) -> Error {
      {
        static std::mutex mu;
        std::lock_guard lock(mu);
        log_->push_back(name_ + " " + what);
      }
      return what == fail_ ? Error::New(name_ + " " + what + " failed") : Error();
    });
  }
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
  std::string fail_;
};

TEST(JobContainer, SleepArgumentInWholeSeconds) {
  using namespace std::chrono;
  struct Case {
    nanoseconds lifetime;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{hours(3), "10800"},
                                         {milliseconds(2500), "3"},
                                         {seconds(1000000), "1000000"},
                                         {seconds(0), "1"},
                                         {milliseconds(400), "1"},
                                         {seconds(-5), "1"}}) {
    EXPECT_EQ(sleepArgument(c.lifetime), c.want) << c.lifetime.count();
  }
}

// A run context of job "build" with the given settings.
std::shared_ptr<RunContext> runContext(Config config) {
  auto w = model::ReadWorkflow("name: w\non: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps: [{run: a}]\n");
  EXPECT_TRUE(w.has_value());
  auto rc = std::make_shared<RunContext>();
  rc->Config = std::make_shared<const Config>(std::move(config));
  rc->Run = std::make_shared<model::Run>(model::Run{*w, "build"});
  rc->Name = "build";
  rc->JobName = "build";
  return rc;
}

TEST(JobContainer, NetworkName) {
  auto own = networkNameForTuvel(*runContext({}));
  EXPECT_TRUE(own.own);
  EXPECT_EQ(own.name, runContext({})->jobContainerName() + "-build-network");
  for (std::string mode : {"host", "bridge", "my-net"}) {
    Config c;
    c.ContainerNetworkMode = mode;
    auto net = networkNameForTuvel(*runContext(c));
    EXPECT_FALSE(net.own);
    EXPECT_EQ(net.name, mode);
  }
}

struct CleanUpFixture {
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
  support::log::Entry logger = testing::recordingLogger(hook);
  Context ctx = common::WithLogger(Context::Background(), logger);
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();

  std::shared_ptr<RunContext> withServices(Config config, std::string jobFails, std::string serviceFails) {
    auto rc = runContext(std::move(config));
    rc->JobContainer = std::make_shared<RecordingEnv>("job", log, jobFails);
    rc->ServiceContainers = {std::make_shared<RecordingEnv>("db", log, serviceFails),
                             std::make_shared<RecordingEnv>("cache", log)};
    return rc;
  }
  bool logged(const std::string& entry) const { return std::find(log->begin(), log->end(), entry) != log->end(); }
};

TEST(JobContainer, ServiceOperationsRunForEveryService) {
  CleanUpFixture f;
  auto rc = f.withServices({}, "", "create");
  EXPECT_FALSE(pullServicesImages(rc, true)(f.ctx));
  EXPECT_TRUE(f.logged("db pull-force"));
  EXPECT_TRUE(f.logged("cache pull-force"));
  Error started = startServiceContainers(rc, "net")(f.ctx);
  EXPECT_EQ(started.Message(), "db create failed");
  EXPECT_FALSE(f.logged("db start")) << "a failed create ends that service's chain";
  EXPECT_TRUE(f.logged("cache start"));

  // Close runs after a failed remove, and its failure names both.
  auto closing = f.withServices({}, "", "close");
  EXPECT_FALSE(stopServiceContainers(rc)(f.ctx));
  Error stopped = stopServiceContainers(closing)(f.ctx);
  EXPECT_EQ(stopped.Message(), "Error occurred running finally: db close failed (original error: <nil>)");

  // No services: nothing to do, success.
  rc->ServiceContainers.clear();
  EXPECT_FALSE(stopServiceContainers(rc)(f.ctx));
}

TEST(JobContainer, CleanUpOfServicesAndNetworkHappensAfterAFailedRemoval) {
  CleanUpFixture f;
  Config reuse;
  reuse.ReuseContainers = true;
  struct Case {
    const char* name;
    Config config;
    std::string jobFails;
    std::string wantErr;
    bool jobRemoved;
  };
  for (const auto& c : std::vector<Case>{
           {"reuse keeps the job container", reuse, "", "", false},
           {"a failed removal is returned after the services go", {}, "remove", "job remove failed", true},
       }) {
    f.log->clear();
    auto rc = f.withServices(c.config, c.jobFails, "");
    Error err = newJobCleanUp(rc, f.logger, {"net", false})(f.ctx);
    EXPECT_EQ(support::ErrorText(err), c.wantErr.empty() ? "<nil>" : c.wantErr) << c.name;
    EXPECT_EQ(f.logged("job remove"), c.jobRemoved) << c.name;
    EXPECT_TRUE(f.logged("db remove") && f.logged("db close") && f.logged("cache remove")) << c.name;
    EXPECT_TRUE(f.hook->Has("Cleaning up services for job build")) << c.name;
  }
  // Without a job container there is nothing to clean.
  auto none = runContext({});
  EXPECT_FALSE(newJobCleanUp(none, f.logger, {"net", true})(f.ctx));
}

TEST(JobContainer, ExecRunsInTheJobContainer) {
  CleanUpFixture f;
  auto rc = f.withServices({}, "exec", "");
  EXPECT_EQ(rc->execJobContainer({"true"}, {}, "", "")(f.ctx).Message(), "job exec failed");
  auto none = runContext({});
  EXPECT_TRUE(none->execJobContainer({"true"}, {}, "", "")(f.ctx));
}

}  // namespace
}  // namespace vellicor::runner
