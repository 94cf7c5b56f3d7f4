// YAML documents as a tree of immutable nodes, read and written with
// libyaml. A Node is a cheap handle: copies share their data, every change
// makes new data, so any number of threads may read one tree at once and a
// caller may replace a node of its own copy without touching other copies.
//
// Plain scalars are resolved with the core schema (null, bool, int, float,
// else str); quoted, literal and folded scalars are always text unless an
// explicit tag says otherwise. Mapping children are stored as key, value,
// key, value ... in document order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors/errors.h"
#include "support/value/value.h"

namespace vellicor::support::yaml {

enum class Kind : uint8_t { None = 0, Document, Sequence, Mapping, Scalar, Alias };

// Style bits of a node as it was written (or should be written).
using Style = unsigned;
inline constexpr Style TaggedStyle = 1;  // an explicit tag was written
inline constexpr Style DoubleQuotedStyle = 2;
inline constexpr Style SingleQuotedStyle = 4;
inline constexpr Style LiteralStyle = 8;
inline constexpr Style FoldedStyle = 16;
inline constexpr Style FlowStyle = 32;  // [a, b] and {a: b}

// Short tags.
inline constexpr std::string_view NullTag = "!!null";
inline constexpr std::string_view BoolTag = "!!bool";
inline constexpr std::string_view IntTag = "!!int";
inline constexpr std::string_view FloatTag = "!!float";
inline constexpr std::string_view StrTag = "!!str";
inline constexpr std::string_view SeqTag = "!!seq";
inline constexpr std::string_view MapTag = "!!map";

// "document", "sequence", "mapping", "scalar", "alias", or "none".
std::string_view KindName(Kind kind);

namespace detail {
struct NodeAccess;
}

class Node {
 public:
  // The zero node: no kind, as for a key that is absent.
  Node() = default;

  // A scalar. An empty tag resolves the text as a plain scalar would be
  // (so "1" is !!int); quoted styles without a tag are !!str.
  static Node Scalar(std::string value, std::string tag = {}, Style style = 0);
  // A text scalar (!!str), whatever the text looks like.
  static Node String(std::string value);
  static Node Null();
  static Node Sequence(std::vector<Node> items, Style style = 0);
  // Children as key, value, key, value ...
  static Node Mapping(std::vector<Node> keysAndValues, Style style = 0);
  static Node Document(Node content);
  // An alias of `target`, written as *name.
  static Node Alias(std::string name, Node target);

  Kind kind() const;
  bool IsZero() const { return kind() == Kind::None; }
  // A null scalar (or the zero node).
  bool IsNull() const;
  // The resolved short tag ("!!str", "!!int", "!!map", ... or a local tag).
  const std::string& Tag() const;
  // Scalar text; the anchor name of an alias.
  const std::string& Value() const;
  Style style() const;
  const std::vector<Node>& Children() const;
  // The anchor this node was defined with, if any.
  const std::string& Anchor() const;
  // 1-based position in the source; 0 for built nodes.
  int Line() const;
  int Column() const;

  // The node an alias refers to (through chains) and the content of a
  // document; the node itself otherwise.
  const Node& Resolve() const;

  // Mapping helpers: number of pairs, the i-th key and value, and the value
  // of the first key whose text is `key` (null when there is none).
  size_t PairCount() const { return Children().size() / 2; }
  const Node& KeyAt(size_t i) const { return Children()[2 * i]; }
  const Node& ValueAt(size_t i) const { return Children()[2 * i + 1]; }
  const Node* Get(std::string_view key) const;

  // Nodes in this tree, aliases counted as their targets' size; and the
  // nesting depth, aliases counted likewise.
  uint64_t ExpandedSize() const;
  uint32_t Depth() const;

  // Replacements; each makes new data and leaves other copies alone.
  void SetValue(std::string value);
  void SetTag(std::string tag);
  void SetStyle(Style style);
  void SetChildren(std::vector<Node> children);
  void SetPosition(int line, int column);

  // One-line flow text of the node, for messages ("{a: 1, b: [x]}").
  std::string String() const;

  // Same data (not a deep comparison).
  bool SameAs(const Node& other) const { return d_ == other.d_; }

 private:
  friend struct detail::NodeAccess;
  struct Data;
  explicit Node(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  Data& mut();
  std::shared_ptr<const Data> d_;
};

// Deep equality of kind, tag, value and children (styles and positions
// are not compared).
bool Equal(const Node& a, const Node& b);

// The kind an error of this package carries, and the one for an input
// without any document (its text is "EOF").
extern const ErrorKind SyntaxError;
extern const ErrorKind EndOfInput;

// Where a bad value stands; errors of parsing and decoding carry it as
// their payload (As<Mark>(err)).
struct Mark {
  std::string file;
  int line = 0;
  int column = 0;
};

// "<file or yaml>: line L, column C: message", with the Mark as payload.
Error ErrorAt(std::string_view file, int line, int column, std::string message);
Error ErrorAt(std::string_view file, const Node& node, std::string message);

struct ParseOptions {
  // Named in error messages.
  std::string file;
  // Deepest nesting of collections accepted.
  uint32_t maxDepth = 512;
  // Nodes a document may reach through aliases: at most this many plus
  // aliasRatio times the nodes written.
  uint64_t aliasBudget = 1'000'000;
  uint64_t aliasRatio = 10;
};

// The first document of the text, as a Document node. An input without
// any document gives an EndOfInput error.
Result<Node> Parse(std::string_view text, const ParseOptions& options = {});
// Every document of the text.
Result<std::vector<Node>> ParseAll(std::string_view text, const ParseOptions& options = {});

// Core-schema resolution of a plain scalar's text: the short tag.
std::string_view ResolvePlain(std::string_view text);

// The node as a dynamic value: null, bool, int, float and str scalars
// become those kinds, sequences arrays, mappings objects (keys as their
// text). Errors name the position of the bad node.
Result<support::Value> ToValue(const Node& node, std::string_view file = {});
// A node holding the value: texts as !!str scalars, numbers, booleans and
// null as such scalars, arrays as sequences, objects as mappings, records
// as mappings of their fields in declaration order under their JSON keys.
Node FromValue(const support::Value& value);

struct EmitOptions {
  int indent = 2;
};
// The node as YAML text (one document, no "---" marker, ending in a line
// feed). A zero node gives an error.
Result<std::string> Emit(const Node& node, const EmitOptions& options = {});

}  // namespace vellicor::support::yaml
