// Backslash escapes of Go's quoted literals ("%q", quoted runes): one
// character as it stands between the quotes. Pure functions: callable
// from any thread.
#pragma once

#include <string>

namespace vellicor::support::text {

// Appends r as it is written inside a literal delimited by `quote`: the
// quote and the backslash escaped, printable characters as they are (with
// asciiOnly, only printable ASCII), \a \b \f \n \r \t \v by name, other
// ASCII as \xXX, the rest as \uXXXX or \UXXXXXXXX. A value that is no
// character (a surrogate, past U+10FFFF) is written as \ufffd.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly = false);

}  // namespace vellicor::support::text
