/*
 * Turns expression text into tokens, one per call of Next, and reads number literals into values.
 * Next skips blanks, picks a token kind from the first character, and hands numbers to lexNumber
 * (which uses ScanNumber) and quoted text to lexString. Each token's text is the slice of the
 * source from its start to the lexer's new position. The first error, or the closing "}}", sets
 * done_, after which Next returns only End tokens; an error is also kept in err_ with its line and
 * column. ReadNumber later turns a scanned literal into an integer or a double.
 */
#include "engine/pkg/exprparser/lexer.h"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "support/text/quote.h"
#include "support/text/utf8.h"

namespace vellicor::exprparser {

namespace {

// These lists are only message text, quoted after "expecting" when a character cannot start a
// token or follow a number.
constexpr std::string_view expressionStart =
    "'a'..'z', 'A'..'Z', '_', '0'..'9', ''', '}', '(', ')', '[', ']', '.', '!', '<', '>', '=', '&', '|', '*', "
    "',', ' '";
constexpr std::string_view afterNumber =
    "''', '}', '(', ')', '[', ']', '.', '!', '<', '>', '=', '&', '|', '*', ',', ' '";
constexpr std::string_view digits = "'0'..'9'";
constexpr std::string_view hexDigits = "'0'..'9', 'a'..'f', 'A'..'F'";
constexpr std::string_view doubleQuoteHint =
    ". do you mean string literals? only single quotes are available for string delimiter";

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return isLetter(c) || isDigit(c); }
// A '-' may continue an identifier but not start one, so "a-b" is one Ident token, while a leading
// '-' goes to the number scanner.
bool isIdentChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A character in single quotes, with a backslash escape when it does not
// print.
std::string quoteRune(char32_t r) {
  std::string out = "'";
  support::text::AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace

// Names as they appear in parser messages; a value outside the enum falls through the switch to
// "UNKNOWN".
std::string_view TokenKindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::End: return "END";
    case TokenKind::Ident: return "IDENT";
    case TokenKind::String: return "STRING";
    case TokenKind::Int: return "INTEGER";
    case TokenKind::Float: return "FLOAT";
    case TokenKind::LeftParen: return "(";
    case TokenKind::RightParen: return ")";
    case TokenKind::LeftBracket: return "[";
    case TokenKind::RightBracket: return "]";
    case TokenKind::Dot: return ".";
    case TokenKind::Comma: return ",";
    case TokenKind::Star: return "*";
    case TokenKind::Not: return "!";
    case TokenKind::Less: return "<";
    case TokenKind::LessEq: return "<=";
    case TokenKind::Greater: return ">";
    case TokenKind::GreaterEq: return ">=";
    case TokenKind::Eq: return "==";
    case TokenKind::NotEq: return "!=";
    case TokenKind::And: return "&&";
    case TokenKind::Or: return "||";
  }
  return "UNKNOWN";
}

// Line and column are 1-based, and the column counts characters, not bytes: UTF-8 continuation
// bytes (10xxxxxx) are skipped. For "é+" at offset 2 (after the two bytes of é), the column is 2,
// not 3. An offset past the end stops at the source's end.
Position PositionIn(std::string_view src, size_t offset) {
  Position p{offset, 1, 1};
  for (size_t i = 0; i < offset && i < src.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '\n') {
      ++p.Line;
      p.Column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++p.Column;
    }
  }
  return p;
}

// The position only moves forward and never past the source's end, so a lookahead index beyond the
// text is clamped rather than overrunning.
void Lexer::advanceTo(size_t end) { pos_ = std::max(pos_, std::min(end, src_.size())); }

// The text runs from start to the current position, so callers must advance before calling this.
Token Lexer::make(TokenKind kind, size_t start, Position pos) {
  return Token{kind, src_.substr(start, pos_ - start), pos};
}

// Ends lexing for good, so every later Next returns End. The returned End token has empty text and
// lets the parser stop where the error arose.
Token Lexer::fail(Position pos, std::string message) {
  done_ = true;
  err_ = ParseError{std::move(message), PositionIn(src_, pos.Offset)};
  return Token{TokenKind::End, "", pos};
}

// Reports the character at `at`, or EOF past the end, after moving the position there so the error
// points at the offending character rather than at the token's start. For "a = b" the single '='
// is reported at the space after it.
Token Lexer::unexpected(size_t at, std::string_view what, std::string_view expecting) {
  advanceTo(at);
  Position pos{pos_};
  std::string got;
  bool doubleQuote = false;
  if (at >= src_.size()) {
    got = "EOF";
  } else {
    auto [r, len, valid] = support::text::DecodeRune(src_, at);
    // Bytes that do not decode and NUL get their own messages instead of a quoted character.
    if (!valid) return fail(pos, "scan error while lexing expression: invalid UTF-8 encoding");
    if (r == 0) return fail(pos, "scan error while lexing expression: invalid character NUL");
    got = "character " + quoteRune(r);
    doubleQuote = r == '"';
  }
  std::string msg =
      "got unexpected " + got + " while lexing " + std::string(what) + ", expecting " + std::string(expecting);
  if (doubleQuote) msg += doubleQuoteHint;
  return fail(pos, std::move(msg));
}

Token Lexer::Next() {
  if (done_) return Token{TokenKind::End, "", Position{pos_}};
  size_t i = pos_;
  while (i < src_.size() && isBlank(src_[i])) ++i;
  advanceTo(i);
  size_t start = pos_;
  Position pos{pos_};
  // Reaching the end without the closing "}}" is itself an error.
  if (pos_ >= src_.size()) return fail(pos, "unexpected EOF while lexing expression");

  char c = src_[pos_];
  auto single = [&](TokenKind kind, size_t len) {
    advanceTo(start + len);
    return make(kind, start, pos);
  };
  // One-character lookahead: "!=" becomes NotEq, and a lone "!" becomes Not.
  auto pair = [&](char second, TokenKind both, TokenKind alone) {
    if (start + 1 < src_.size() && src_[start + 1] == second) return single(both, 2);
    return single(alone, 1);
  };
  // For operators with no one-character form, a missing second character is an error located at
  // that second character.
  auto required = [&](char second, TokenKind kind, std::string_view what, std::string_view expecting) {
    if (start + 1 < src_.size() && src_[start + 1] == second) return single(kind, 2);
    return unexpected(start + 1, what, expecting);
  };

  if (isLetter(c) || c == '_') {
    size_t j = start + 1;
    while (j < src_.size() && isIdentChar(src_[j])) ++j;
    return single(TokenKind::Ident, j - start);
  }
  if (c == '-' || isDigit(c)) return lexNumber(start, pos);
  switch (c) {
    case '\'': return lexString(start, pos);
    case '(': return single(TokenKind::LeftParen, 1);
    case ')': return single(TokenKind::RightParen, 1);
    case '[': return single(TokenKind::LeftBracket, 1);
    case ']': return single(TokenKind::RightBracket, 1);
    case '.': return single(TokenKind::Dot, 1);
    case ',': return single(TokenKind::Comma, 1);
    case '*': return single(TokenKind::Star, 1);
    case '!': return pair('=', TokenKind::NotEq, TokenKind::Not);
    case '<': return pair('=', TokenKind::LessEq, TokenKind::Less);
    case '>': return pair('=', TokenKind::GreaterEq, TokenKind::Greater);
    case '=': return required('=', TokenKind::Eq, "== operator", "'='");
    case '&': return required('&', TokenKind::And, "&& operator", "'&'");
    case '|': return required('|', TokenKind::Or, "|| operator", "'|'");
    case '}': {
      // done_ is set even when "}}" lexes, so anything after it is never read.
      Token t = required('}', TokenKind::End, "end marker }}", "'}'");
      done_ = true;
      return t;
    }
    default: return unexpected(start, "expression", expressionStart);
  }
}

Token Lexer::lexNumber(size_t start, Position pos) {
  NumberScan scan = ScanNumber(src_, start);
  std::string sofar(src_.substr(start, scan.End - start));
  switch (scan.Err) {
    case NumberScan::Fault::None: break;
    case NumberScan::Fault::IntegerPart: return unexpected(scan.End, "integer part of number", digits);
    case NumberScan::Fault::FractionPart: return unexpected(scan.End, "fraction part of float number", digits);
    case NumberScan::Fault::ExponentPart: return unexpected(scan.End, "exponent part of float number", digits);
    case NumberScan::Fault::Following: return unexpected(scan.End, "character following number " + sofar, afterNumber);
    case NumberScan::Fault::HexInteger: return unexpected(scan.End, "hex integer", hexDigits);
    case NumberScan::Fault::FollowingHex:
      return unexpected(scan.End, "character following hex integer " + sofar, afterNumber);
  }
  advanceTo(scan.End);
  return make(scan.IsFloat ? TokenKind::Float : TokenKind::Int, start, pos);
}

// The token keeps its quotes and its doubled quotes undecoded: for 'it''s' the text is all seven
// characters. A string that reaches the end, or holds invalid UTF-8 or NUL, is reported as a
// missing closing quote at that point.
Token Lexer::lexString(size_t start, Position pos) {
  size_t i = start + 1;
  for (;;) {
    if (i >= src_.size()) return unexpected(i, "end of string literal", "'''");
    if (src_[i] == '\'') {
      if (i + 1 < src_.size() && src_[i + 1] == '\'') {
        i += 2;
        continue;
      }
      advanceTo(i + 1);
      return make(TokenKind::String, start, pos);
    }
    auto [r, len, valid] = support::text::DecodeRune(src_, i);
    if (!valid || r == 0) return unexpected(i, "end of string literal", "'''");
    i += len;
  }
}

// Only checks the shape of a literal and records where it stopped; End is the error position when
// Err is set. A leading zero stands alone, so "01" stops at '1' with the Following fault. Only a
// lowercase "0x" starts hex; "0X1" fails on 'X' the same way.
NumberScan ScanNumber(std::string_view s, size_t start) {
  NumberScan out;
  size_t n = s.size();
  size_t i = start;
  auto fault = [&](NumberScan::Fault f) {
    out.End = i;
    out.Err = f;
    return out;
  };
  if (i < n && s[i] == '-') ++i;
  if (i >= n || !isDigit(s[i])) return fault(NumberScan::Fault::IntegerPart);
  if (s[i] == '0' && i + 1 < n && s[i + 1] == 'x') {
    i += 2;
    out.IsHex = true;
    if (i >= n || !isHex(s[i])) return fault(NumberScan::Fault::HexInteger);
    // In hex too, a leading zero stands alone: "0x01" fails at '1' with FollowingHex.
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < n && isHex(s[i])) ++i;
    }
    if (i < n && isAlnum(s[i])) return fault(NumberScan::Fault::FollowingHex);
    out.End = i;
    return out;
  }
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !isDigit(s[i])) return fault(NumberScan::Fault::FractionPart);
    while (i < n && isDigit(s[i])) ++i;
    out.IsFloat = true;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    // The exponent takes only a '-' sign, so "1e+5" fails at '+' with ExponentPart.
    if (i < n && s[i] == '-') ++i;
    if (i >= n || !isDigit(s[i])) return fault(NumberScan::Fault::ExponentPart);
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < n && isDigit(s[i])) ++i;
    }
    out.IsFloat = true;
  }
  if (i < n && isAlnum(s[i])) return fault(NumberScan::Fault::Following);
  out.End = i;
  return out;
}

namespace {

// Whether a decimal float literal that did not fit a double is too large
// (true) or too small (false): the decimal exponent of its first
// significant digit decides.
bool overflows(std::string_view lit) {
  if (!lit.empty() && lit.front() == '-') lit.remove_prefix(1);
  size_t e = lit.find_first_of("eE");
  std::string_view mant = lit.substr(0, e);
  long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = lit.substr(e + 1);
    bool neg = !es.empty() && es.front() == '-';
    if (neg) es.remove_prefix(1);
    // Exponents beyond any double decide alone.
    if (es.size() > 6) return !neg;
    std::from_chars(es.data(), es.data() + es.size(), exp);
    if (neg) exp = -exp;
  }
  size_t dot = mant.find('.');
  std::string_view intPart = mant.substr(0, dot);
  long magnitude;
  // magnitude is the decimal exponent of the first significant digit, plus one. "123e308" gives 3
  // + 308 = 311 > 0, so it overflows. "0.001e-400" gives -2 - 400, so it underflows. An all-zero
  // fraction cannot be large.
  if (intPart != "0") {
    magnitude = static_cast<long>(intPart.size());
  } else {
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
    size_t nz = frac.find_first_not_of('0');
    if (nz == std::string_view::npos) return false;
    magnitude = -static_cast<long>(nz);
  }
  return magnitude + exp > 0;
}

}  // namespace

// lit is expected to be text that ScanNumber accepted with this scan; an empty lit would make
// lit.front() undefined. reason, when given, receives the failure's cause.
std::optional<NumberValue> ReadNumber(std::string_view lit, const NumberScan& scan, bool wide, std::string* reason) {
  NumberValue v;
  auto bad = [&](const char* why) -> std::optional<NumberValue> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  if (scan.IsFloat) {
    v.IsFloat = true;
    auto [p, ec] = std::from_chars(first, last, v.Float, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(lit)) return bad("value out of range");
      // Underflow reads as zero with the literal's sign rather than as an error.
      v.Float = lit.front() == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last) {
      return bad("invalid syntax");
    }
    return v;
  }
  bool neg = lit.front() == '-';
  std::string_view mag = lit.substr(neg ? 1 : 0);
  int base = 10;
  if (scan.IsHex) {
    // The "0x" is removed because from_chars takes hex digits without a prefix.
    mag.remove_prefix(2);
    base = 16;
  }
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(mag.data(), mag.data() + mag.size(), u, base);
  bool fits = ec == std::errc() && p == mag.data() + mag.size();
  // The negative side may reach the limit itself. With narrow limits, -2147483648 fits and
  // 2147483648 does not. With wide limits, -9223372036854775808 becomes INT64_MIN through the
  // unsigned wrap of 0 - u.
  uint64_t limit = wide ? (uint64_t{1} << 63) : (uint64_t{1} << 31);
  if (fits && (neg ? u <= limit : u < limit)) {
    v.Int = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return v;
  }
  if (!wide) return bad("value out of range");
  // Too wide even for 64 bits: the nearest double.
  double d = 0;
  // 18446744073709551616 exceeds uint64, so the first read fails; this second read yields about
  // 1.8446744073709552e19 as a Float.
  std::from_chars(mag.data(), mag.data() + mag.size(), d,
                  scan.IsHex ? std::chars_format::hex : std::chars_format::general);
  v.IsFloat = true;
  v.Float = neg ? -d : d;
  return v;
}

}  // namespace vellicor::exprparser
