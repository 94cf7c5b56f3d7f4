// Test helpers of the job container's parts: an environment that records
// what is asked of it, a run context of one job, and a fixture of a job
// container with two services.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/pkg/runner/job_container.h"
#include "engine/pkg/runner/runner_testing.h"

namespace vellicor::runner::testing {

using common::Executor;
using support::Error;

// An environment that records its operations; `fail` names the one
// operation that fails.
class RecordingEnv final : public container::ExecutionsEnvironment {
 public:
  // `fail` is compared with the recorded operation names ("pull", "pull-force", "create",
  // "remove", "close" and so on); a name that matches none of them fails nothing.
  RecordingEnv(std::string name, std::shared_ptr<std::vector<std::string>> log, std::string fail = "")
      : name_(std::move(name)), log_(std::move(log)), fail_(std::move(fail)) {}

  Executor Close() override { return op("close"); }
  Executor ConnectToNetwork(std::string) override { return op("connect"); }
  Executor Copy(std::string, std::vector<container::FileEntry>) override { return op("copy"); }
  Executor CopyDir(std::string, std::string, bool, container::CopyLeaveOut = {}) override { return op("copydir"); }
  // Reads nothing and succeeds; the archive read below always fails, and the log writers are never
  // replaced.
  Error CopyTarStream(const Context&, std::string, support::Reader&) override { return {}; }
  Executor Create(std::vector<std::string>, std::vector<std::string>) override { return op("create"); }
  Executor Exec(std::vector<std::string>, container::EnvMap, std::string, std::string) override { return op("exec"); }
  Result<std::unique_ptr<support::Reader>> GetContainerArchive(const Context&, std::string) override {
    return support::Fail(Error::New("none"));
  }
  // A forced pull and a plain one are recorded apart, so a test can tell which one a path asked
  // for.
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
  // Records "<name> <operation>" when the executor runs, not when it is made. The executor
  // captures `this`, so the environment has to outlive it.
  Executor op(std::string what) {
    return Executor([this, what](const Context&) -> Error {
      {
        // The mutex is static, so it is shared by every RecordingEnv; service operations run on
        // one worker thread per service and all append to one log.
        static std::mutex mu;
        std::lock_guard lock(mu);
        log_->push_back(name_ + " " + what);
      }
      // Only the named operation fails, with the message "<name> <operation> failed", after it has
      // been recorded.
      return what == fail_ ? Error::New(name_ + " " + what + " failed") : Error();
    });
  }
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
  std::string fail_;
};

// A run context of job "build" with the given settings.
inline std::shared_ptr<RunContext> runContext(Config config) {
  // A minimal workflow: one job "build" with a single run step.
  auto w =
      model::ReadWorkflow("name: w\non: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps: [{run: a}]\n");
  EXPECT_TRUE(w.has_value());
  auto rc = std::make_shared<RunContext>();
  rc->Config = std::make_shared<const Config>(std::move(config));
  rc->Run = std::make_shared<model::Run>(model::Run{*w, "build"});
  rc->Name = "build";
  rc->JobName = "build";
  return rc;
}

// The hook keeps every log entry; `ctx` carries the recording logger, so the clean-up's lines can
// be checked with hook->Has, and `log` collects the operations of all the environments.
struct CleanUpFixture {
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  support::log::Entry logger = testfixtures::RecordingLogger(hook);
  Context ctx = common::WithLogger(Context::Background(), logger);
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();

  // `jobFails` names the job container's failing operation and `serviceFails` that of "db";
  // "cache" never fails.
  std::shared_ptr<RunContext> withServices(Config config, std::string jobFails, std::string serviceFails) {
    auto rc = runContext(std::move(config));
    rc->JobContainer = std::make_shared<RecordingEnv>("job", log, jobFails);
    rc->ServiceContainers = {std::make_shared<RecordingEnv>("db", log, serviceFails),
                             std::make_shared<RecordingEnv>("cache", log)};
    return rc;
  }
  // Matches whole entries only, such as "db remove".
  bool logged(const std::string& entry) const { return std::find(log->begin(), log->end(), entry) != log->end(); }
};

}  // namespace vellicor::runner::testing
