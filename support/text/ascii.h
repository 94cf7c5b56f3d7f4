// ASCII letter case: folding and comparison that touch only A-Z and a-z
// (other bytes, UTF-8 included, stay as they are). For every letter of
// Unicode see unicode.h. Pure functions: callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::support::text {

inline constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Equal apart from the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// s begins with prefix, apart from the case of ASCII letters.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

}  // namespace vellicor::support::text
