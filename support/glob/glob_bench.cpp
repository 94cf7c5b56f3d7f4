// Matching cost of star-heavy and of long literal patterns. The arguments
// scale the pattern and the path: ten times either should take about ten
// times as long.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/glob/glob.h"

namespace vellicor::support::glob {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Size 1: 40 "**/" against a path ten levels deep, with no match.
void BM_DoubleStarIgnorePattern(benchmark::State& state) {
  auto pattern = IgnorePattern::Parse(repeat("**/", 40 * static_cast<int>(state.range(0))) + "b");
  std::vector<std::string> path(10 * state.range(1), "a");
  for (auto _ : state) benchmark::DoNotOptimize(pattern->Match(path, false));
}
BENCHMARK(BM_DoubleStarIgnorePattern)->Args({1, 1})->Args({10, 1})->Args({1, 10});

// Size 1: "a*" 30 times then "b" against 60 "a"s.
void BM_ShellStars(benchmark::State& state) {
  std::string pattern = repeat("a*", 30 * static_cast<int>(state.range(0))) + "b", name(60 * state.range(1), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(Match(pattern, name));
}
BENCHMARK(BM_ShellStars)->Args({1, 1})->Args({10, 1})->Args({1, 10});

void BM_WildStars(benchmark::State& state) {
  std::string pattern = repeat("a*", 30 * static_cast<int>(state.range(0))) + "b", name(60 * state.range(1), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(WildMatch(pattern, name, false));
}
BENCHMARK(BM_WildStars)->Args({1, 1})->Args({10, 1})->Args({1, 10});

// Size 1: an 8 KB literal (no wildcard) against itself and against a text
// that differs in its last byte; the third argument 1 matches as valid
// volumes are (wildmatch without path separators), 0 as shell names.
void BM_LongLiteral(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; pattern.size() < 8192 * static_cast<std::size_t>(state.range(0)); ++i) {
    pattern += "/srv/data-" + std::to_string(i);
  }
  std::string same = pattern, other = pattern;
  other.back() = 'x';
  bool wild = state.range(1) != 0;
  for (auto _ : state) {
    if (wild) {
      benchmark::DoNotOptimize(WildMatch(pattern, same, false));
      benchmark::DoNotOptimize(WildMatch(pattern, other, false));
    } else {
      benchmark::DoNotOptimize(Match(pattern, same));
      benchmark::DoNotOptimize(Match(pattern, other));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * pattern.size()));
}
BENCHMARK(BM_LongLiteral)->ArgsProduct({{1, 10}, {0, 1}})->ArgNames({"size", "wild"});

}  // namespace
}  // namespace vellicor::support::glob

BENCHMARK_MAIN();
