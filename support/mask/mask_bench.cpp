// The masker's speed, build time and memory, each figure beside its aim,
// on log text of 100-byte lines masked a line at a time (one line in a
// hundred carries a secret): 1, 10, 100 and 1,000 secrets that are short
// (4-8 bytes), long (40-200), of mixed lengths (4-200), or added one at a
// time with a line masked after each (8-24 letters, as a step's add-mask
// lines come); 1,000 masks of 60 KB that overlap each other; a periodic
// mask over a run of its byte beside a plain one; and the matcher beside
// brute force. VELLICOR_MASK_BENCH_MB sets the text size (32 MB unless
// set).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/mask/mask.h"
#include "support/mask/mask_testing.h"

namespace vellicor::support::mask {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The least time of `runs` runs of f.
double best(int runs, const std::function<void()>& f) {
  double least = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    least = std::min(least, seconds(t0));
  }
  return least;
}

std::size_t textBytes() {
  const char* mb = std::getenv("VELLICOR_MASK_BENCH_MB");
  return static_cast<std::size_t>(mb ? std::atol(mb) : 32) << 20;
}

const std::string kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string word(std::mt19937& rng, std::size_t n, const std::string& chars = kAlnum) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += chars[rng() % chars.size()];
  return s;
}

enum class Kind { Short, Long, Mixed, Added };
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Short: return "short";
    case Kind::Long: return "long";
    case Kind::Mixed: return "mixed";
    default: return "added";
  }
}

std::vector<std::string> secrets(Kind kind, int count) {
  std::mt19937 rng(count * 7 + static_cast<int>(kind));
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    switch (kind) {
      case Kind::Short: out.push_back(word(rng, 4 + rng() % 5)); break;
      case Kind::Long: out.push_back(word(rng, 40 + rng() % 161)); break;
      case Kind::Mixed: {
        const std::size_t len = rng() % 3 == 0 ? 4 + rng() % 5 : rng() % 2 ? 9 + rng() % 32 : 41 + rng() % 160;
        out.push_back(word(rng, len));
        break;
      }
      case Kind::Added: out.push_back(word(rng, 8 + rng() % 17, "abcdefghijklmnopqrstuvwxyz")); break;
    }
  }
  return out;
}

// Lines of 100 bytes of random words; one in a hundred ends in a secret.
std::vector<std::string> lines(const std::vector<std::string>& secs, std::size_t bytes) {
  std::mt19937 rng(3);
  std::vector<std::string> out;
  std::size_t total = 0;
  for (std::size_t i = 0; total < bytes; ++i) {
    std::string l;
    while (l.size() < 100) l += word(rng, 3 + rng() % 9) + " ";
    l.resize(100);
    if (i % 100 == 0 && !secs.empty()) {
      const std::string& s = secs[rng() % secs.size()];
      if (s.size() < 90) l.replace(100 - s.size() - 1, s.size(), s);
    }
    total += l.size();
    out.push_back(std::move(l));
  }
  return out;
}

std::size_t bytesOf(const std::vector<std::string>& v) {
  std::size_t n = 0;
  for (const auto& s : v) n += s.size();
  return n;
}

// Masks every line once; MB/s of the best of five passes.
double rate(const Masker& m, const std::vector<std::string>& text) {
  std::string out;
  const double t = best(5, [&] {
    for (const auto& l : text) {
      out.clear();
      m.ReplaceTo(l, out);
    }
  });
  return static_cast<double>(bytesOf(text)) / 1e6 / t;
}

std::size_t matcherBytes(const Masker& m) {
  std::size_t n = 0;
  for (const auto& p : MaskerTesting::Parts(m)) n += p.memoryBytes;
  return n;
}

// The matcher's bound beside the masks: twice their bytes and this.
constexpr std::size_t kConstant = (std::size_t{16} << 20) + (std::size_t{1} << 20);

const char* met(bool ok) { return ok ? "met" : "NOT MET"; }

struct Row {
  double rate = 0, buildMs = 0;
};

Row row(Kind kind, int count, const std::vector<std::string>& text) {
  const auto secs = secrets(kind, count);
  Masker m;
  Row r;
  const auto t0 = Clock::now();
  if (kind == Kind::Added) {
    (void)m.Add("a-secret-of-the-job");
    for (const auto& s : secs) {
      (void)m.Add(s);
      (void)m.Replace(s);
    }
  } else {
    for (const auto& s : secs) (void)m.Add(s);
    (void)m.Replace("warm the matcher up");
  }
  r.buildMs = seconds(t0) * 1000;
  r.rate = rate(m, text);
  const auto parts = MaskerTesting::Parts(m);
  const std::size_t maskBytes = bytesOf(secs), held = matcherBytes(m);
  std::printf("%-6s %5d  %8.0f MB/s  build %7.2f ms  parts %zu (%s, depth %zu)  matcher %6.2f MB  masks %6.3f MB  %s\n",
              kindName(kind), count, r.rate, r.buildMs, parts.size(), parts.back().tabled ? "table" : "compact",
              parts.back().depth, held / 1e6, maskBytes / 1e6, met(held <= maskBytes + kConstant));
  return r;
}

void table() {
  const std::size_t bytes = textBytes();
  std::printf("== the masker on %zu MB of 100-byte lines, a call a line\n", bytes >> 20);
  std::printf("(memory aim: the matcher at most the masks' bytes and %zu MiB beside them, so all at most twice\n"
              " the masks' bytes and that)\n",
              kConstant >> 20);
  for (Kind kind : {Kind::Short, Kind::Long, Kind::Mixed, Kind::Added}) {
    const auto text = lines(secrets(kind, 1000), bytes);
    Row at10, at1000;
    for (int count : {1, 10, 100, 1000}) {
      const Row r = row(kind, count, text);
      if (count == 10) at10 = r;
      if (count == 1000) at1000 = r;
    }
    std::printf("  %s, 1,000 secrets: %.0f MB/s (aim: at least 500, %s), %.0f%% of 10's (aim: at least 50%%, %s)",
                kindName(kind), at1000.rate, met(at1000.rate >= 500), 100 * at1000.rate / at10.rate,
                met(at1000.rate >= at10.rate / 2));
    if (kind != Kind::Added)
      std::printf(", built in %.2f ms (aim: at most 50, %s)", at1000.buildMs, met(at1000.buildMs <= 50));
    std::printf("\n");
  }
}

// Masks of 60 KB cut from one random text at steps of 60 bytes, so that
// each overlaps the next: build time and memory against their bytes, and
// at half as many (time linear in the masks), and the lines masked.
void overlapping() {
  std::printf("== 1,000 masks of 60 KB that overlap each other\n");
  std::mt19937 rng(9);
  const std::string source = word(rng, 60000 + 1000 * 60);
  double ms[2] = {0, 0};
  for (int half = 1; half >= 0; --half) {
    const int count = half ? 500 : 1000;
    std::vector<std::string> masks;
    for (int i = 0; i < count; ++i) masks.push_back(source.substr(i * 60, 60000));
    Masker m;
    const auto t0 = Clock::now();
    for (const auto& s : masks) (void)m.Add(s);
    const double addMs = seconds(t0) * 1000;
    const auto t1 = Clock::now();
    (void)m.Replace("warm the matcher up");
    ms[half] = seconds(t1) * 1000;
    const std::size_t maskBytes = bytesOf(masks), held = matcherBytes(m);
    std::printf("%4d masks (%5.1f MB): added in %6.1f ms, matcher built in %6.1f ms, %6.2f MB beside them (aim: at "
                "most their bytes and %zu MiB, %s)",
                count, maskBytes / 1e6, addMs, ms[half], held / 1e6, kConstant >> 20,
                met(held <= maskBytes + kConstant));
    if (!half) {
      const auto text = lines(masks, textBytes() / 4);
      const std::string whole = source.substr(0, 200000);
      const bool agrees = m.Replace(whole) == BruteForceReplace(masks, whole);
      std::printf(", %.0f MB/s over lines, the source text masked as brute force does: %s\n", rate(m, text),
                  agrees ? "yes" : "NO");
      std::printf("  build time at 1,000 against 500: %.2fx (aim: about 2x, linear)\n", ms[0] / ms[1]);
    } else {
      std::printf("\n");
    }
  }
}

// 2 MB of "a" with a 16,000-byte mask of "a", beside the same text with a
// plain mask, masked whole.
void periodic() {
  std::printf("== a periodic mask over a run of its byte\n");
  const std::string text(2 << 20, 'a');
  Masker periodicMask, plainMask;
  (void)periodicMask.Add(std::string(16000, 'a'));
  (void)plainMask.Add("a-plain-secret-value");
  const double tp = best(3, [&] { (void)periodicMask.Replace(text); });
  const double tn = best(3, [&] { (void)plainMask.Replace(text); });
  std::printf("2 MB of a, mask of 16,000 a: %.2f ms; with a plain mask: %.2f ms; %.2fx (aim: at most 2x, %s)\n",
              tp * 1000, tn * 1000, tp / tn, met(tp <= 2 * tn));
  const std::string four(4 << 20, 'a');
  const double t4 = best(3, [&] { (void)periodicMask.Replace(four); });
  std::printf("4 MB of a: %.2f ms, %.2fx the 2 MB (aim: about 2x, linear)\n", t4 * 1000, t4 / tp);
}

// The matcher beside brute force (every place of each mask with the C
// library's search) on the same lines: the same output, and the time.
void bruteForce() {
  std::printf("== the matcher beside brute force, 1,000 mixed secrets, 4 MB of lines in one text\n");
  const auto secs = secrets(Kind::Mixed, 1000);
  const auto text = lines(secs, std::size_t{4} << 20);
  std::string whole;
  for (const auto& l : text) whole += l + "\n";
  Masker m;
  for (const auto& s : secs) (void)m.Add(s);
  std::string got;
  const double tm = best(3, [&] { got = m.Replace(whole); });
  std::string want;
  const double tb = best(1, [&] { want = BruteForceReplace(secs, whole); });
  std::printf("matcher %.1f ms, brute force %.1f ms, same output: %s\n", tm * 1000, tb * 1000,
              got == want ? "yes" : "NO");
}

}  // namespace
}  // namespace vellicor::support::mask

int main() {
  using namespace vellicor::support::mask;
  table();
  overlapping();
  periodic();
  bruteForce();
  return 0;
}
