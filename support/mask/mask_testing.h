// Test access to the masker's matcher: the limits that choose its form
// (the table or the compact form, and its depth), and what each of its
// parts took; and a brute force masking that tests and benchmarks check
// the masker against.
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
  // The limits the masker's parts are built with from now on.
  static void SetLimits(Masker& m, const AutomatonLimits& limits);
  struct Part {
    std::size_t masks;
    bool tabled;
    std::size_t depth, states, classes, memoryBytes;
  };
  // The parts of the matcher for the masks as they stand, while no other
  // thread masks with them.
  static std::vector<Part> Parts(const Masker& m);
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
