// JSON strings as Go's encoder writes them: ", \ and the control
// characters escaped (\n, \r, \t by name, the rest as \u00XX), <, > and &
// as \u003c, \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029,
// and every byte that is not valid UTF-8 as \ufffd. Everything else is
// written as it is. Pure functions: callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::support::text {

// How U+0008 and U+000C are written. Short ("\b", "\f") is what Go's
// encoder writes today and what the servers' clients and the cache index
// have always seen. Unicode ("\u0008", "\u000c") is the older form, kept
// where stored bytes were written that way (the registration file) and by
// the expression language's toJSON.
enum class JSONControl { Short, Unicode };

// Appends s as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s, JSONControl control = JSONControl::Short);
// s as a quoted JSON string.
std::string QuoteJSON(std::string_view s, JSONControl control = JSONControl::Short);

}  // namespace vellicor::support::text
