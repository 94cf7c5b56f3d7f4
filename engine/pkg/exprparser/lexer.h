// Tokens and the lexer of the workflow expression language. An expression
// ends with the end marker "}}"; the lexer stops there and never reads what
// follows it.
// A lexer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellicor::exprparser {

enum class TokenKind {
  End,  // the end marker "}}"
  Ident,
  String,
  Int,
  Float,
  LeftParen,
  RightParen,
  LeftBracket,
  RightBracket,
  Dot,
  Comma,
  Star,
  Not,
  Less,
  LessEq,
  Greater,
  GreaterEq,
  Eq,
  NotEq,
  And,
  Or,
};

// The name of a kind in error messages: "END", "IDENT", "STRING",
// "INTEGER", "FLOAT", or the punctuation or operator text itself.
std::string_view TokenKindName(TokenKind kind);

// A place in an expression: byte offset from 0, line and column from 1
// (the column counts characters). Tokens carry the offset only; line and
// column are worked out for errors (PositionIn).
struct Position {
  size_t Offset = 0;
  int Line = 0;
  int Column = 0;
};

// The offset with its line and column in the source.
Position PositionIn(std::string_view src, size_t offset);

struct Token {
  TokenKind Kind = TokenKind::End;
  // The source text of the token, quotes included: a view into the source,
  // valid as long as the source is.
  std::string_view Text;
  Position Pos;
};

// A lexing or parsing error with where it was found.
struct ParseError {
  std::string Message;
  Position Pos;
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The next token. After the end marker or an error it returns End
  // tokens only; Err() tells the two apart.
  Token Next();
  const std::optional<ParseError>& Err() const { return err_; }

 private:
  Token make(TokenKind kind, size_t start, Position pos);
  Token fail(Position pos, std::string message);
  Token unexpected(size_t at, std::string_view what, std::string_view expecting);
  void advanceTo(size_t end);
  Token lexNumber(size_t start, Position pos);
  Token lexString(size_t start, Position pos);

  std::string_view src_;
  size_t pos_ = 0;
  bool done_ = false;
  std::optional<ParseError> err_;
};

// The shape of a number literal at `start` of `s`.
struct NumberScan {
  enum class Fault {
    None,
    IntegerPart,   // "-" without a digit
    FractionPart,  // "." without a digit
    ExponentPart,  // "e" without a digit
    Following,     // letter or digit right after a number
    HexInteger,    // "0x" without a hex digit
    FollowingHex,  // letter or digit right after a hex integer
  };
  size_t End = 0;  // one past the number, or the offending character
  bool IsFloat = false;
  bool IsHex = false;
  Fault Err = Fault::None;
};
NumberScan ScanNumber(std::string_view s, size_t start);

// A number literal that ScanNumber accepted, as the expression language
// reads it. Integers keep 32 bits unless `wide` (then 64, and a wider
// integer becomes a float). A float too large for a double fails.
struct NumberValue {
  bool IsFloat = false;
  int64_t Int = 0;
  double Float = 0;
};
std::optional<NumberValue> ReadNumber(std::string_view literal, const NumberScan& scan, bool wide,
                                      std::string* reason = nullptr);

}  // namespace vellicor::exprparser
