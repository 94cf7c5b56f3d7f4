// Test access to the masker's second matching path, the automaton (and
// the long masks' searches) it falls back to when a text makes the prefix
// trie or the literal database work far more than its length.
//
// Threads: as Masker::Replace.
#pragma once

#include <string>
#include <string_view>

#include "support/mask/mask.h"

namespace vellicor::support::mask {

struct MaskerTesting {
  // Replace, always through the fallback.
  static std::string ReplaceByAutomaton(const Masker& m, std::string_view text);
};

}  // namespace vellicor::support::mask
