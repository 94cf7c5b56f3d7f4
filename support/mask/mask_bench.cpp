// Masking speed over a large text with many secrets. VELLICOR_MASK_BENCH_MB
// sets the text size (100 MB unless set).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/mask/mask.h"
#include "support/mask/mask_testing.h"

namespace vellicor::support::mask {
namespace {

std::size_t textSize() {
  const char* mb = std::getenv("VELLICOR_MASK_BENCH_MB");
  return static_cast<std::size_t>(mb ? std::atol(mb) : 100) << 20;
}

std::string randomWord(std::mt19937& rng, std::size_t n) {
  static const std::string chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += chars[rng() % chars.size()];
  return s;
}

std::vector<std::string> secrets(int count, bool sharedPrefix) {
  std::mt19937 rng(count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back((sharedPrefix ? std::string("ghp_tokenprefix_") : "") + randomWord(rng, 12 + rng() % 20));
  }
  return out;
}

// Log-like lines of random words; one line in a hundred carries a secret,
// and with shared prefixes many words start like the secrets do.
const std::string& text(const std::vector<std::string>& secs, bool sharedPrefix) {
  static std::string cache;
  static const std::vector<std::string>* built = nullptr;
  if (built == &secs) return cache;
  std::mt19937 rng(7);
  cache.clear();
  cache.reserve(textSize() + 256);
  for (std::size_t line = 0; cache.size() < textSize(); ++line) {
    while (true) {
      if (sharedPrefix && rng() % 4 == 0) cache += "ghp_tokenprefix_";
      cache += randomWord(rng, 3 + rng() % 9);
      if (cache.size() % 100 < 10) break;
      cache += ' ';
    }
    if (line % 100 == 0) cache += " " + secs[rng() % secs.size()];
    cache += '\n';
  }
  built = &secs;
  return cache;
}

// The text is masked in blocks of whole lines of about 64 KiB, as a log
// stream is; with the second argument 0 in one call.
void BM_Mask(benchmark::State& state) {
  bool shared = state.range(1) != 0;
  static std::vector<std::string> secs[2][3];
  int slot = state.range(0) == 10 ? 0 : state.range(0) == 1000 ? 1 : 2;
  auto& s = secs[shared][slot];
  if (s.empty()) s = secrets(static_cast<int>(state.range(0)), shared);
  const std::string& t = text(s, shared);
  std::vector<std::string_view> blocks;
  std::size_t block = state.range(2) ? std::size_t{64} << 10 : t.size();
  for (std::size_t at = 0; at < t.size();) {
    std::size_t end = std::min(t.size(), at + block);
    if (end < t.size()) end = t.find('\n', end) + 1;
    blocks.push_back(std::string_view(t).substr(at, end - at));
    at = end;
  }
  Masker m;
  for (const auto& x : s) (void)m.Add(x);  // repeats do not matter
  benchmark::DoNotOptimize(m.Replace("warm the matcher up"));
  for (auto _ : state) {
    for (std::string_view b : blocks) {
      std::string out = m.Replace(b);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_Mask)
    ->ArgsProduct({{10, 1000, 10000}, {0, 1}, {1}})
    ->Args({1000, 0, 0})
    ->ArgNames({"secrets", "shared_prefix", "blocks"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One call per log line, as the job logger and the reporter mask; the
// argument is the number of secrets.
void BM_MaskLines(benchmark::State& state) {
  auto s = secrets(static_cast<int>(state.range(0)), false);
  Masker m;
  for (const auto& x : s) (void)m.Add(x);
  std::mt19937 rng(3);
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) lines.push_back(randomWord(rng, 60) + (i % 100 ? "" : " " + s[i % s.size()]));
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  benchmark::DoNotOptimize(m.Replace("warm the matcher up"));
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(m.Replace(l));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MaskLines)->Arg(1000)->Arg(10000)->ArgName("secrets");

// Where a partial line of 1 MiB, as a long line is handed on in parts, is
// cut; the argument is the number of secrets.
void BM_SafeCutLongLine(benchmark::State& state) {
  auto s = secrets(static_cast<int>(state.range(0)), false);
  Masker m;
  for (const auto& x : s) (void)m.Add(x);
  std::mt19937 rng(5);
  std::string line;
  for (std::size_t i = 0; line.size() < (std::size_t{1} << 20); ++i) {
    line += randomWord(rng, 3 + rng() % 9) + (i % 1000 ? " " : " " + s[i % s.size()] + " ");
  }
  std::string head;
  benchmark::DoNotOptimize(m.Replace("warm the matcher up"));
  for (auto _ : state) {
    head.clear();
    benchmark::DoNotOptimize(m.SafeCut(line, 0, false, head));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_SafeCutLongLine)->Arg(10)->Arg(1000)->ArgName("secrets");

// Short secrets (a PIN and a code, as `-s PIN=4821 -s CODE=4907`; or 100
// of 4 to 8 bytes), which the masker finds with its own trie rather than
// the literal database, in lines of 90 bytes that hold them, masked in
// blocks of about 64 KiB. The argument is the number of secrets.
void BM_MaskShortSecrets(benchmark::State& state) {
  std::mt19937 rng(17);
  std::vector<std::string> secs{"4821", "4907"};
  while (secs.size() < static_cast<std::size_t>(state.range(0))) secs.push_back(randomWord(rng, 4 + rng() % 5));
  Masker m;
  for (const auto& x : secs) (void)m.Add(x);  // repeats do not matter
  std::string block;
  for (int line = 0; block.size() < (64 << 10); ++line) {
    std::string l = randomWord(rng, 70) + " " + secs[line % 2] + " " + randomWord(rng, 14) + "\n";
    block += l;
  }
  // Beside the speed, whether the output is what brute force gives.
  state.counters["agrees_with_brute_force"] = m.Replace(block) == BruteForceReplace(secs, block) ? 1 : 0;
  for (auto _ : state) {
    std::string out = m.Replace(block);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_MaskShortSecrets)->Arg(2)->Arg(100)->ArgName("secrets");

// 1,000 secrets that end one another ("aaa", "aaaa", ...) over a run of
// "a": the masker's worst case, 1 and 10 MiB. Time should grow linearly.
void BM_MaskSecretsEndingOneAnother(benchmark::State& state) {
  Masker m;
  for (int n = 3; n < 1003; ++n) (void)m.Add(std::string(n, 'a'));  // all new
  std::string t(static_cast<std::size_t>(state.range(0)) << 20, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(m.Replace(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_MaskSecretsEndingOneAnother)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// Adding many secrets one at a time.
void BM_AddMasks(benchmark::State& state) {
  std::mt19937 rng(5);
  std::vector<std::string> s;
  for (int i = 0; i < state.range(0); ++i) s.push_back(randomWord(rng, 20));
  for (auto _ : state) {
    Masker m;
    for (const auto& x : s) benchmark::DoNotOptimize(m.Add(x));
    if (state.range(1)) benchmark::DoNotOptimize(m.Replace("x"));
  }
}
// The second argument also builds the matcher once, after the last add.
BENCHMARK(BM_AddMasks)
    ->ArgsProduct({{1000, 40000}, {0, 1}})
    ->ArgNames({"secrets", "build"})
    ->Unit(benchmark::kMillisecond);

// A step that adds a mask on every line of its output (::add-mask:: lines),
// each line masked after its add, as the job logger masks them; beside it
// the same lines masked without adds (argument 0). The argument is the
// number of lines and masks; each add should cost about the same however
// many came before it.
void BM_AddMaskPerLine(benchmark::State& state) {
  const bool adding = state.range(1) != 0;
  std::mt19937 rng(11);
  std::vector<std::string> masks, lines;
  for (int i = 0; i < state.range(0); ++i) {
    masks.push_back(randomWord(rng, 24));
    lines.push_back(randomWord(rng, 40) + " " + masks.back());
  }
  for (auto _ : state) {
    Masker m;
    (void)m.Add("a-secret-of-the-job");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (adding) (void)m.Add(masks[i]);
      benchmark::DoNotOptimize(m.Replace(lines[i]));
    }
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddMaskPerLine)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->ArgNames({"lines", "adds"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellicor::support::mask

BENCHMARK_MAIN();
