/*
 * Measures ReadWorkflow on one large generated workflow and reports throughput and the process's
 * peak resident memory. bigWorkflow builds the text once, outside the timed loop. BM_ReadWorkflow
 * then reads that text on every iteration and checks that the decoded job count matches its
 * argument of 500.
 */
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "engine/pkg/model/workflow.h"

namespace {

// A workflow of `jobs` jobs, about 2 KiB each.
std::string bigWorkflow(int jobs) {
  std::string w = "name: big\non:\n  push: {branches: [main]}\n  workflow_dispatch:\nenv: {A: 1, B: two}\njobs:\n";
  for (int i = 0; i < jobs; ++i) {
    std::string id = "job_" + std::to_string(i);
    w += "  " + id + ":\n    name: Job " + std::to_string(i) + "\n    runs-on: [self-hosted, linux]\n";
    // Each job after the first needs the one before it, so job_2 needs job_1 and the chain has no
    // cycles.
    if (i > 0) w += "    needs: [job_" + std::to_string(i - 1) + "]\n";
    w += "    env: {LEVEL: '" + std::to_string(i) +
         "', DEBUG: true}\n"
         "    strategy:\n      fail-fast: false\n      max-parallel: 2\n"
         "      matrix:\n        os: [ubuntu, debian, alpine]\n        node: [18, 20, 22]\n"
         "        include: [{os: ubuntu, experimental: true}]\n"
         "    container: {image: 'node:20', options: --cpus 2, env: {CI: 'true'}}\n"
         "    steps:\n";
    // Eight passes add two steps each, so every job carries sixteen steps.
    for (int s = 0; s < 8; ++s) {
      w += "      - name: Step " + std::to_string(s) + " of " + id +
           "\n"
           "        uses: actions/setup-node@v4\n"
           "        with: {node-version: '${{ matrix.node }}', cache: npm}\n"
           "        env: {STEP: " +
           std::to_string(s) +
           "}\n"
           "      - run: |\n          echo building " +
           id + " part " + std::to_string(s) +
           "\n"
           "          npm ci && npm test\n";
    }
  }
  return w;
}

void BM_ReadWorkflow(benchmark::State& state) {
  const std::string text = bigWorkflow(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto w = vellicor::model::ReadWorkflow(std::string_view(text), "big.yml");
    // A failed read or a wrong job count stops the loop, so no timing is reported for a partial
    // decode.
    if (!w || (*w)->Jobs.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
  rusage ru{};
  // ru_maxrss is a process-wide peak, so it also covers building the text and all earlier
  // iterations, not one read alone.
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_kib"] = static_cast<double>(ru.ru_maxrss);
}
BENCHMARK(BM_ReadWorkflow)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
