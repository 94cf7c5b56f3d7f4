// The tree of an expression and the parser that builds it.
// Parsing may run on any thread; a tree, once built, may be read by several
// threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/exprparser/lexer.h"

namespace vellicor::exprparser {

enum class NodeKind {
  Variable,  // Name: the context name, lower-cased
  Null,
  Bool,        // Bool
  Int,         // Int (fits 32 bits)
  Float,       // Float
  String,      // Text: without quotes, doubled quotes made single
  Property,    // Left: receiver; Name: lower-cased property
  ArrayDeref,  // Left: receiver of ".*"
  Index,       // Left: operand; Right: index
  Not,         // Left: operand
  Compare,     // Compare; Left, Right
  Logical,     // Logical; Left, Right
  FuncCall,    // Name: as written; Args
};

enum class CompareOp { Less, LessEq, Greater, GreaterEq, Eq, NotEq };
enum class LogicalOp { And, Or };

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct Node {
  NodeKind Kind;
  Token Tok;  // the token the node starts at
  std::string Name;
  std::string Text;
  bool Bool = false;
  int64_t Int = 0;
  double Float = 0;
  CompareOp Compare = CompareOp::Eq;
  LogicalOp Logical = LogicalOp::And;
  NodePtr Left;
  NodePtr Right;
  std::vector<NodePtr> Args;
};

// The deepest nesting of sub-expressions the parser accepts; deeper
// input is a parse error rather than a risk to the stack.
inline constexpr int MaxNesting = 256;

// Parses one expression that ends with the end marker "}}"; what follows
// the marker is not read.
std::expected<NodePtr, ParseError> Parse(std::string_view src);

// Calls visit(node, true) when entering a node, walks its children
// (receiver; left then right; operand; index then operand; arguments in
// order), then calls visit(node, false).
void Walk(const Node& node, const std::function<void(const Node&, bool entering)>& visit);

}  // namespace vellicor::exprparser
