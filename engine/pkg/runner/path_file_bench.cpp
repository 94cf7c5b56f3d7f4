// Reading a path step file of N lines into the job's search path (up to
// the 10,000 entries a step may write), next to adding the same N entries
// one by one as add-path does (the way the file used to be read; that takes
// some 40 s at 40,000 lines, so it stops at 20,000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/runner/run_context.h"
#include "support/log/log.h"

namespace {

using namespace vellicor;
namespace fs = std::filesystem;

support::Context quietContext() {
  auto logger = std::make_shared<support::log::Logger>();
  logger->SetOutputDiscard();
  logger->SetLevel(support::log::Level::Info);
  return common::WithLogger(support::Context::Background(), support::log::Entry(logger));
}

std::shared_ptr<runner::RunContext> hostRun(const fs::path& dir) {
  auto rc = std::make_shared<runner::RunContext>();
  auto env = std::make_shared<container::HostEnvironment>();
  env->Path = dir.string();
  env->OxaPath = dir.string();
  rc->useHostEnvironment(env);
  return rc;
}

fs::path pathFile(int64_t lines) {
  fs::path dir = fs::temp_directory_path() / ("vellicor-pathbench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream out(dir / "pathcmd.txt", std::ios::trunc);
  for (int64_t i = 0; i < lines; ++i) out << "/opt/tool-" << i << "/bin\n";
  return dir;
}

void BM_PathFileRead(benchmark::State& state) {
  fs::path dir = pathFile(state.range(0));
  support::Context ctx = quietContext();
  for (auto _ : state) {
    auto rc = hostRun(dir);
    if (support::Error err = rc->UpdateExtraPath(ctx, (dir / "pathcmd.txt").string()))
      state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(rc->ExtraPath.data());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PathFileRead)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PathEntriesOneByOne(benchmark::State& state) {
  support::Context ctx = quietContext();
  for (auto _ : state) {
    auto rc = std::make_shared<runner::RunContext>();
    for (int64_t i = 0; i < state.range(0); ++i) rc->addPath(ctx, "/opt/tool-" + std::to_string(i) + "/bin");
    benchmark::DoNotOptimize(rc->ExtraPath.data());
  }
}
BENCHMARK(BM_PathEntriesOneByOne)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
