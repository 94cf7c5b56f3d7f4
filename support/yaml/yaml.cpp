/*
 * Holds the node tree and the scalar rules that parsing, emitting and decoding share. A Node is a
 * shared pointer to Data. The factories and NodeAccess::Make fill a fresh Data and call measure,
 * and every setter writes into a new Data, so copies never see each other's changes. measure
 * caches the depth and expanded size that the parse limits and the alias budget read. Core-schema
 * resolution picks null, bool, int, float or string for plain text. ToValue and FromValue convert
 * between nodes and dynamic values, and String prints a one-line flow form.
 */
#include "support/yaml/yaml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "support/gofmt/gofmt.h"
#include "support/yaml/internal.h"

namespace vellicor::support::yaml {

// These are the error kinds attached to positioned errors and to a stream without a document.
const ErrorKind SyntaxError("yaml");
const ErrorKind EndOfInput("EOF");

namespace {

const std::string& emptyText() {
  static const std::string s;
  return s;
}
const std::vector<Node>& emptyChildren() {
  static const std::vector<Node> v;
  return v;
}

// Sums clamp at the largest uint64 instead of wrapping, so nested aliases cannot wrap the expanded
// size back to a small number that passes the alias budget.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// Depth and expanded size are cached. Every path shown that sets children calls measure
// afterwards, which keeps both numbers true.
struct Node::Data {
  Kind kind = Kind::None;
  Style style = 0;
  int line = 0;
  int column = 0;
  uint32_t depth = 1;
  uint64_t expanded = 1;
  std::string tag;
  std::string value;
  std::string anchor;
  std::vector<Node> children;

  void measure() {
    // An alias counts its target's whole expansion plus itself but takes its target's depth, since
    // it stands in the target's place. For example, an alias of a sequence of three scalars has
    // expanded size 5 and depth 2.
    if (kind == Kind::Alias) {
      const Node* t = children.empty() ? nullptr : &children[0];
      expanded = t ? saturatingAdd(t->ExpandedSize(), 1) : 1;
      depth = t ? t->Depth() : 1;
      return;
    }
    expanded = 1;
    uint32_t deepest = 0;
    for (const Node& c : children) {
      expanded = saturatingAdd(expanded, c.ExpandedSize());
      deepest = std::max(deepest, c.Depth());
    }
    // A document adds no level of its own, so a document holding one scalar has depth 1.
    depth = deepest + (kind == Kind::Document ? 0 : 1);
  }
};

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Document: return "document";
    case Kind::Sequence: return "sequence";
    case Kind::Mapping: return "mapping";
    case Kind::Scalar: return "scalar";
    case Kind::Alias: return "alias";
    case Kind::None: break;
  }
  return "none";
}

Node Node::Scalar(std::string value, std::string tag, Style style) {
  auto d = std::make_shared<Data>();
  d->kind = Kind::Scalar;
  d->style = style;
  if (tag.empty()) {
    // Without a tag, any quoted or block style makes the scalar a string, while plain text is
    // resolved. So Scalar("true") is !!bool, and Scalar("true", "", SingleQuotedStyle) is !!str.
    bool quoted = style & (DoubleQuotedStyle | SingleQuotedStyle | LiteralStyle | FoldedStyle);
    tag = quoted ? std::string(StrTag) : std::string(ResolvePlain(value));
  }
  d->tag = std::move(tag);
  d->value = std::move(value);
  return Node(std::move(d));
}

Node Node::String(std::string value) { return Scalar(std::move(value), std::string(StrTag)); }

Node Node::Null() { return Scalar("null", std::string(NullTag)); }

Node Node::Sequence(std::vector<Node> items, Style style) {
  auto d = std::make_shared<Data>();
  d->kind = Kind::Sequence;
  d->style = style;
  d->tag = SeqTag;
  d->children = std::move(items);
  d->measure();
  return Node(std::move(d));
}

Node Node::Mapping(std::vector<Node> keysAndValues, Style style) {
  // An odd count gets a null appended as the last key's value, so the children of a mapping built
  // here come in key/value pairs.
  if (keysAndValues.size() % 2) keysAndValues.emplace_back(Null());
  auto d = std::make_shared<Data>();
  d->kind = Kind::Mapping;
  d->style = style;
  d->tag = MapTag;
  d->children = std::move(keysAndValues);
  d->measure();
  return Node(std::move(d));
}

Node Node::Document(Node content) {
  auto d = std::make_shared<Data>();
  d->kind = Kind::Document;
  d->children.push_back(std::move(content));
  d->measure();
  return Node(std::move(d));
}

Node Node::Alias(std::string name, Node target) {
  auto d = std::make_shared<Data>();
  d->kind = Kind::Alias;
  d->value = std::move(name);
  d->children.push_back(std::move(target));
  d->measure();
  return Node(std::move(d));
}

Kind Node::kind() const { return d_ ? d_->kind : Kind::None; }

// A node without data counts as null, and so does an alias or document that resolves to a null
// scalar.
bool Node::IsNull() const {
  const Node& r = Resolve();
  return r.kind() == Kind::None || (r.kind() == Kind::Scalar && r.Tag() == NullTag);
}

const std::string& Node::Tag() const { return d_ ? d_->tag : emptyText(); }
const std::string& Node::Value() const { return d_ ? d_->value : emptyText(); }
Style Node::style() const { return d_ ? d_->style : 0; }
const std::vector<Node>& Node::Children() const { return d_ ? d_->children : emptyChildren(); }
const std::string& Node::Anchor() const { return d_ ? d_->anchor : emptyText(); }
int Node::Line() const { return d_ ? d_->line : 0; }
int Node::Column() const { return d_ ? d_->column : 0; }
uint64_t Node::ExpandedSize() const { return d_ ? d_->expanded : 0; }
uint32_t Node::Depth() const { return d_ ? d_->depth : 0; }

const Node& Node::Resolve() const {
  const Node* n = this;
  // Aliases never form cycles: an alias can only name a node that was
  // complete when the alias was read.
  while ((n->kind() == Kind::Alias || n->kind() == Kind::Document) && !n->Children().empty()) n = &n->Children()[0];
  return *n;
}

const Node* Node::Get(std::string_view key) const {
  const Node& m = Resolve();
  if (m.kind() != Kind::Mapping) return nullptr;
  for (size_t i = 0; i < m.PairCount(); ++i) {
    const Node& k = m.KeyAt(i).Resolve();
    // Keys match by text after resolving aliases. Non-scalar keys are skipped, and the first match
    // wins.
    if (k.kind() == Kind::Scalar && k.Value() == key) return &m.ValueAt(i);
  }
  return nullptr;
}

Node::Data& Node::mut() {
  // Data is duplicated even when this node is its only owner, so nodes sharing the old Data are
  // untouched. A node without data gets a fresh default one.
  auto d = d_ ? std::make_shared<Data>(*d_) : std::make_shared<Data>();
  d_ = d;
  return *d;
}

void Node::SetValue(std::string value) { mut().value = std::move(value); }
void Node::SetTag(std::string tag) { mut().tag = std::move(tag); }
void Node::SetStyle(Style style) { mut().style = style; }
void Node::SetPosition(int line, int column) {
  Data& d = mut();
  d.line = line;
  d.column = column;
}

// This builds new Data rather than copying the old children, then measures, so depth and expanded
// size follow the new children.
void Node::SetChildren(std::vector<Node> children) {
  auto d = std::make_shared<Data>();
  if (d_) {
    d->kind = d_->kind;
    d->style = d_->style;
    d->line = d_->line;
    d->column = d_->column;
    d->tag = d_->tag;
    d->value = d_->value;
    d->anchor = d_->anchor;
  }
  d->children = std::move(children);
  d->measure();
  d_ = std::move(d);
}

bool Equal(const Node& a, const Node& b) {
  if (a.SameAs(b)) return true;
  // Style, anchor and position are not compared, and aliases are not resolved first, so an alias
  // differs from its own target by kind.
  if (a.kind() != b.kind() || a.Tag() != b.Tag() || a.Value() != b.Value()) return false;
  const auto& ca = a.Children();
  const auto& cb = b.Children();
  if (ca.size() != cb.size()) return false;
  for (size_t i = 0; i < ca.size(); ++i)
    if (!Equal(ca[i], cb[i])) return false;
  return true;
}

namespace detail {

Node NodeAccess::Make(Kind kind, std::string tag, std::string value, Style style, std::string anchor, int line,
                      int column, std::vector<Node> children) {
  Node n;
  Node::Data& d = n.mut();
  d.kind = kind;
  d.tag = std::move(tag);
  d.value = std::move(value);
  d.style = style;
  d.anchor = std::move(anchor);
  d.line = line;
  d.column = column;
  d.children = std::move(children);
  d.measure();
  return n;
}

}  // namespace detail

// ---- errors

Error ErrorAt(std::string_view file, int line, int column, std::string message) {
  std::string text(file.empty() ? std::string_view("yaml") : file);
  if (line > 0) {
    text += ": line " + std::to_string(line);
    if (column > 0) text += ", column " + std::to_string(column);
  }
  text += ": ";
  text += message;
  return Error::WithPayload(std::move(text), Mark{std::string(file), line, column}, {}, &SyntaxError);
}

Error ErrorAt(std::string_view file, const Node& node, std::string message) {
  return ErrorAt(file, node.Line(), node.Column(), std::move(message));
}

// ---- scalar resolution

namespace {

bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    // Bases 10 and 8 use the digit range and base 16 takes any hex digit, so "0o18" and "1_000"
    // are not integers.
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : (c >= '0' && c < '0' + base);
    if (!ok) return false;
  }
  return true;
}

bool isDecimalFloat(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t intStart = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  bool intDigits = i > intStart;
  bool fracDigits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t f = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    fracDigits = i > f;
  }
  // A lone sign or dot, such as "-" or ".", has no digits and is rejected, while "1." and ".5" are
  // accepted.
  if (!intDigits && !fracDigits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t e = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == e) return false;
  }
  return i == s.size();
}

}  // namespace

namespace detail {

bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  std::string_view digits = s;
  int base = 10;
  // The prefixes are checked before any sign, so hex and octal take no sign. "-0x10" leaves "0x10"
  // as decimal digits and fails.
  if (s.starts_with("0x")) {
    base = 16;
    digits = s.substr(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    digits = s.substr(1);
  }
  if (!allDigits(digits, base)) return false;
  uint64_t u = 0;
  // from_chars reports values beyond uint64 as an error, so 99999999999999999999 fails here, and
  // ResolvePlain then types it as a float.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  if (neg) {
    // The negative range is one larger. For example, "-9223372036854775808" gives u = 2^63, which
    // is allowed, and 0 - u wraps to the bit pattern of the int64 minimum.
    if (u > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = static_cast<int64_t>(0 - u);
    return true;
  }
  if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
  out = static_cast<int64_t>(u);
  return true;
}

bool ParseFloat(std::string_view s, double& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body = body.substr(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (!isDecimalFloat(s)) return false;
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // The text has already matched the decimal grammar. A result from_chars reports out of range is
  // taken as infinity with the text's sign, so 1e999 gives +inf and -1e999 gives -inf.
  if (p != body.data() + body.size()) return false;
  if (ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
  else if (ec != std::errc()) return false;
  out = neg ? -d : d;
  return true;
}

bool ParseBool(std::string_view s, bool& out) {
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace detail

std::string_view ResolvePlain(std::string_view s) {
  // Empty text is null too, so a plain value that is empty, such as a key written with no value,
  // resolves to !!null.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return NullTag;
  char c = s[0];
  // Only text starting with a digit, sign, dot, t or f can be anything but a string, so most words
  // skip the number and bool parsers.
  if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 't' || c == 'T' ||
        c == 'f' || c == 'F'))
    return StrTag;
  bool b;
  if (detail::ParseBool(s, b)) return BoolTag;
  int64_t i;
  if (detail::ParseInt(s, i)) return IntTag;
  double d;
  if (detail::ParseFloat(s, d)) return FloatTag;  // decimal integers beyond 64 bits too
  return StrTag;
}

// ---- values

namespace {

// The tag decides the result, not the text alone. An !!int whose text is not an integer but parses
// as a float (e.g. !!int 1.5) becomes a float. Any tag other than null, bool, int or float gives
// the text as a string, so !!str 12 gives "12".
Result<support::Value> toValue(const Node& in, std::string_view file) {
  const Node& n = in.Resolve();
  switch (n.kind()) {
    case Kind::None:
    case Kind::Document:
    case Kind::Alias: return support::Value();
    case Kind::Scalar: {
      const std::string& t = n.Tag();
      const std::string& v = n.Value();
      if (t == NullTag) return support::Value();
      if (t == BoolTag) {
        bool b;
        if (detail::ParseBool(v, b)) return support::Value(b);
      } else if (t == IntTag) {
        int64_t i;
        if (detail::ParseInt(v, i)) return support::Value(i);
        double d;
        if (detail::ParseFloat(v, d)) return support::Value(d);
      } else if (t == FloatTag) {
        double d;
        if (detail::ParseFloat(v, d)) return support::Value(d);
      } else {
        return support::Value(v);
      }
      // This is reached when a bool, int or float tag does not fit its text, as with !!bool maybe.
      return Fail(ErrorAt(file, n, "cannot decode " + t + " `" + v + "`"));
    }
    case Kind::Sequence: {
      support::Value::Array a;
      a.reserve(n.Children().size());
      for (const Node& c : n.Children()) {
        auto v = toValue(c, file);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return support::Value(std::move(a));
    }
    case Kind::Mapping: {
      support::Value::Object o;
      for (size_t i = 0; i < n.PairCount(); ++i) {
        const Node& k = n.KeyAt(i).Resolve();
        if (k.kind() != Kind::Scalar)
          return Fail(ErrorAt(file, k, "invalid map key: a " + std::string(KindName(k.kind()))));
        auto v = toValue(n.ValueAt(i), file);
        if (!v) return v;
        auto [it, added] = o.emplace(k.Value(), std::move(*v));
        // Keys are compared as text, so a plain 1 and a quoted "1" clash as duplicates.
        if (!added) return Fail(ErrorAt(file, k, "mapping key \"" + k.Value() + "\" already defined"));
      }
      return support::Value(std::move(o));
    }
  }
  return support::Value();
}

}  // namespace

Result<support::Value> ToValue(const Node& node, std::string_view file) {
  try {
    return toValue(node, file);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("decode yaml value: ") + e.what()));
  }
}

namespace detail {

std::string FormatFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  return gofmt::FormatFloat(d);
}

}  // namespace detail

Node FromValue(const support::Value& v) {
  using K = support::Value::Kind;
  switch (v.kind()) {
    case K::Null: return Node::Null();
    case K::Bool: return Node::Scalar(v.AsBool() ? "true" : "false", std::string(BoolTag));
    case K::Int: return Node::Scalar(std::to_string(v.AsInt()), std::string(IntTag));
    // The tag is set explicitly, so when the printed text alone would resolve to another tag, the
    // emitter writes !!float with it.
    case K::Float: return Node::Scalar(detail::FormatFloat(v.AsFloat()), std::string(FloatTag));
    case K::String: return Node::String(v.AsString());
    case K::Array: {
      std::vector<Node> items;
      items.reserve(v.AsArray().size());
      for (const auto& e : v.AsArray()) items.push_back(FromValue(e));
      return Node::Sequence(std::move(items));
    }
    case K::Object: {
      std::vector<Node> kv;
      kv.reserve(v.AsObject().size() * 2);
      for (const auto& [k, e] : v.AsObject()) {
        // Keys come out in the object's sorted order as !!str nodes, so a key such as "true" stays
        // a string.
        kv.push_back(Node::String(k));
        kv.push_back(FromValue(e));
      }
      return Node::Mapping(std::move(kv));
    }
    case K::Record: {
      // Fields in declaration order under their JSON keys.
      std::vector<Node> kv;
      kv.reserve(v.AsRecord().Fields.size() * 2);
      for (const auto& f : v.AsRecord().Fields) {
        // A record becomes a plain mapping without its type name, so reading it back with ToValue
        // gives an object.
        kv.push_back(Node::String(std::string(f.Key())));
        kv.push_back(FromValue(f.Val));
      }
      return Node::Mapping(std::move(kv));
    }
  }
  return Node::Null();
}

// ---- one-line text

namespace {

void flowText(const Node& in, std::string& out) {
  const Node& n = in.kind() == Kind::Document ? in.Resolve() : in;
  switch (n.kind()) {
    case Kind::None: out += "<nil>"; return;
    case Kind::Document: out += "null"; return;
    case Kind::Alias: out += "*" + n.Value(); return;
    case Kind::Scalar: {
      const std::string& v = n.Value();
      // A scalar prints bare only when its bare text reads back as the same tag and it has no
      // indicator characters, edge spaces or leading - or ?. For example, the !!str "42" prints as
      // "42" in quotes, while the !!int 42 prints as 42.
      bool plain = !v.empty() && (n.Tag() != StrTag || ResolvePlain(v) == StrTag) &&
                   v.find_first_of(":#,[]{}\"'\n\t&*!|>%@`") == std::string::npos && v.front() != ' ' &&
                   v.back() != ' ' && v.front() != '-' && v.front() != '?';
      // An empty null prints as null, while an empty string falls through and prints as "".
      if (plain || (n.Tag() == NullTag && v.empty())) {
        out += v.empty() ? "null" : v;
        return;
      }
      out += '"';
      // Only the double quote, backslash, newline and tab are escaped. Every other byte is copied
      // as it is.
      for (char c : v) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\t': out += "\\t"; break;
          default: out += c;
        }
      }
      out += '"';
      return;
    }
    case Kind::Sequence: {
      out += '[';
      bool first = true;
      for (const Node& c : n.Children()) {
        if (!first) out += ", ";
        first = false;
        flowText(c, out);
      }
      out += ']';
      return;
    }
    case Kind::Mapping: {
      out += '{';
      for (size_t i = 0; i < n.PairCount(); ++i) {
        if (i) out += ", ";
        flowText(n.KeyAt(i), out);
        out += ": ";
        flowText(n.ValueAt(i), out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Node::String() const {
  std::string out;
  flowText(*this, out);
  return out;
}

}  // namespace vellicor::support::yaml
