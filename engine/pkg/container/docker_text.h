// Small text helpers of the container option readers.
// Plain functions: any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/text/ascii.h"
#include "support/text/path.h"

namespace vellicor::container::text {

// The option readers' short names for the shared helpers: ASCII
// lower-casing and lexical "/" path cleaning (support/text).
inline constexpr std::string (&lower)(std::string_view) = support::text::ToLowerASCII;
inline constexpr std::string (&cleanPath)(std::string_view) = support::text::CleanPath;

// Every piece between the separators (one piece for a text without one).
std::vector<std::string> split(std::string_view s, char sep);
// (before, after, found) at the first separator.
std::tuple<std::string, std::string, bool> cut(std::string_view s, char sep);
std::string_view trim(std::string_view s, std::string_view set = " \t\n\r\v\f");
// An IPv4 or IPv6 address; `normal` receives its usual text form.
bool parseIP(std::string_view s, std::string* normal = nullptr);
// A MAC address of 6, 8 or 20 octets written with ":" or "-", or dotted
// groups of four hex digits.
bool isMAC(std::string_view s);

}  // namespace vellicor::container::text
