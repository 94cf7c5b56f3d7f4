// Unicode letter case and printability over the whole code space, from
// tables generated out of the Unicode character data (gen_unicode_tables.py).
// Lower-casing is the simple one-to-one mapping, as Go's unicode.ToLower.
// Pure functions over constant tables: callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::support::text {

// The lower-case form of a character; others are returned unchanged.
char32_t ToLowerRune(char32_t r);
// Every letter lower-cased; bytes that are not valid UTF-8 are kept.
std::string ToLower(std::string_view s);
// Equal after lower-casing every letter (invalid bytes compare as bytes).
bool EqualFold(std::string_view a, std::string_view b);
// Printable as Go's unicode.IsPrint has it: a letter, mark, number,
// punctuation or symbol, or the ASCII space. Other spaces (U+00A0,
// U+2000..U+200A, U+3000) do not print.
bool IsPrint(char32_t r);

}  // namespace vellicor::support::text
