// The matcher of a set of masks: one pass over a text finds every place
// any mask occurs, whatever the masks (1 byte to 4 MiB, sharing first
// bytes, prefixes or suffixes, nesting or repeating themselves), in time
// linear in the text.
//
// An Aho-Corasick automaton over the first `depth` bytes of every mask
// gives, at each place of the text, the longest mask of at most `depth`
// bytes that ends there; the masks longer than `depth` hang off the state
// of their first `depth` bytes and are confirmed by the long-mask table.
// The automaton takes one of two forms:
// - a table: every transition of every state in one array, by classes of
//   the bytes the masks hold, so that a step is one look-up, and text
//   that begins no mask is passed over while the automaton is at its
//   root;
// - a compact form: each state's children and its failure link, for sets
//   whose table would pass AutomatonLimits::tableBytes even at a small
//   depth. It takes some 16 bytes a state, and its depth is chosen so that
//   those stay within the masks' own bytes or the table's bound.
// The table's depth is the largest of 32, 24, 16, 12, 8, 6, 4, 3, 2, 1
// whose table keeps within the bound.
// Memory: the masks are shared, not copied; besides them the automaton
// holds at most the larger of the table bound and the masks' own bytes,
// and the long-mask table an eighth of its masks' bytes.
//
// Threads: built once, then used by any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/mask/long_masks.h"
#include "support/mask/spans.h"

namespace vellicor::support::mask {

struct AutomatonLimits {
  std::size_t depth = 32;                          // the most bytes of each mask the automaton holds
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
  // The bytes held beside the masks themselves.
  std::size_t memoryBytes() const;

 private:
  static constexpr uint32_t kSpecial = uint32_t{1} << 31;  // a table entry's flag: its state ends a mask
  static constexpr uint32_t kNoGroup = UINT32_MAX;

  class Builder;
  friend class Builder;

  // One step of the compact form.
  uint32_t step(uint32_t state, unsigned char c) const;
  uint32_t child(uint32_t state, unsigned char c) const;
  template <class Step>
  void run(std::string_view text, SpanUnion& spans, Step&& stepFn, uint32_t root) const;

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
  // Whether a byte begins some mask.
  std::array<bool, 256> starts_{};
  LongMaskTable longs_;
};

}  // namespace vellicor::support::mask
