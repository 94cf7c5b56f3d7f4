/*
 * Lower-cases code points and tests whether they print, by binary search in range tables, with an
 * ASCII fast path in each function. ToLower and EqualFold walk UTF-8 text with DecodeRune and map
 * each valid character through ToLowerRune, leaving invalid bytes as they are.
 */
#include "support/text/unicode.h"

#include <algorithm>

#include "support/text/unicode_tables.h"
#include "support/text/utf8.h"

namespace vellicor::support::text {

using detail::kLowerRangeCount;
using detail::kLowerRanges;
using detail::kPrintRangeCount;
using detail::kPrintRanges;

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const auto* end = kLowerRanges + kLowerRangeCount;
  const auto* it =
      std::upper_bound(kLowerRanges, end, r, [](char32_t v, const detail::LowerRange& e) { return v < e.lo; });
  if (it == kLowerRanges) return r;
  --it;
  // In a range with lo 0x100, hi 0x12F, stride 2 and delta 1, 0x102 gives 0x103, while 0x103 fails
  // the stride test and is returned as it is.
  if (r > it->hi || (r - it->lo) % it->stride != 0) return r;
  // Widened to signed 64 bits so a negative delta subtracts without wrapping.
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + it->delta);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.valid) {
      // The lower-case form may need a different number of bytes, so the output length can differ
      // from the input's.
      AppendRune(out, ToLowerRune(r.value));
    } else {
      // Invalid bytes have size 1 and are copied one at a time.
      out += static_cast<char>(c);
    }
    i += r.size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a, i), rb = DecodeRune(b, j);
    if (!ra.valid || !rb.valid) {
      // An invalid byte equals only the same invalid byte.
      if (ra.valid != rb.valid || a[i] != b[j]) return false;
    } else if (ra.value != rb.value && ToLowerRune(ra.value) != ToLowerRune(rb.value)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  // Both texts must be used up, so "a" and "ab" differ.
  return i == a.size() && j == b.size();
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = kPrintRanges + kPrintRangeCount;
  const auto* it =
      std::upper_bound(kPrintRanges, end, r, [](char32_t v, const detail::PrintRange& e) { return v < e.lo; });
  // it - 1 is the last range starting at or below r.
  return it != kPrintRanges && r <= (it - 1)->hi;
}

}  // namespace vellicor::support::text
