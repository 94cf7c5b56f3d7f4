/*
 * Turns one expression into a tree by recursive descent, with one token of lookahead in cur_ taken
 * from the lexer. Precedence rises from || through && and the comparisons to ! and then to the
 * postfix chain of property, index and .* access over a primary. Each binary level parses its
 * right side by calling itself, so chains group to the right. The first error is kept in err_ and
 * each failing step returns null up the stack. depth_ counts nesting, so input deeper than
 * MaxNesting fails instead of exhausting the stack.
 */
#include "engine/pkg/exprparser/parser.h"

#include <optional>

#include "support/gofmt/gofmt.h"
#include "support/text/ascii.h"

namespace vellicor::exprparser {

namespace gofmt = support::gofmt;

namespace {

class Parser {
 public:
  // Primes cur_ with the first token, so every parse step can look at the current token before
  // consuming it.
  explicit Parser(std::string_view src) : src_(src), lexer_(src) { cur_ = lexer_.Next(); }

  std::expected<NodePtr, ParseError> Run() {
    NodePtr root = parseExpr();
    // A lexer error explains why the parser met End early, so it wins over err_; a null root means
    // fail already stored err_.
    if (lexer_.Err()) return std::unexpected(*lexer_.Err());
    if (!root) return std::unexpected(*err_);
    if (cur_.Kind != TokenKind::End) {
      Token first = cur_;
      std::vector<std::string_view> names;
      // Drains the lexer to count what is left, End included: for "a b}}" the parse stops at b,
      // names holds IDENT and END, and the message says 2 remaining token(s) at the position of b.
      for (;;) {
        names.push_back(TokenKindName(cur_.Kind));
        if (cur_.Kind == TokenKind::End) break;
        cur_ = lexer_.Next();
      }
      // Draining can itself hit a lexer error, which then replaces the trailing-token message.
      if (lexer_.Err()) return std::unexpected(*lexer_.Err());
      std::string list;
      for (auto n : names) {
        if (!list.empty()) list += ", ";
        list += quoted(n);
      }
      return std::unexpected(ParseError{
          gofmt::Sprintf("parser did not reach end of input after parsing the expression. %d remaining token(s) "
                         "in the input: %s",
                         names.size(), list),
          PositionIn(src_, first.Pos.Offset)});
    }
    return root;
  }

 private:
  static std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

  void advance() { cur_ = lexer_.Next(); }

  NodePtr node(NodeKind kind, const Token& tok) {
    auto n = std::make_unique<Node>();
    n->Kind = kind;
    n->Tok = tok;
    return n;
  }

  NodePtr fail(std::string message) {
    // Only the first message is kept, at the current token's position; failures on the way back up
    // the stack leave it as it is.
    if (!err_) err_ = ParseError{std::move(message), PositionIn(src_, cur_.Pos.Offset)};
    return nullptr;
  }

  NodePtr unexpected(std::string_view what, std::initializer_list<TokenKind> expecting) {
    // End is reported as end of input rather than as token "END".
    std::string got = cur_.Kind == TokenKind::End ? "end of input" : "token " + quoted(TokenKindName(cur_.Kind));
    std::string list;
    for (TokenKind k : expecting) {
      if (!list.empty()) list += ", ";
      list += quoted(TokenKindName(k));
    }
    return fail("unexpected " + got + " while parsing " + std::string(what) + ". expecting " + list);
  }

  // Counts one level of nesting while it lives.
  struct Nest {
    explicit Nest(Parser& p) : p(p) { ++p.depth_; }
    ~Nest() { --p.depth_; }
    // With MaxNesting 256, the 256th level is accepted and the 257th fails; the destructor gives
    // the level back on every return, error returns included.
    bool tooDeep() const { return p.depth_ > MaxNesting; }
    Parser& p;
  };
  NodePtr tooDeep() { return fail(gofmt::Sprintf("expression is nested too deeply: more than %d levels", MaxNesting)); }

  // Called with cur_ on the operator, which is consumed here. The right side is parsed inside this
  // Nest, so a || b || c costs one level per operator. The node's Tok is then set to the left
  // operand's token, because a node records where it starts.
  NodePtr binary(NodeKind kind, NodePtr left, const Token& op, NodePtr (Parser::*rhs)()) {
    Nest nest(*this);
    if (nest.tooDeep()) return tooDeep();
    advance();
    NodePtr right = (this->*rhs)();
    // left is dropped here; err_ already holds the reason.
    if (!right) return nullptr;
    NodePtr n = node(kind, op);
    n->Tok = left->Tok;
    n->Left = std::move(left);
    n->Right = std::move(right);
    return n;
  }

  NodePtr parseExpr() {
    NodePtr left = parseConj();
    if (!left || cur_.Kind != TokenKind::Or) return left;
    // Recursing into parseExpr for the right side turns a || b || c into a || (b || c).
    NodePtr n = binary(NodeKind::Logical, std::move(left), cur_, &Parser::parseExpr);
    if (n) n->Logical = LogicalOp::Or;
    return n;
  }

  NodePtr parseConj() {
    NodePtr left = parseCompare();
    if (!left || cur_.Kind != TokenKind::And) return left;
    NodePtr n = binary(NodeKind::Logical, std::move(left), cur_, &Parser::parseConj);
    if (n) n->Logical = LogicalOp::And;
    return n;
  }

  NodePtr parseCompare() {
    NodePtr left = parseUnary();
    if (!left) return nullptr;
    std::optional<CompareOp> op;
    switch (cur_.Kind) {
      case TokenKind::Less: op = CompareOp::Less; break;
      case TokenKind::LessEq: op = CompareOp::LessEq; break;
      case TokenKind::Greater: op = CompareOp::Greater; break;
      case TokenKind::GreaterEq: op = CompareOp::GreaterEq; break;
      case TokenKind::Eq: op = CompareOp::Eq; break;
      case TokenKind::NotEq: op = CompareOp::NotEq; break;
      default: return left;
    }
    // Comparisons chain the same way: a < b < c becomes a < (b < c).
    NodePtr n = binary(NodeKind::Compare, std::move(left), cur_, &Parser::parseCompare);
    if (n) n->Compare = *op;
    return n;
  }

  NodePtr parseUnary() {
    // Each ! is one nesting level and applies to what follows it, so !!a is Not(Not(a)).
    if (cur_.Kind != TokenKind::Not) return parsePostfix();
    Nest nest(*this);
    if (nest.tooDeep()) return tooDeep();
    NodePtr n = node(NodeKind::Not, cur_);
    advance();
    n->Left = parseUnary();
    if (!n->Left) return nullptr;
    return n;
  }

  NodePtr parsePostfix() {
    // Each postfix operation wraps the tree so far one level deeper; the
    // levels are given back when the chain ends.
    int start = depth_;
    // The chain raises depth_ directly, without Nest, and can return early on an error, so the old
    // value is restored here whatever the outcome.
    NodePtr n = parsePostfixChain();
    depth_ = start;
    return n;
  }

  NodePtr parsePostfixChain() {
    NodePtr n = parsePrimary();
    while (n) {
      if (cur_.Kind != TokenKind::LeftBracket && cur_.Kind != TokenKind::Dot) return n;
      // Checked before each access is parsed, so more than MaxNesting accesses in one chain fail;
      // an index expression is parsed at the raised depth.
      if (++depth_ > MaxNesting) return tooDeep();
      // Every wrapping node keeps the token of the chain's first primary, so a.b[0] starts at a.
      Token tok = n->Tok;
      if (cur_.Kind == TokenKind::LeftBracket) {
        advance();
        NodePtr index = parseExpr();
        if (!index) return nullptr;
        if (cur_.Kind != TokenKind::RightBracket)
          return unexpected("closing bracket ']' for index access", {TokenKind::RightBracket});
        advance();
        NodePtr access = node(NodeKind::Index, tok);
        access->Left = std::move(n);
        access->Right = std::move(index);
        n = std::move(access);
        continue;
      }
      advance();
      if (cur_.Kind == TokenKind::Ident) {
        NodePtr prop = node(NodeKind::Property, tok);
        // Property names are lower-cased like variable names, so a.B and a.b name the same
        // property.
        prop->Name = support::text::ToLowerASCII(cur_.Text);
        prop->Left = std::move(n);
        n = std::move(prop);
      } else if (cur_.Kind == TokenKind::Star) {
        NodePtr deref = node(NodeKind::ArrayDeref, tok);
        deref->Left = std::move(n);
        n = std::move(deref);
      } else {
        return unexpected("object property dereference like 'a.b' or array element dereference like 'a.*'",
                          {TokenKind::Ident, TokenKind::Star});
      }
      // Consumes the property name or the star.
      advance();
    }
    return n;
  }

  NodePtr parsePrimary() {
    // tok keeps the primary's token, because advance moves cur_ before the node is built.
    Token tok = cur_;
    switch (tok.Kind) {
      case TokenKind::Ident: {
        advance();
        // The call check comes first, so null( and true( parse as calls, not literals.
        if (cur_.Kind == TokenKind::LeftParen) return parseCall(tok);
        // Keywords match only as written: True becomes a variable named true after lower-casing.
        if (tok.Text == "null") return node(NodeKind::Null, tok);
        if (tok.Text == "true" || tok.Text == "false") {
          NodePtr n = node(NodeKind::Bool, tok);
          n->Bool = tok.Text == "true";
          return n;
        }
        NodePtr n = node(NodeKind::Variable, tok);
        n->Name = support::text::ToLowerASCII(tok.Text);
        return n;
      }
      case TokenKind::String: {
        advance();
        NodePtr n = node(NodeKind::String, tok);
        // Text includes both quotes, so dropping the first and last byte leaves the body; for
        // 'it''s' the loop keeps the first quote of the pair, skips the second, and gives it's.
        std::string_view body = std::string_view(tok.Text).substr(1, tok.Text.size() - 2);
        n->Text.reserve(body.size());
        for (size_t i = 0; i < body.size(); ++i) {
          n->Text += body[i];
          if (body[i] == '\'') ++i;  // a doubled quote stands for one
        }
        return n;
      }
      case TokenKind::Int:
      case TokenKind::Float: {
        bool isFloat = tok.Kind == TokenKind::Float;
        std::string reason;
        // The literal is scanned again from its own start, with wide false so integers keep 32
        // bits; reason receives why ReadNumber refused it.
        auto v = ReadNumber(tok.Text, ScanNumber(tok.Text, 0), false, &reason);
        if (!v) {
          return fail(gofmt::Sprintf(
              isFloat ? "parsing invalid float literal %q: %s" : "parsing invalid integer literal %q: %s", tok.Text,
              reason));
        }
        advance();
        // The node kind follows the token kind; both Int and Float are copied, and the kind tells
        // which one holds the value.
        NodePtr n = node(isFloat ? NodeKind::Float : NodeKind::Int, tok);
        n->Int = v->Int;
        n->Float = v->Float;
        return n;
      }
      // Parentheses make no node of their own; they cost one nesting level while the inner
      // expression is parsed.
      case TokenKind::LeftParen: {
        Nest nest(*this);
        if (nest.tooDeep()) return tooDeep();
        advance();
        NodePtr inner = parseExpr();
        if (!inner) return nullptr;
        if (cur_.Kind != TokenKind::RightParen)
          return unexpected("closing ')' of nexted expression (...)", {TokenKind::RightParen});
        advance();
        return inner;
      }
      default:
        return unexpected(
            "variable access, function call, null, bool, int, float or string",
            {TokenKind::Ident, TokenKind::LeftParen, TokenKind::Int, TokenKind::Float, TokenKind::String});
    }
  }

  // Called with cur_ on "(" and the name token already consumed; the name keeps its case, unlike
  // variables.
  NodePtr parseCall(const Token& name) {
    Nest nest(*this);
    if (nest.tooDeep()) return tooDeep();
    NodePtr call = node(NodeKind::FuncCall, name);
    call->Name = std::string(name.Text);
    advance();  // "("
    if (cur_.Kind == TokenKind::RightParen) {
      advance();
      return call;
    }
    // Arguments are full expressions separated by commas; a comma must be followed by another
    // expression, so f(a,) fails on the ")".
    for (;;) {
      NodePtr arg = parseExpr();
      if (!arg) return nullptr;
      call->Args.push_back(std::move(arg));
      if (cur_.Kind == TokenKind::Comma) {
        advance();
        continue;
      }
      if (cur_.Kind == TokenKind::RightParen) {
        advance();
        return call;
      }
      return unexpected("arguments of function call", {TokenKind::Comma, TokenKind::RightParen});
    }
  }

  // Kept only to turn token offsets into line and column for errors.
  std::string_view src_;
  Lexer lexer_;
  // The single token of lookahead that every parse step inspects.
  Token cur_;
  std::optional<ParseError> err_;
  int depth_ = 0;
};

}  // namespace

// Each call uses a fresh Parser, so no state is shared between parses.
std::expected<NodePtr, ParseError> Parse(std::string_view src) { return Parser(src).Run(); }

void Walk(const Node& node, const std::function<void(const Node&, bool)>& visit) {
  visit(node, true);
  // Enter and leave calls bracket each subtree, so a visitor can keep a stack; an Index node
  // visits its index before its operand, and every other node visits Left, then Right, then Args
  // in order.
  if (node.Kind == NodeKind::Index) {
    if (node.Right) Walk(*node.Right, visit);
    if (node.Left) Walk(*node.Left, visit);
  } else {
    if (node.Left) Walk(*node.Left, visit);
    if (node.Right) Walk(*node.Right, visit);
  }
  for (const auto& a : node.Args) Walk(*a, visit);
  visit(node, false);
}

}  // namespace vellicor::exprparser
