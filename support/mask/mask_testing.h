// Test access to the masker's second matching path, the automaton it
// falls back to when a text makes the literal database report too many
// matches.
//
// Threads: as Masker::Replace.
#pragma once

#include <string>
#include <string_view>

#include "support/mask/mask.h"

namespace vellicor::support::mask {

struct MaskerTesting {
  // Replace, always through the automaton.
  static std::string ReplaceByAutomaton(const Masker& m, std::string_view text);
};

}  // namespace vellicor::support::mask
