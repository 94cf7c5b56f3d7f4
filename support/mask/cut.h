// Where a text that goes on beyond its end (a long line handed on in
// parts) is cut, so that each part, masked alone, shows nothing the whole
// text masked at once would hide: no byte from where a mask may still
// begin goes before the cut, and where the cut falls inside a run of
// masks (copies of one mask overlapping so that no place divides them),
// the part goes masked and the cut says how much of the rest the run
// still covers, for the next cut.
//
// Threads: CutText only reads the matcher it is given, which may be used
// by other threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/mask/mask.h"
#include "support/mask/spans.h"

namespace vellicor::support::mask {

// What a cut asks of the matcher of a set of masks.
class CutMatcher {
 public:
  virtual ~CutMatcher() = default;
  // The spans of every occurrence of every mask in the text.
  virtual SpanUnion collect(std::string_view text) const = 0;
  // The length of the longest end of the text that begins a mask.
  virtual std::size_t pendingTail(std::string_view text) const = 0;
  // The length of the longest mask.
  virtual std::size_t longest() const = 0;
};

// See Masker::SafeCut.
Masker::Cut CutText(const CutMatcher& matcher, std::string_view text, std::size_t covered, bool whole,
                    std::string& head);

}  // namespace vellicor::support::mask
