// The generated Unicode tables behind unicode.h; not for direct use.
// Constant data: readable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellicor::support::text::detail {

// Code points lo..hi (every `stride`-th one from lo) lower-case to
// themselves plus `delta`.
struct LowerRange {
  char32_t lo, hi;
  std::uint8_t stride;
  std::int32_t delta;
};

// Code points lo..hi are printable.
struct PrintRange {
  char32_t lo, hi;
};

extern const LowerRange kLowerRanges[];
extern const std::size_t kLowerRangeCount;
extern const PrintRange kPrintRanges[];
extern const std::size_t kPrintRangeCount;

}  // namespace vellicor::support::text::detail
