// The matcher of a set of masks: one pass over a text finds every place
// any mask occurs, whatever the masks (1 byte to 4 MiB, sharing first
// bytes, prefixes or suffixes, nesting or repeating themselves), in time
// linear in the text.
//
// An Aho-Corasick automaton over the first `depth` bytes of every mask
// gives, at each place of the text, the longest mask of at most `depth`
// bytes that ends there; the masks longer than `depth` hang off the state
// of their first `depth` bytes and are confirmed by the long-mask table.
// Filters pass over the places where no mask begins: for masks of up to
// kNarrow bytes one look at each place (their first four bytes, or their
// first one or two when shorter); for longer ones one look every kStride
// bytes, at a 4-byte piece any copy of them holds there. At each place a
// filter lets through, a walk down from the root gives the longest mask
// that begins there. Where the walks cost more than a few steps per byte
// (masks that nest or repeat themselves, over text of them), the text goes
// through the automaton itself, one step per byte.
// The automaton takes one of two forms:
// - a table: every transition of every state in one array, by classes of
//   the bytes the masks hold, so that a step is one look-up;
// - a compact form: each state's children and its failure link, for sets
//   whose table would pass AutomatonLimits::tableBytes even at a small
//   depth. It takes some 16 bytes a state, and its depth is chosen so that
//   those stay within the masks' own bytes or the table's bound.
// The table's depth is the largest of 32, 24, 16, 12, 8, 6, 4, 3, 2, 1,
// up to AutomatonLimits::depth (16 unless set), whose table keeps within
// the bound.
// Memory: the masks are shared, not copied; besides them the automaton
// holds at most the larger of the table bound and the masks' own bytes,
// and the long-mask table an eighth of its masks' bytes.
//
// Threads: built once, then used by any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "support/mask/long_masks.h"
#include "support/mask/spans.h"

namespace vellicor::support::mask {

struct AutomatonLimits {
  std::size_t depth = 16;                          // the most bytes of each mask the automaton holds
  std::size_t tableBytes = std::size_t{16} << 20;  // the bound of the table form
  bool compact = false;                            // the compact form at `depth`, whatever the bound
};

class MaskAutomaton {
 public:
  explicit MaskAutomaton(const std::vector<MaskRef>& masks, const AutomatonLimits& limits = {});
  MaskAutomaton(const MaskAutomaton&) = delete;
  MaskAutomaton& operator=(const MaskAutomaton&) = delete;

  // Adds the span of every occurrence of every mask in the text.
  void scan(std::string_view text, SpanUnion& spans) const;
  // The length of the longest end of the text that begins a mask (or is
  // one): a mask may still begin that far from the end, however the text
  // goes on. Only as many bytes as the longest mask are looked at; where
  // checking the rest of long masks would cost too much, an end that
  // begins like one counts as beginning it.
  std::size_t pendingTail(std::string_view text) const;

  std::size_t longest() const { return longest_; }
  std::size_t shortest() const { return shortest_; }
  bool tabled() const { return !table_.empty(); }
  std::size_t depth() const { return depth_; }
  std::size_t states() const { return out_.size(); }
  std::size_t classes() const { return classes_; }
  // The bytes held beside the masks themselves (while no other thread
  // scans).
  std::size_t memoryBytes() const;

 private:
  static constexpr uint32_t kSpecial = uint32_t{1} << 31;  // a table entry's flag: its state ends a mask
  static constexpr uint32_t kNoGroup = UINT32_MAX;

  class Builder;
  friend class Builder;

  // One step of the compact form.
  uint32_t step(uint32_t state, unsigned char c) const;
  uint32_t child(uint32_t state, unsigned char c) const;
  // The state down from `state` (of depth `depth`) by `c`, 0 for none.
  uint32_t down(uint32_t state, std::size_t depth, unsigned char c) const;
  // The walk down from the root at `i`: the span of the longest mask of
  // up to depth_ bytes that begins there, and with `longs` the long masks
  // that may. Gives the steps taken.
  std::size_t walk(std::string_view text, std::size_t i, SpanUnion& spans, std::optional<LongMaskScan>* longs) const;
  // The passes of the filters; false once their walks cost too much.
  bool narrowPass(std::string_view text, SpanUnion& spans, std::optional<LongMaskScan>& longs) const;
  template <int Bits>
  std::size_t quickNarrow(std::string_view text, SpanUnion& spans, std::optional<LongMaskScan>* longs,
                          std::size_t& steps) const;
  // The wide pass may leave the text from `rest` on to the automaton.
  bool widePass(std::string_view text, SpanUnion& spans, std::optional<LongMaskScan>& longs, std::size_t& rest) const;
  // The automaton over the text from `from` on.
  void automaton(std::string_view text, std::size_t from, SpanUnion& spans, std::optional<LongMaskScan>& longs) const;
  uint32_t stateOf(uint32_t entry) const {
    return static_cast<uint32_t>((uint64_t{entry & ~kSpecial} * divide_) >> 32);
  }

  std::size_t longest_ = 0, shortest_ = SIZE_MAX;
  std::size_t depth_ = 0;
  std::size_t classes_ = 0;
  // By state: the longest mask of at most depth_ bytes that ends its text
  // (0 for none), its depth, and its group in longs_ (kNoGroup for none).
  std::vector<uint8_t> out_, depthOf_;
  std::vector<uint32_t> group_;
  // The table form: the byte classes, and each state's row of entries by
  // class (the next state's row offset, with kSpecial when that state
  // ends a mask or begins a group).
  std::array<uint8_t, 256> class_{};
  std::vector<uint32_t> table_;
  // The compact form: the root's children by byte, each state's children
  // (those of state s are childAt_[s] to childAt_[s + 1], by byte) and
  // its failure link.
  std::array<uint32_t, 256> root_{};
  std::vector<uint32_t> childAt_, fail_;
  std::vector<uint8_t> label_;
  // The filters of where masks begin: of the masks of up to kNarrow
  // bytes, those of one byte, the first two bytes of those of two or
  // three, and a hash of the first four bytes of the others; of the
  // longer ones a hash of their 4-byte pieces at 0 to kStride - 1, marked
  // with the bit of where each lies in its mask. The hashes may let
  // through some places that begin none.
  static constexpr std::size_t kStride = 8;
  static constexpr std::size_t kNarrow = kStride + 2;
  class Hashed {
   public:
    static constexpr int kMostBits = 18;
    static constexpr uint32_t kMultiplier = 0x9E3779B1u;
    // Sized for this many pieces, `slotsEach` slots each, 16 to 256 KiB;
    // the hash multiplies a piece by `multiplier`.
    void size(std::size_t pieces, std::size_t slotsEach, uint32_t multiplier = kMultiplier);
    // Marks the piece's slot with the bits of `mark`.
    void add(const unsigned char* piece, uint8_t mark);
    // The marks of the piece's slot (and of any other piece sharing it).
    uint8_t at(const unsigned char* piece) const;
    bool empty() const { return count_ == 0; }
    const uint8_t* slots() const { return slots_.data(); }
    int slotBits() const { return bits_; }
    std::size_t bytes() const { return slots_.capacity(); }

   private:
    std::vector<uint8_t> slots_;
    uint32_t multiplier_ = kMultiplier;
    int bits_ = 16;
    std::size_t count_ = 0;
  };
  std::array<bool, 256> one_{};
  std::vector<uint64_t> two_;
  // Each filter twice, by two hashes: a place goes on to a walk only when
  // both let it through.
  Hashed four_, wide_, fourAgain_, wideAgain_;
  // The wide filter's first looks, by the two hashes, a bit a slot, small
  // enough to stay in the nearest cache: 2^kWideBits slots each.
  static constexpr int kWideBits = 16;
  std::vector<uint64_t> wideBits_;  // both tables, one after the other
  bool anyOne_ = false, anyTwo_ = false;
  uint64_t divide_ = 0;  // ceil(2^32 / classes_): a row offset times it, shifted, is its state
  LongMaskTable longs_;
};

}  // namespace vellicor::support::mask
