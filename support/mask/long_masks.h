// The masks longer than the automaton's depth: the automaton finds where
// the first `depth` bytes of a group of them end, and this table confirms
// which mask of the group begins there, in time linear in the text
// whatever the masks. Two facts keep it linear: only the union of spans
// counts, so a copy inside a span already found needs no check; and a
// mask found at p0 is found again at p1 < p0 + n only when p1 - p0 is a
// period of it (a bit set per mask byte keeps its periods), and then only
// its last p1 - p0 bytes need comparing; a copy found is followed by the
// run of copies a period apart, so the places inside it need nothing. A
// mask of more than 256 bytes
// whose failed checks cost more than twice the text is looked for on its
// own instead, with the C library's linear search.
// Memory: the masks are shared, not copied; a few words per mask, and one
// bit per byte of each mask found in a text, for its periods.
//
// Threads: built once, then read by any number of threads at once; a
// LongMaskScan belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/mask/spans.h"

namespace vellicor::support::mask {

using MaskRef = std::shared_ptr<const std::string>;

class LongMaskTable {
 public:
  // `groups[g]` are the masks that share group g's first `depth` bytes,
  // each longer than `depth`.
  LongMaskTable(std::vector<std::vector<MaskRef>> groups, std::size_t depth);
  LongMaskTable() = default;

  std::size_t depth() const { return depth_; }
  std::size_t masks() const { return masks_.size(); }
  // Whether a mask of group g begins with `rest`, which follows the
  // group's first bytes and runs to the end of a text: as long as the mask
  // or shorter. `work` counts the bytes compared.
  bool anyBegins(uint32_t group, std::string_view rest, std::size_t& work) const;
  // The bytes held beside the masks themselves (while no other thread
  // scans).
  std::size_t memoryBytes() const;

 private:
  friend class LongMaskScan;
  // The periods of a mask, found the first time a copy of it is: a text
  // seldom holds one, and a set of long masks is built again as masks
  // are added.
  struct Periods {
    std::once_flag once;
    std::vector<uint64_t> bits;  // bit d: whether d is a period of the mask
    std::size_t smallest = 0;
  };
  const Periods& periodsOf(std::size_t mask) const;
  bool period(std::size_t mask, std::size_t d) const {
    const Periods& p = periodsOf(mask);
    return (p.bits[d >> 6] >> (d & 63)) & 1;
  }
  std::size_t smallestPeriod(std::size_t mask) const { return periodsOf(mask).smallest; }

  std::size_t depth_ = 0;
  std::vector<MaskRef> masks_;          // by group, each group's longest first
  std::vector<uint32_t> groupAt_{0};    // group g's masks are masks_[groupAt_[g], groupAt_[g + 1])
  std::unique_ptr<Periods[]> periods_;  // by mask
};

// The checks of one pass over one text, fed the places where a group's
// first bytes begin, in order of those places.
class LongMaskScan {
 public:
  LongMaskScan(const LongMaskTable& table, std::string_view text);
  // The masks of group g that may begin at `at`.
  void candidates(uint32_t group, std::size_t at);
  // Adds every span found to `spans`.
  void finish(SpanUnion& spans);
  // The end of the farthest span found so far.
  std::size_t frontier() const { return frontier_; }

 private:
  struct State {
    uint64_t scan = 0;  // the pass this state belongs to
    std::size_t last;   // where the mask was last found, or npos
    std::size_t waste;  // the bytes its failed checks compared
    bool searched;      // looked for on its own in finish
  };
  State& state(std::size_t mask);
  // Where the text from `at` on stops repeating itself every `period`
  // bytes.
  std::size_t runEnd(std::size_t at, std::size_t period) const;

  const LongMaskTable& table_;
  std::string_view text_;
  uint64_t scan_;
  std::size_t frontier_ = 0;  // the end of the farthest span found
  SpanUnion found_;           // in order of their start
  std::vector<std::size_t> searched_;
};

}  // namespace vellicor::support::mask
