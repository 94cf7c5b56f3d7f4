// Replaces secret values in log text by "***". One left-to-right pass: at
// each position the longest secret that occurs there is replaced and the
// scan goes on behind it, so no part of a longer secret is left in the
// clear because a shorter one that starts the same way was added first.
// A secret of several lines also masks each of its lines, so that it stays
// hidden when it is printed one line at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::support::mask {

inline constexpr std::string_view MaskReplacement = "***";

class Masker {
 public:
  // Adds the value and, when it holds line breaks, each of its lines (a
  // trailing carriage return dropped, blank lines skipped). An empty value
  // adds nothing; gives whether anything was added.
  bool Add(std::string_view secret);
  std::string Replace(std::string_view text) const;
  bool Empty() const { return masks_.empty(); }
  // The masks in the order they were added, without repeats.
  const std::vector<std::string>& Masks() const { return masks_; }

 private:
  bool addOne(std::string_view mask);

  std::vector<std::string> masks_;
  // For each first byte, the masks that begin with it, longest first.
  std::array<std::vector<uint32_t>, 256> byFirst_{};
};


}  // namespace vellicor::support::mask
