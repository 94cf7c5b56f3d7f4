// Running /bin/true through the host environment against a bare
// posix_spawn-and-wait loop.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "engine/pkg/container/host_environment.h"

extern char** environ;

namespace {

// Every timed iteration runs the program this many times, so the runs/s counter multiplies kRuns
// by the iteration count as a rate over real time.
constexpr int kRuns = 1000;

void BM_BareSpawn(benchmark::State& state) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  // The bare loop passes only this PATH, the same single variable that the host-environment
  // benchmark passes, so both children start with equal environments.
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      pid_t pid;
      if (posix_spawn(&pid, prog, nullptr, nullptr, argv, envp) != 0) state.SkipWithError("spawn");
      int status;
      waitpid(pid, &status, 0);
    }
  }
  state.counters["runs/s"] = benchmark::Counter(double(kRuns) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostEnvironmentExec(benchmark::State& state) {
  vellicor::container::HostEnvironment env;
  env.Path = "/tmp";
  // Output is discarded, so neither benchmark pays for collecting what the child writes.
  env.StdOut = std::make_shared<vellicor::support::DiscardWriter>();
  // The executor is built once, outside the timed loops; each call runs /bin/true again, so only
  // running it is timed.
  auto exec = env.Exec({"/bin/true"}, {{"PATH", "/usr/bin:/bin"}}, "", "");
  auto ctx = vellicor::support::Context::Background();
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      if (auto err = exec(ctx)) state.SkipWithError(err.Message().c_str());
    }
  }
  state.counters["runs/s"] = benchmark::Counter(double(kRuns) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HostEnvironmentExec)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
