// Engine parts for tests and benchmarks that run jobs on the runner
// machine, each in its own temporary directory. No test framework here.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/runner/job_parts.h"
#include "engine/pkg/runner/logger.h"
#include "engine/pkg/runner/run_context.h"
#include "tests/fixtures/job_loggers.h"

extern char** environ;

namespace vellicor::runner::testing {

// Engine parts whose host start puts each job into its own directory below
// `root`, with the runner's environment, as the host set-up does.
inline jobParts hostEngineParts(std::filesystem::path root, std::shared_ptr<support::Writer> out = nullptr) {
  jobParts parts = defaultJobParts();
  parts.startHostEnvironment = [root, out](std::shared_ptr<RunContext> rc) {
    return common::Executor([rc, root, out](const Context&) -> Error {
      static std::atomic<int> n{0};
      auto dir = root / ("job-" + std::to_string(n++));
      auto env = std::make_shared<container::HostEnvironment>();
      env->Path = (dir / "work" / "hostexecutor").string();
      env->Workdir = rc->Config->Workdir;
      env->TmpDir = (dir / "tmp").string();
      env->OxaPath = (dir / "oxa").string();
      env->StdOut = out ? out : std::make_shared<support::DiscardWriter>();
      std::filesystem::create_directories(env->Path);
      rc->useHostEnvironment(env);
      rc->cleanUpJobContainer = common::Executor([env](const Context& c) { return env->Remove()(c); });
      StringMap& jobEnv = rc->GetEnv();
      for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos)
          jobEnv.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
      }
      return {};
    });
  };
  return parts;
}

// Runs the plan with the engine on the runner machine (jobs below `root`),
// every log entry going to `hook` and nowhere else.
inline Error runPlanOnHost(const Config& config, std::shared_ptr<model::Plan> plan, std::filesystem::path root,
                           std::shared_ptr<support::log::Hook> hook) {
  auto engine = newRunnerWithParts(std::make_shared<const Config>(config), hostEngineParts(std::move(root)));
  if (!engine) return engine.error();
  Context ctx =
      common::WithLoggerHook(WithJobLoggerFactory(Context::Background(), testfixtures::QuietJobLoggers()), hook);
  return (*engine)->NewPlanExecutor(std::move(plan))(ctx);
}

}  // namespace vellicor::runner::testing
