// Strict UTF-8: decoding, validation and encoding of code points. Strict
// means what Go's unicode/utf8 accepts: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing past U+10FFFF, no truncated sequences.
// Pure functions: callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellicor::support::text {

inline constexpr char32_t RuneError = 0xFFFD;
inline constexpr char32_t MaxRune = 0x10FFFF;

// One decoded character. For a byte that begins no valid sequence:
// value RuneError, size 1, valid false.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};

// Decodes the character at s[i] (i < s.size()).
Rune DecodeRune(std::string_view s, std::size_t i = 0);
// True when the whole text is valid UTF-8.
bool ValidUTF8(std::string_view s);
// Appends the UTF-8 form of r; a surrogate or a value past U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
// The number of characters, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);
// The text with every run of invalid bytes replaced by `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

}  // namespace vellicor::support::text
