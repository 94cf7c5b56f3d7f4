#include "support/mask/long_masks.h"

#include <string.h>

#include <algorithm>
#include <cstring>

namespace vellicor::support::mask {

namespace {

// Whether the first `n` bytes of `a` and `b` agree, compared a block at a
// time; `work` counts the bytes looked at.
bool sameBytes(const char* a, const char* b, std::size_t n, std::size_t& work) {
  constexpr std::size_t kBlock = 256;
  for (std::size_t at = 0; at < n; at += kBlock) {
    const std::size_t len = std::min(kBlock, n - at);
    work += len;
    if (std::memcmp(a + at, b + at, len) != 0) return false;
  }
  return true;
}

// A mask this long or shorter costs a bounded check at each place: it is
// never looked for on its own.
constexpr std::size_t kSearchedFrom = 257;

// The passes of this thread.
thread_local uint64_t threadScans = 0;

}  // namespace

LongMaskTable::LongMaskTable(std::vector<std::vector<MaskRef>> groups, std::size_t depth) : depth_(depth) {
  for (auto& g : groups) {
    std::stable_sort(g.begin(), g.end(), [](const MaskRef& a, const MaskRef& b) { return a->size() > b->size(); });
    for (MaskRef& m : g) masks_.push_back(std::move(m));
    groupAt_.push_back(static_cast<uint32_t>(masks_.size()));
  }
  periods_ = std::make_unique<Periods[]>(masks_.size());
}

const LongMaskTable::Periods& LongMaskTable::periodsOf(std::size_t mask) const {
  Periods& p = periods_[mask];
  std::call_once(p.once, [&] {
    // n - b for every border b (a prefix that is also a suffix), the
    // borders found by the failure table of Knuth-Morris-Pratt.
    const std::string& s = *masks_[mask];
    std::vector<uint32_t> fail(s.size(), 0);
    uint32_t k = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
      while (k > 0 && s[i] != s[k]) k = fail[k - 1];
      if (s[i] == s[k]) ++k;
      fail[i] = k;
    }
    p.bits.assign(s.size() / 64 + 1, 0);
    p.smallest = s.size() - fail.back();
    for (uint32_t b = fail.back(); b > 0; b = fail[b - 1]) {
      const std::size_t d = s.size() - b;
      p.bits[d >> 6] |= uint64_t{1} << (d & 63);
    }
  });
  return p;
}

bool LongMaskTable::anyBegins(uint32_t group, std::string_view rest, std::size_t& work) const {
  for (uint32_t m = groupAt_[group]; m < groupAt_[group + 1]; ++m) {
    const std::string& s = *masks_[m];
    if (s.size() - depth_ < rest.size()) break;  // the rest are shorter still
    if (sameBytes(rest.data(), s.data() + depth_, rest.size(), work)) return true;
  }
  return false;
}

std::size_t LongMaskTable::memoryBytes() const {
  std::size_t bytes =
      masks_.capacity() * sizeof(MaskRef) + groupAt_.capacity() * sizeof(uint32_t) + masks_.size() * sizeof(Periods);
  // Only what was found so far: the rest is at most a bit a byte.
  for (std::size_t m = 0; m < masks_.size(); ++m) bytes += periods_[m].bits.capacity() * sizeof(uint64_t);
  return bytes;
}

LongMaskScan::LongMaskScan(const LongMaskTable& table, std::string_view text)
    : table_(table), text_(text), scan_(++threadScans) {}

LongMaskScan::State& LongMaskScan::state(std::size_t mask) {
  // The states of this thread's current pass; those of an earlier pass
  // are stale.
  static thread_local std::vector<State> states;
  if (states.size() < table_.masks_.size()) states.resize(table_.masks_.size());
  State& st = states[mask];
  if (st.scan != scan_) st = State{scan_, std::string_view::npos, 0, false};
  return st;
}

void LongMaskScan::candidates(uint32_t group, std::size_t at) {
  const std::size_t depth = table_.depth_;
  for (uint32_t m = table_.groupAt_[group]; m < table_.groupAt_[group + 1]; ++m) {
    const std::string& s = *table_.masks_[m];
    const std::size_t n = s.size();
    if (at + n <= frontier_) break;  // inside a span found, and so are the shorter ones
    if (at + n > text_.size()) continue;
    State& st = state(m);
    if (st.searched) continue;
    bool match;
    if (st.last != std::string_view::npos && at < st.last + n) {
      // Both copies would overlap: only by a period, and then all but
      // the last bytes are those of the copy before.
      const std::size_t d = at - st.last;
      if (!table_.period(m, d)) continue;
      match = std::memcmp(text_.data() + st.last + n, s.data() + n - d, d) == 0;
    } else {
      std::size_t work = 0;
      match = sameBytes(text_.data() + at + depth, s.data() + depth, n - depth, work);
      if (!match) {
        st.waste += work;
        if (n >= kSearchedFrom && st.waste > 2 * text_.size() + (std::size_t{64} << 10)) {
          st.searched = true;
          searched_.push_back(m);
        }
      }
    }
    if (match) {
      // The copies a period apart that follow, as far as the text goes
      // on repeating itself.
      const std::size_t period = table_.smallestPeriod(m);
      const std::size_t last = at + (runEnd(at + n, period) - at - n) / period * period;
      st.last = last;
      found_.addFromStart(at, last + n);
      frontier_ = std::max(frontier_, last + n);
      break;  // the group's shorter masks that begin here lie inside
    }
  }
}

std::size_t LongMaskScan::runEnd(std::size_t at, std::size_t period) const {
  constexpr std::size_t kBlock = 64;
  const char* t = text_.data();
  while (at + kBlock <= text_.size() && std::memcmp(t + at, t + at - period, kBlock) == 0) at += kBlock;
  while (at < text_.size() && t[at] == t[at - period]) ++at;
  return at;
}

void LongMaskScan::finish(SpanUnion& spans) {
  for (std::size_t m : searched_) {
    // The copies of one mask overlap only by a whole period, so a run of
    // them is followed a period at a time; after a run the next copy
    // begins no sooner than where none of the run could reach.
    const std::string& s = *table_.masks_[m];
    const std::size_t n = s.size(), period = table_.smallestPeriod(m);
    const std::size_t gap = std::max(period, n - period + 1);
    std::size_t pos = 0;
    while (pos + n <= text_.size()) {
      const void* hit = ::memmem(text_.data() + pos, text_.size() - pos, s.data(), n);
      if (!hit) break;
      std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
      found_.add(i, i + n);
      while (i + period + n <= text_.size() && std::memcmp(text_.data() + i + n, s.data() + n - period, period) == 0) {
        i += period;
        found_.add(i, i + n);
      }
      pos = i + gap;
    }
  }
  spans.addAll(found_);
}

}  // namespace vellicor::support::mask
