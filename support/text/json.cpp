#include "support/text/json.h"

#include "support/text/hex.h"
#include "support/text/utf8.h"

namespace vellicor::support::text {

namespace {

void unicodeEscape(std::string& out, char32_t c) {
  out += "\\u";
  AppendHex(out, c, 4);
}

void appendASCII(std::string& out, unsigned char c, JSONControl control) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b':
      if (control == JSONControl::Short) return void(out += "\\b");
      break;
    case '\f':
      if (control == JSONControl::Short) return void(out += "\\f");
      break;
    case '<':
    case '>':
    case '&': return unicodeEscape(out, c);
    default:
      // DEL (0x7F) is not below 0x20, so it is written raw; only unnamed bytes 0x00..0x1F reach
      // the escape below.
      if (c >= 0x20) return void(out += static_cast<char>(c));
  }
  unicodeEscape(out, c);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JSONControl control) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendASCII(out, c, control);
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      unicodeEscape(out, r.value);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

std::string QuoteJSON(std::string_view s, JSONControl control) {
  std::string out;
  AppendJSONString(out, s, control);
  return out;
}

}  // namespace vellicor::support::text
