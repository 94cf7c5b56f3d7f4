// A job of 100 `run: true` steps on the runner machine through the engine,
// next to bash running the same 100 scripts one after another.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>

#include "engine/pkg/model/planner.h"
#include "engine/pkg/runner/host_testing.h"
#include "engine/pkg/runner/logger.h"
#include "engine/pkg/runner/runner.h"
#include "support/process/orphans.h"
#include "support/process/process.h"

namespace {

using namespace vellicor;
namespace fs = std::filesystem;

// Each engine run and each bash iteration covers this many steps, and the per-step counters divide
// by iterations times this count: 3 iterations give 300 steps.
constexpr int kSteps = 100;

// The benchmarks' scratch directory, removed when the program ends.
struct scratchDir {
  // The process id in the name keeps benchmark programs that run at the same time out of each
  // other's directories.
  fs::path path = fs::temp_directory_path() / ("vellicor-hostbench-" + std::to_string(::getpid()));
  scratchDir() { fs::create_directories(path / "work"); }
  ~scratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The function-local static is made on the first call and destroyed at program exit, so both
// benchmarks share one directory and it is removed once, after both have run.
fs::path benchDir() {
  static scratchDir dir;
  return dir.path;
}

// Gives each job a logger that discards its output, so no terminal or file output is part of the
// measured time.
struct quietLoggers final : runner::JobLoggerFactory {
  std::shared_ptr<support::log::Logger> WithJobLogger() override {
    auto logger = std::make_shared<support::log::Logger>();
    logger->SetOutputDiscard();
    logger->SetLevel(support::log::Level::Info);
    return logger;
  }
};

void setPeakRSS(benchmark::State& state) {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in kibibytes, so dividing by 1024 gives MiB: 204800 becomes 200.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The processor time of this process's own threads (its children not
// counted), which a loaded machine stretches far less than wall time: in
// user space and in the kernel.
// The children's, waited for, are counted apart.
struct ownCPU {
  double user = 0, sys = 0, children = 0, faults = 0;
  static ownCPU now() {
    struct rusage ru {
    }, kids{};
    ::getrusage(RUSAGE_SELF, &ru);
    ::getrusage(RUSAGE_CHILDREN, &kids);
    // Joins seconds and microseconds: 1 s and 500000 µs give 1.5.
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    // The children's time covers only children already waited for; minor and major page faults are
    // added into one count.
    return {secs(ru.ru_utime), secs(ru.ru_stime), secs(kids.ru_utime) + secs(kids.ru_stime),
            static_cast<double>(ru.ru_minflt + ru.ru_majflt)};
  }
};

void setOwnCPUPerStep(benchmark::State& state, const ownCPU& start) {
  const double steps = static_cast<double>(state.iterations()) * kSteps;
  const ownCPU end = ownCPU::now();
  // Turns seconds into milliseconds per step and gives 0 when no iteration ran, which avoids
  // dividing by zero: 0.6 s over 300 steps gives 2 ms.
  auto perStep = [&](double secs) { return steps > 0 ? secs * 1000.0 / steps : 0; };
  state.counters["own_cpu_ms_per_step"] = perStep(end.user - start.user + end.sys - start.sys);
  state.counters["own_user_ms_per_step"] = perStep(end.user - start.user);
  state.counters["own_sys_ms_per_step"] = perStep(end.sys - start.sys);
  state.counters["child_cpu_ms_per_step"] = perStep(end.children - start.children);
  state.counters["own_faults_per_step"] = steps > 0 ? (end.faults - start.faults) / steps : 0;
}

void BM_EngineHundredRunTrueSteps(benchmark::State& state) {
  std::string yaml = "on: push\njobs:\n  job:\n    runs-on: self-hosted\n    steps:\n";
  for (int i = 0; i < kSteps; ++i) yaml += "      - run: 'true'\n";
  runner::Config config;
  config.Workdir = (benchDir() / "work").string();
  // The picker ignores the labels and returns the same platform for every job.
  config.PlatformPicker = [](const std::vector<std::string>&) { return std::string("-self-hosted"); };
  config.JobLoggerLevel = support::log::Level::Info;
  // The config is made once and shared read-only by every iteration.
  auto shared = std::make_shared<const runner::Config>(std::move(config));
  support::Context ctx = runner::WithJobLoggerFactory(support::Context::Background(), std::make_shared<quietLoggers>());
  // As the program is for its host jobs: what their steps leave comes here.
  if (support::Error err = support::process::BecomeSubreaper()) state.SkipWithError(err.Message().c_str());
  const ownCPU cpuStart = ownCPU::now();
  // Planning and engine creation sit inside the timed loop, so each iteration's time includes
  // parsing the workflow and building the engine as well as running the steps.
  for (auto _ : state) {
    auto planner = model::NewSingleWorkflowPlanner("bench.yml", yaml);
    auto plan = (*planner)->PlanAll();
    // Each iteration builds a new engine over the same jobs directory below the scratch directory.
    auto engine = runner::newRunnerWithParts(shared, runner::testing::hostEngineParts(benchDir() / "jobs"));
    if (support::Error err = (*engine)->NewPlanExecutor(plan.Plan)(ctx)) state.SkipWithError(err.Message().c_str());
  }
  setOwnCPUPerStep(state, cpuStart);
  setPeakRSS(state);
}
BENCHMARK(BM_EngineHundredRunTrueSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BashHundredScripts(benchmark::State& state) {
  fs::path scripts = benchDir() / "scripts";
  fs::create_directories(scripts);
  // The scripts are written before the CPU starting point is read, so writing them is not counted;
  // each holds a blank line and `true`.
  for (int i = 0; i < kSteps; ++i) std::ofstream(scripts / (std::to_string(i) + ".sh")) << "\ntrue\n";
  const ownCPU cpuStart = ownCPU::now();
  for (auto _ : state) {
    for (int i = 0; i < kSteps; ++i) {
      support::process::Command cmd;
      cmd.Path = "bash";
      cmd.SearchPath = true;
      // bash reads no profile or rc file, stops at the first failing command, and fails a pipeline
      // when any command in it fails.
      cmd.Args = {
          "bash", "--noprofile", "--norc", "-e", "-o", "pipefail", (scripts / (std::to_string(i) + ".sh")).string()};
      // Each script runs to its end before the next starts, so only one child runs at a time.
      if (support::Error err = support::process::Run(support::Context::Background(), cmd))
        state.SkipWithError(err.Message().c_str());
    }
  }
  setOwnCPUPerStep(state, cpuStart);
  setPeakRSS(state);
}
BENCHMARK(BM_BashHundredScripts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
