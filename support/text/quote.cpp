/*
 * Escapes one code point for a Go-style quoted literal, trying in order: a backslash before the
 * delimiter or backslash, the character itself, a named control escape, then a hex escape sized to
 * the value.
 */
#include "support/text/quote.h"

#include "support/text/hex.h"
#include "support/text/unicode.h"
#include "support/text/utf8.h"

namespace vellicor::support::text {

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r > MaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  // The delimiter check above runs first, so a printable quote still gets its backslash.
  if (IsPrint(r) && (!asciiOnly || r < 0x80)) return AppendRune(out, r);
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x80) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace vellicor::support::text
