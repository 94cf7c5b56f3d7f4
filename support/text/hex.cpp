/*
 * Hex encoding of bytes and of fixed-width numbers, plus decoding and checking of digits, with the
 * digit table picked by the case asked for.
 */
#include "support/text/hex.h"

namespace vellicor::support::text {

namespace {
const char* digitsOf(HexCase hexCase) { return hexCase == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF"; }
}  // namespace

std::string HexEncode(std::string_view bytes, HexCase hexCase) {
  const char* d = digitsOf(hexCase);
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each byte as unsigned char keeps bytes above 0x7F in 0-255, so the shift and mask
  // index the table correctly; byte 0x3C gives '3' then 'c'.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 0xF];
  }
  return out;
}

void AppendHex(std::string& out, std::uint64_t v, int digits, HexCase hexCase) {
  const char* d = digitsOf(hexCase);
  // Writes exactly the given number of digits, most significant first, dropping higher bits: v =
  // 0x1A3 gives "a3" with 2 digits and "01a3" with 4.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += d[(v >> shift) & 0xF];
}

// Either case is accepted, so 'B' and 'b' both give 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only lowercase digits pass, and the length must equal the given count exactly.
bool IsLowerHex(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vellicor::support::text
