/*
 * Decodes, checks and encodes UTF-8 under strict rules. DecodeRune does all the checking and
 * returns size 1 for any bad sequence, so ValidUTF8, RuneCount, ToValidUTF8 and other callers step
 * past a bad byte and retry at the next one.
 */
#include "support/text/utf8.h"

namespace vellicor::support::text {

Rune DecodeRune(std::string_view s, std::size_t i) {
  constexpr Rune bad{RuneError, 1, false};
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // s[i] is read unchecked, so callers must keep i below s.size().
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};
  // The lead byte fixes the length and the range of the second byte, which
  // is where overlong forms, surrogates and values past U+10FFFF show.
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0x80..0xBF and 0xF5..0xFF start
  // nothing; all of them fall to bad.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // With i below s.size() the subtraction cannot wrap; a sequence cut short is bad with size 1.
  if (s.size() - i < len) return bad;
  unsigned char second = byte(i + 1);
  if (second < lo || second > hi) return bad;
  // For E2 82 AC, r starts at 2, becomes 0x82 here and 0x20AC after the third byte.
  r = (r << 6) | (second & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return bad;
    r = (r << 6) | (cc & 0x3F);
  }
  return {r, len, true};
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Mapping first sends U+FFFD into the three-byte branch, so 0xD800 is written as EF BF BD.
  if (r > MaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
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

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  // Every size is at least 1, so the loop always advances.
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      // inBad merges consecutive bad bytes into one replacement, and any valid character resets
      // it, so "\x80z\x80" gives two. An empty replacement simply drops the bytes.
      if (!inBad) out += replacement;
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

}  // namespace vellicor::support::text
