/*
 * Percent-encodes each byte outside ASCII letters, digits and `keep`, so a multi-byte UTF-8
 * character becomes one %XX per byte.
 */
#include "support/text/percent.h"

#include "support/text/hex.h"

namespace vellicor::support::text {

std::string PercentEscape(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      // The cast keeps bytes above 0x7F positive, so 0xFF gives %FF.
      AppendHex(out, static_cast<unsigned char>(c), 2, HexCase::Upper);
    }
  }
  return out;
}

}  // namespace vellicor::support::text
