/*
 * Implements the text helpers of the container option readers: splitting and cutting at a
 * separator, trimming a character set, and checking IP and MAC address text. Each function works
 * only on its arguments and shares no state.
 */
#include "engine/pkg/container/docker_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace vellicor::container::text {

// An empty text, or one ending in the separator, still yields a final empty piece: split("a,",
// ',') gives {"a", ""}.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::tuple<std::string, std::string, bool> cut(std::string_view s, char sep) {
  size_t pos = s.find(sep);
  if (pos == std::string_view::npos) return {std::string(s), "", false};
  return {std::string(s.substr(0, pos)), std::string(s.substr(pos + 1)), true};
}

std::string_view trim(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool parseIP(std::string_view text, std::string* normal) {
  // Copied because inet_pton needs a NUL-terminated string, which a string_view need not be.
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    if (normal) *normal = inet_ntop(AF_INET, buf, out, sizeof out);
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    if (normal) {
      static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is normalised to plain IPv4 text built from
      // its last four bytes.
      if (std::equal(mapped, mapped + 12, buf)) *normal = inet_ntop(AF_INET, buf + 12, out, sizeof out);
      else *normal = inet_ntop(AF_INET6, buf, out, sizeof out);
    }
    return true;
  }
  return false;
}

bool isMAC(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // Fewer than 14 characters cannot hold six octets in any accepted form, and this guard keeps the
  // s[2] and s[4] reads in range.
  if (s.size() < 14) return false;
  if ((s[2] == ':' || s[2] == '-') && (s.size() + 1) % 3 == 0) {
    // n octets of two digits with n-1 separators take 3n-1 characters, so 17 characters give n =
    // 6.
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return false;
    for (size_t i = 0; i < n; i++) {
      size_t p = i * 3;
      if (!hex(s[p]) || !hex(s[p + 1])) return false;
      // Every separator must match the one at index 2, so mixing ':' and '-' is rejected.
      if (i + 1 < n && s[p + 2] != s[2]) return false;
    }
    return true;
  }
  if (s[4] == '.' && (s.size() + 1) % 5 == 0) {
    // Each dotted group of four digits holds two octets, and g groups take 5g-1 characters: 14
    // characters give g = 3, so n = 6.
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return false;
    for (size_t i = 0; i < s.size(); i += 5) {
      for (size_t k = 0; k < 4; k++)
        if (!hex(s[i + k])) return false;
      if (i + 4 < s.size() && s[i + 4] != '.') return false;
    }
    return true;
  }
  return false;
}

}  // namespace vellicor::container::text
