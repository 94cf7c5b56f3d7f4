// Reading long option texts: 20,000 words, then ten times as many; the
// time should grow about ten times.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/flags/flags.h"

namespace vellicor::support::flags {
namespace {

// Each pair is "-e" and a distinct "K<i>=v", so the range counts words rather than flags.
void BM_ParseWords(benchmark::State& state) {
  std::vector<std::string> words;
  for (int i = 0; i < state.range(0) / 2; ++i) {
    words.push_back("-e");
    words.push_back("K" + std::to_string(i) + "=v");
  }
  for (auto _ : state) {
    // A fresh set and list each pass, so every iteration parses into empty storage.
    FlagSet f("run");
    std::vector<std::string> env;
    f.ListVar(&env, "env", "e", "env");
    if (Error e = f.Parse(words)) state.SkipWithError(e.Message().c_str());
    benchmark::DoNotOptimize(env.data());
  }
  // Items are words, so items per second compares the two sizes directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseWords)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

// One word holding range(0) copies of the boolean's letter measures the cost of a grouped
// shorthand by its length.
void BM_BooleanGroup(benchmark::State& state) {
  std::vector<std::string> words = {"-" + std::string(state.range(0), 't')};
  for (auto _ : state) {
    FlagSet f("run");
    bool tty = false;
    f.BoolVar(&tty, "tty", "t", false, "tty");
    if (Error e = f.Parse(words)) state.SkipWithError(e.Message().c_str());
    benchmark::DoNotOptimize(tty);
  }
}
BENCHMARK(BM_BooleanGroup)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellicor::support::flags

BENCHMARK_MAIN();
