/*
 * Picks out the lines of a multi-line secret that are masked alone: it splits on line feeds, drops
 * a trailing carriage return, and keeps a line with at least three non-space characters, at least
 * one of them not ASCII punctuation.
 */
#include "support/mask/lines.h"

#include <cstddef>

namespace vellicor::support::mask {

namespace {

bool asciiPunct(unsigned char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

bool LineWorthMasking(std::string_view line) {
  std::size_t chars = 0;
  bool plain = true;
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    if (space(c)) continue;
    // Counts UTF-8 lead bytes only, so "é" (0xC3 0xA9) counts as one character.
    if ((c & 0xC0) != 0x80) ++chars;  // continuation bytes belong to the character before
    if (!asciiPunct(c)) plain = false;
  }
  return chars >= 3 && !plain;
}

std::vector<std::string_view> LinesWorthMasking(std::string_view secret) {
  std::vector<std::string_view> out;
  if (secret.find('\n') == std::string_view::npos) return out;
  std::size_t start = 0;
  // With `<=`, the text after the last line feed is still visited; start then passes size and the
  // loop ends.
  while (start <= secret.size()) {
    std::size_t end = secret.find('\n', start);
    if (end == std::string_view::npos) end = secret.size();
    std::string_view line = secret.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (LineWorthMasking(line)) out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace vellicor::support::mask
