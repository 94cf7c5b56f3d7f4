/*
 * The string forms copy the input and map each byte through the single-character versions, so only
 * A-Z and a-z change.
 */
#include "support/text/ascii.h"

namespace vellicor::support::text {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

// Sizes are compared first; the bytes then fold one by one, so "Ab" and "aB" both become "ab" and
// match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  return true;
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  // s is cut to the prefix's length, so only its start is compared.
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace vellicor::support::text
