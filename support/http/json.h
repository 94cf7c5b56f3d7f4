// JSON text as the servers' clients expect it: strings escaped the way Go's
// encoder escapes them (<, > and & as \u003c, \u003e, \u0026; U+2028 and
// U+2029 escaped; invalid UTF-8 replaced by U+FFFD).
// Plain functions: any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::support::http {

// Appends s as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);
std::string QuoteJSON(std::string_view s);

}  // namespace vellicor::support::http
