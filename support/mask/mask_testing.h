// Test access to the masker's second matching path, the automaton (and
// the long masks' searches) it falls back to when a text makes the prefix
// trie or the literal database work far more than its length; and a brute
// force masking that tests and benchmarks check the masker against.
//
// Threads: as Masker::Replace.
#pragma once

#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/mask/mask.h"

namespace vellicor::support::mask {

struct MaskerTesting {
  // Replace, always through the fallback.
  static std::string ReplaceByAutomaton(const Masker& m, std::string_view text);
};

// The text with single-line secrets masked by brute force: every place
// each one is found with the C library's search, marked through a
// difference array so that long ones cost no more.
inline std::string BruteForceReplace(const std::vector<std::string>& secrets, std::string_view text) {
  std::vector<int> delta(text.size() + 1, 0);
  for (const auto& s : secrets) {
    for (const char* at = text.data(); at + s.size() <= text.data() + text.size(); ++at) {
      at = static_cast<const char*>(::memmem(at, text.data() + text.size() - at, s.data(), s.size()));
      if (!at) break;
      ++delta[at - text.data()];
      --delta[at - text.data() + s.size()];
    }
  }
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool was = depth > 0;
    depth += delta[i];
    if (depth == 0) {
      out += text[i];
    } else if (!was) {
      out += MaskReplacement;
    }
  }
  return out;
}

}  // namespace vellicor::support::mask
