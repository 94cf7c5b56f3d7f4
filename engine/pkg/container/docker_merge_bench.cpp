// Valid-volume patterns against a volume source: an 80 KB literal pattern
// (size 1) against a source that matches and one that differs at its end,
// and the same with a "*" in its middle. Ten times the size should take
// about ten times as long.
// (The package's benchmark main lives in another file of the directory.)
#include <benchmark/benchmark.h>

#include <string>

#include "engine/pkg/container/docker_merge.h"

namespace {

using vellicor::container::volumePattern;

std::string longPath(std::size_t size) {
  std::string path;
  for (int i = 0; path.size() < size; ++i) path += "/srv/data-" + std::to_string(i);
  return path;
}

void BM_ValidVolumeLongPattern(benchmark::State& state) {
  std::string source = longPath(80 * 1024 * static_cast<std::size_t>(state.range(0)));
  std::string text = source;
  if (state.range(1)) text.replace(text.size() / 2, 1, "*");
  auto pattern = volumePattern::Compile(text);
  if (!pattern) {
    state.SkipWithError("the pattern does not compile");
    return;
  }
  std::string other = source;
  other.back() = 'x';
  for (auto _ : state) {
    benchmark::DoNotOptimize(pattern->Match(source));
    benchmark::DoNotOptimize(pattern->Match(other));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * source.size()));
}
BENCHMARK(BM_ValidVolumeLongPattern)
    ->ArgsProduct({{1, 10}, {0, 1}})
    ->ArgNames({"size", "star"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
