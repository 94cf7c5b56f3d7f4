/*
 * Measures two costs: how fast the line writer takes blocks of 80-byte lines, and what a parallel
 * executor costs to run 1000 executors that do nothing, at 1, 4 and 16 workers.
 */
#include <benchmark/benchmark.h>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/common/line_writer.h"

namespace vellicor::common {
namespace {

void BM_LineWriter80ByteLines(benchmark::State& state) {
  std::string block;
  // Each line is 79 copies of one letter plus a newline, so one Write gets 1000 lines of 80 bytes,
  // 80,000 bytes in all.
  for (int i = 0; i < 1000; i++) block += std::string(79, 'a' + i % 26) + "\n";
  size_t lines = 0;
  auto w = NewLineWriter({[&](const std::string&) {
    lines++;
    return true;
  }});
  for (auto _ : state) {
    (void)w->Write(block);
  }
  // Uses the callback's count so that the compiler cannot drop the counting.
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_LineWriter80ByteLines);

void BM_ParallelExecutor1000Trivial(benchmark::State& state) {
  std::vector<Executor> list(1000, Executor([](const Context&) { return support::Error(); }));
  // Context() carries no worker pool, so each run makes its own pool of workers less one threads.
  Executor e = NewParallelExecutor(static_cast<int>(state.range(0)), list);
  for (auto _ : state) benchmark::DoNotOptimize(e(Context()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ParallelExecutor1000Trivial)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
}  // namespace vellicor::common

BENCHMARK_MAIN();
