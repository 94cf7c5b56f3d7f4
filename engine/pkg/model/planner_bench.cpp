/*
 * Benchmarks the planner. One benchmark builds a planner over a tree of 1,000 three-job workflows
 * and plans its push event on each iteration, reporting peak memory and files per second as
 * counters. The other times PlanAll alone over a needs chain of 100 jobs and of kMaxPlannedJobs
 * jobs.
 */
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/pkg/model/planner.h"

namespace vellicor::model {
namespace {

namespace fs = std::filesystem;

// A directory of 1,000 small workflows, each with a short needs chain.
fs::path makeTree() {
  std::string tmpl = (fs::temp_directory_path() / "planner-bench-XXXXXX").string();
  // mkdtemp fills in the Xs in place and returns the new directory. The files are spread over ten
  // group directories, so loading them takes the recursive walk.
  fs::path root = mkdtemp(tmpl.data());
  for (int i = 0; i < 1000; i++) {
    fs::path dir = root / ("group" + std::to_string(i % 10));
    fs::create_directories(dir);
    std::ofstream(dir / ("wf" + std::to_string(i) + ".yml"))
        << "name: wf" << i << "\non: [push, pull_request]\njobs:\n"
        << "  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: make\n"
        << "  test:\n    needs: build\n    runs-on: ubuntu-latest\n    steps:\n      - run: make test\n"
        << "  deploy:\n    needs: [build, test]\n    runs-on: ubuntu-latest\n    steps:\n      - run: ./deploy\n";
  }
  return root;
}

void BM_PlanDirectoryOf1000Workflows(benchmark::State& state) {
  fs::path root = makeTree();
  for (auto _ : state) {
    // The planner is built inside the loop, so each iteration includes walking, reading and
    // decoding all 1,000 files.
    auto planner = NewWorkflowPlanner(root.string(), false);
    if (!planner) {
      state.SkipWithError(planner.error().Message().c_str());
      break;
    }
    auto plan = (*planner)->PlanEvent("push");
    benchmark::DoNotOptimize(plan.Plan->Stages.size());
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in KiB, and it is the peak of the whole process, not of one iteration.
  state.counters["peak_rss_kib"] = static_cast<double>(ru.ru_maxrss);
  // kIsIterationInvariantRate multiplies 1000 by the iteration count and divides by the elapsed
  // time, giving files read per second.
  state.counters["files_per_second"] = benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate);
  fs::remove_all(root);
}
BENCHMARK(BM_PlanDirectoryOf1000Workflows)->Unit(benchmark::kMillisecond);

// A needs chain of 100 jobs and one ten times as long (the most a plan may
// hold): the planning time should grow about ten times.
void BM_PlanNeedsChain(benchmark::State& state) {
  std::string text = "name: w\non: push\njobs:\n  j0: {runs-on: x}\n";
  for (int64_t i = 1; i < state.range(0); ++i) {
    text += "  j" + std::to_string(i) + ": {runs-on: x, needs: j" + std::to_string(i - 1) + "}\n";
  }
  // The planner is built once, outside the loop, so only PlanAll is timed.
  auto planner = NewSingleWorkflowPlanner("w.yml", std::string_view(text));
  if (!planner) {
    state.SkipWithError(planner.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto plan = (*planner)->PlanAll();
    benchmark::DoNotOptimize(plan.Plan->Stages.size());
  }
}
BENCHMARK(BM_PlanNeedsChain)->Arg(100)->Arg(kMaxPlannedJobs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellicor::model
