// Hexadecimal digits: encoding bytes and numbers, reading one digit.
// Pure functions: callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellicor::support::text {

enum class HexCase { Lower, Upper };

// Two digits a byte: "\x01\xab" gives "01ab".
std::string HexEncode(std::string_view bytes, HexCase hexCase = HexCase::Lower);
// Appends the low `digits` hex digits of v, most significant first.
void AppendHex(std::string& out, std::uint64_t v, int digits, HexCase hexCase = HexCase::Lower);
// The value of one hex digit (either case), or -1.
int HexValue(char c);
// Whether `s` is exactly `digits` lower-case hex digits, as HexEncode
// writes them ("4f36a030" for 4 bytes).
bool IsLowerHex(std::string_view s, std::size_t digits);

}  // namespace vellicor::support::text
