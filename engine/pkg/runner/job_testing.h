// Test helpers for the job pipeline and the steps: a job of a workflow
// given as YAML, run on the runner machine in a temporary directory, with
// every log entry kept.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/model/planner.h"
#include "engine/pkg/runner/host_testing.h"
#include "engine/pkg/runner/job_executor.h"
#include "engine/pkg/runner/job_parts.h"
#include "engine/pkg/runner/logger.h"
#include "engine/pkg/runner/run_context.h"
#include "support/log/log.h"
#include "tests/fixtures/job_loggers.h"
#include "tests/fixtures/log_recorder.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner::testing {

// The job's start, stop and close around the run context, counted; the
// environment is a HostEnvironment in a temporary directory.
class HostJob final : public jobInfo {
 public:
  explicit HostJob(std::shared_ptr<RunContext> rc) : rc_(std::move(rc)) {}
  common::Executor closeContainer() override {
    return common::Executor([this](const Context&) -> Error {
      ++closed;
      return closeError;
    });
  }
  common::Executor interpolateOutputs() override { return rc_->interpolateOutputs(); }
  model::Combination matrix() override { return rc_->matrix(); }
  void result(const std::string& r) override { rc_->result(r); }
  common::Executor startContainer() override {
    return common::Executor([this](const Context&) -> Error {
      ++started;
      rc_->useHostEnvironment(env);
      // As the host set-up does: the runner's own environment fills in.
      StringMap& jobEnv = rc_->GetEnv();
      for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos)
          jobEnv.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
      }
      return startError;
    });
  }
  std::vector<std::shared_ptr<model::Step>> steps() override { return rc_->steps(); }
  common::Executor stopContainer() override {
    return common::Executor([this](const Context&) -> Error {
      ++stopped;
      return {};
    });
  }

  std::shared_ptr<container::HostEnvironment> env;
  Error startError;
  Error closeError;
  int started = 0, stopped = 0, closed = 0;

 private:
  std::shared_ptr<RunContext> rc_;
};

// One job of a workflow, ready to run on the runner machine.
struct HostJobRun {
  testfixtures::TempDir tmp{"vellicor-job"};
  std::filesystem::path dir = tmp.path();
  std::shared_ptr<model::Workflow> workflow;
  std::shared_ptr<RunContext> rc;
  std::shared_ptr<HostJob> info;
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  std::shared_ptr<Config> config = std::make_shared<Config>();

  HostJobRun(std::string_view yaml, std::string jobID = "job") {
    std::filesystem::create_directories(dir / "work");
    auto planner = model::NewSingleWorkflowPlanner("workflow.yml", yaml);
    EXPECT_TRUE(planner.has_value()) << (planner ? "" : planner.error().Message());
    auto plan = (*planner)->PlanJob(jobID);
    EXPECT_FALSE(plan.Err) << plan.Err.Message();
    workflow = plan.Plan->Stages.back()->Runs[0]->Workflow;
    rc = std::make_shared<RunContext>();
    rc->Config = config;
    rc->Run = plan.Plan->Stages.back()->Runs[0];
    rc->Name = rc->JobName = jobID;
    info = std::make_shared<HostJob>(rc);
    info->env = std::make_shared<container::HostEnvironment>();
    info->env->Path = (dir / "work").string();
    info->env->Workdir = info->env->Path;
    info->env->TmpDir = (dir / "tmp").string();
    info->env->OxaPath = (dir / "oxa").string();
    info->env->StdOut = std::make_shared<support::DiscardWriter>();
  }
  // The job's context: a logger reporting to the hook, and a job error slot.
  Context jobContext(const Context& parent = Context::Background()) {
    return common::WithJobErrorContainer(
        common::WithLogger(parent, testfixtures::RecordingLogger(hook).WithField("job", rc->JobName)));
  }

  // The job's context with the engine's own job logger, printing into
  // `out` with secrets and masks replaced.
  Context maskedJobContext(std::shared_ptr<support::Writer> out) {
    Context ctx = common::WithLoggerHook(
        WithJobLoggerFactory(Context::Background(), testfixtures::QuietJobLoggers(std::move(out))), hook);
    ctx = WithJobLogger(ctx, "job", rc->JobName, *config, &rc->Masks, rc->Matrix);
    return common::WithJobErrorContainer(ctx);
  }

  Error Run(const Context& parent = Context::Background()) { return RunIn(jobContext(parent)); }
  Error RunIn(const Context& ctx) {
    auto executor = newJobExecutor(info, std::make_shared<stepFactoryImpl>(), rc);
    return executor(ctx);
  }

  std::string Result() { return rc->job()->Result; }

  // The raw output lines of the steps, without their line feeds.
  std::vector<std::string> Output() {
    std::vector<std::string> out;
    for (const auto& l : hook->With("raw_output", "true")) {
      std::string m = l.message;
      while (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace vellicor::runner::testing
