// The few Unicode operations the expression language needs: UTF-8
// decoding and encoding, and simple lower-case mapping of letters for
// case-insensitive comparisons.
// Plain functions: any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::exprparser {

// Decodes the character at s[i] into *r; returns its length in bytes, or
// 0 for a byte sequence that is not valid UTF-8.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t* r);
void AppendUTF8(std::string& out, char32_t r);

// The lower-case form of a letter (simple one-to-one mapping); other
// characters are returned unchanged.
char32_t ToLowerRune(char32_t r);
// Every letter lower-cased; bytes that are not valid UTF-8 are kept.
std::string ToLower(std::string_view s);
// Equal after lower-casing every letter.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vellicor::exprparser
