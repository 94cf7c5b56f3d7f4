/*
 * Decodes and encodes UTF-8 by hand and lower-cases code points from a fixed table of ranges.
 * ToLower and EqualFold read their input one character at a time through DecodeUTF8. Where the
 * input is not valid UTF-8 they fall back to single bytes, so neither fails on bad input.
 */
#include "engine/pkg/exprparser/unicode.h"

namespace vellicor::exprparser {

// Reads s[i] without a bounds check, so i must be less than s.size(). The lead byte gives the
// length and its payload bits; each continuation byte must be 10xxxxxx and adds six bits. For C3
// A9 the payload 3 becomes (3 << 6) | 0x29 = 0xE9, with length 2.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t* r) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte, or any byte from 0xF8 up, cannot start a character.
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Values past 0x10FFFF and
  // the surrogate range are rejected as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *r = cp;
  return len;
}

// The inverse of DecodeUTF8: the range of r picks one to four bytes, so 0xE9 gives C3 A9.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

char32_t ToLowerRune(char32_t r) {
  auto in = [r](char32_t lo, char32_t hi) { return r >= lo && r <= hi; };
  // In blocks where capital and small letters alternate, evenUp moves an even code point up by one
  // and leaves odd ones alone, and oddUp does the reverse; 0x100 gives 0x101, and 0x101 stays.
  auto evenUp = [r]() { return (r % 2 == 0) ? r + 1 : r; };
  auto oddUp = [r]() { return (r % 2 == 1) ? r + 1 : r; };
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // 0xD7 lies inside the shifted block but has no lower-case form.
  if (in(0xC0, 0xDE)) return r == 0xD7 ? r : r + 32;
  if (in(0x100, 0x12F) || in(0x132, 0x137) || in(0x14A, 0x177)) return evenUp();
  if (r == 0x130) return 'i';
  if (in(0x139, 0x148) || in(0x179, 0x17E)) return oddUp();
  if (r == 0x178) return 0xFF;
  if (in(0x1CD, 0x1DC)) return oddUp();
  if (in(0x1DE, 0x1EF) || in(0x1F8, 0x21F) || in(0x222, 0x233)) return evenUp();
  if (r == 0x386) return 0x3AC;
  if (in(0x388, 0x38A)) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (in(0x38E, 0x38F)) return r + 63;
  if (in(0x391, 0x3A1) || in(0x3A3, 0x3AB)) return r + 32;
  if (in(0x3D8, 0x3EF)) return evenUp();
  if (in(0x400, 0x40F)) return r + 80;
  if (in(0x410, 0x42F)) return r + 32;
  if (in(0x460, 0x481) || in(0x48A, 0x4BF) || in(0x4D0, 0x52F)) return evenUp();
  if (r == 0x4C0) return 0x4CF;
  if (in(0x4C1, 0x4CE)) return oddUp();
  if (in(0x531, 0x556)) return r + 48;
  if (in(0x10A0, 0x10C5)) return r + 0x1C60;
  if (in(0x1E00, 0x1E95) || in(0x1EA0, 0x1EFF)) return evenUp();
  if (r == 0x1E9E) return 0xDF;
  if (in(0x2160, 0x216F)) return r + 16;
  if (in(0x24B6, 0x24CF)) return r + 26;
  if (in(0xFF21, 0xFF3A)) return r + 32;
  if (in(0x10400, 0x10427)) return r + 40;
  return r;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are lowered without decoding.
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t r;
    size_t len = DecodeUTF8(s, i, &r);
    // An invalid byte is copied and skipped on its own, so decoding resumes at the next byte.
    if (len == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    AppendUTF8(out, ToLowerRune(r));
    i += len;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    size_t la = DecodeUTF8(a, i, &ra);
    size_t lb = DecodeUTF8(b, j, &rb);
    // Invalid bytes become values above any code point, which ToLowerRune leaves unchanged, so an
    // invalid byte matches only the same byte.
    if (la == 0) ra = 0xFFFFFF00u + static_cast<unsigned char>(a[i]), la = 1;
    if (lb == 0) rb = 0xFFFFFF00u + static_cast<unsigned char>(b[j]), lb = 1;
    // Comparing per character lets forms of different byte lengths match: 0x130 takes two bytes
    // and lowers to i, which takes one.
    if (ra != rb && ToLowerRune(ra) != ToLowerRune(rb)) return false;
    i += la;
    j += lb;
  }
  // Both strings must be used up: ABC against abcd stops with i = 3 and j = 3, which is short of
  // 4, so the result is false.
  return i == a.size() && j == b.size();
}

}  // namespace vellicor::exprparser
