// Percent-encoding of bytes, as URLs and file names carry them.
// Pure functions: callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::support::text {

// s with every byte other than the ASCII letters and digits and the bytes
// of `keep` written as "%XX" in upper-case hex: "a b/c" with keep "/"
// gives "a%20b/c".
std::string PercentEscape(std::string_view s, std::string_view keep);

}  // namespace vellicor::support::text
