/*
 * Evaluates expression text against a set of contexts and returns a dynamically typed Value.
 * Evaluate strips a leading "${{", then reuses or builds a parsed tree: a per-interpreter copy of
 * the last tree comes first, then a process-wide cache keyed by check and text, then a fresh
 * parse. A fresh parse may put an implicit status call in front, joined by an and. evaluateNode
 * walks the tree recursively, and variables resolve through context(), which memoizes the contexts
 * that MakeContext builds. The loose rules for truth, text, numbers and comparison defined here
 * are shared with the built-in functions.
 */
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/pkg/exprparser/interpreter_impl.h"
#include "support/gofmt/gofmt.h"
#include "support/text/unicode.h"

namespace vellicor::exprparser {

namespace gofmt = support::gofmt;
using support::text::EqualFold;
using support::text::ToLower;

// Gives the function that implements each default check; any other value, including None, maps to
// the empty text, which means no implicit status call.
std::string_view String(DefaultStatusCheck check) {
  switch (check) {
    case DefaultStatusCheckSuccess: return "success";
    case DefaultStatusCheckAlways: return "always";
    case DefaultStatusCheckCanceled: return "cancelled";
    case DefaultStatusCheckFailure: return "failure";
    default: return "";
  }
}

std::unique_ptr<Interpreter> NewInterpeter(const EvaluationEnvironment& env, Config config) {
  return std::make_unique<interperterImpl>(env, std::move(config));
}

// NaN is false like zero, and every string except the empty one is true, so "false" and "0" count
// as true.
bool IsTruthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.AsBool();
    case Value::Kind::Int: return v.AsInt() != 0;
    case Value::Kind::Float: return v.AsFloat() != 0 && !std::isnan(v.AsFloat());
    case Value::Kind::String: return !v.AsString().empty();
    // Every map, list and record is true, also an empty one.
    case Value::Kind::Array:
    case Value::Kind::Object:
    case Value::Kind::Record: return true;
    case Value::Kind::Null: return false;
  }
  return false;
}

// Floats print with 15 significant digits in general form and an uppercase exponent, so 0.1 gives
// "0.1" and 1e20 gives "1E+20". A record prints as its type name, or as "Record" if it has none.
std::string CoerceToString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "";
    case Value::Kind::Bool: return v.AsBool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.AsInt());
    case Value::Kind::Float: {
      double d = v.AsFloat();
      if (std::isnan(d)) return "NaN";
      if (d > DBL_MAX) return "Infinity";
      if (d < -DBL_MAX) return "-Infinity";
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 15);
      std::string s(buf, ec == std::errc() ? end : buf);
      for (char& c : s) {
        if (c == 'e') c = 'E';
      }
      return s;
    }
    case Value::Kind::String: return v.AsString();
    case Value::Kind::Array: return "Array";
    case Value::Kind::Object: return "Object";
    case Value::Kind::Record: {
      const std::string& type = v.AsRecord().TypeName;
      return type.empty() ? "Record" : type;
    }
  }
  return "";
}

// Used when the two sides of a comparison differ in kind. Strings are trimmed first, so "  12 " is
// 12, while "" is 0 but "   " is NaN. "nan" and "infinity" match in any case. Text that does not
// scan as one whole number gives NaN, as do arrays, objects and records.
Value coerceToNumber(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return Value(0);
    case Value::Kind::Bool: return Value(v.AsBool() ? 1 : 0);
    case Value::Kind::Int:
    case Value::Kind::Float: return v;
    case Value::Kind::String: {
      std::string_view s = v.AsString();
      if (s.empty()) return Value(0);
      constexpr std::string_view blanks = " \t\r\n";
      size_t b = s.find_first_not_of(blanks);
      size_t e = s.find_last_not_of(blanks);
      s = b == std::string_view::npos ? std::string_view() : s.substr(b, e - b + 1);
      if (EqualFold(s, "nan")) return Value(std::numeric_limits<double>::quiet_NaN());
      if (EqualFold(s, "infinity")) return Value(std::numeric_limits<double>::infinity());
      NumberScan scan = ScanNumber(s, 0);
      if (scan.Err == NumberScan::Fault::None && scan.End == s.size() && !s.empty()) {
        if (auto n = ReadNumber(s, scan, true)) return n->IsFloat ? Value(n->Float) : Value(n->Int);
      }
      return Value(std::numeric_limits<double>::quiet_NaN());
    }
    case Value::Kind::Array:
    case Value::Kind::Object:
    case Value::Kind::Record: break;
  }
  return Value(std::numeric_limits<double>::quiet_NaN());
}

Value getSafeValue(const Value& v) {
  // Any float zero, -0.0 included, becomes the integer 0, so such a result prints as "0".
  if (v.IsFloat() && v.AsFloat() == 0) return Value(0);
  return v;
}

// Coercion happens only when the kinds differ, and only the non-number sides are converted: "1" ==
// 1 turns "1" into 1 and is true, and null == 0 is true. An Int and a Float compare by value
// without coercion. Two arrays, two objects or two records are an error.
Result<bool> compareValues(const Value& left, const Value& right, CompareOp op) {
  const Value* l = &left;
  const Value* r = &right;
  Value lc, rc;
  if (l->kind() != r->kind()) {
    if (!l->IsNumber()) l = &(lc = coerceToNumber(*l));
    if (!r->IsNumber()) r = &(rc = coerceToNumber(*r));
  }
  auto numbers = [op](double a, double b) {
    switch (op) {
      case CompareOp::Less: return a < b;
      case CompareOp::LessEq: return a <= b;
      case CompareOp::Greater: return a > b;
      case CompareOp::GreaterEq: return a >= b;
      case CompareOp::Eq: return a == b;
      case CompareOp::NotEq: return a != b;
    }
    return false;
  };
  switch (l->kind()) {
    // This is reached only when both sides are null, since a coerced null becomes the number 0;
    // null equals null, and < or > between nulls is false.
    case Value::Kind::Null: return op == CompareOp::Eq || op == CompareOp::LessEq || op == CompareOp::GreaterEq;
    case Value::Kind::Bool: return numbers(l->AsBool() ? 1 : 0, r->AsBool() ? 1 : 0);
    case Value::Kind::Int:
    // A NaN on either side makes every comparison false except !=.
    case Value::Kind::Float: return numbers(l->AsNumber(), r->AsNumber());
    case Value::Kind::String: {
      if (op == CompareOp::Eq) return EqualFold(l->AsString(), r->AsString());
      if (op == CompareOp::NotEq) return !EqualFold(l->AsString(), r->AsString());
      // Ordering is by lowercased bytes: "B" < "a" is false because "b" sorts after "a".
      int c = ToLower(l->AsString()).compare(ToLower(r->AsString()));
      return numbers(c, 0);
    }
    case Value::Kind::Array:
    case Value::Kind::Object:
    case Value::Kind::Record: break;
  }
  return std::unexpected(Error::New(gofmt::Sprintf("Compare not implemented for types: left: %+v, right: %+v",
                                                   Value::KindName(l->kind()), Value::KindName(r->kind()))));
}

// The * dereference: an object yields the list of its values in the map's iteration order, and an
// array passes through unchanged.
Value elementsOf(const Value& v) {
  if (v.IsObject()) {
    Value::Array out;
    out.reserve(v.AsObject().size());
    for (const auto& [key, elem] : v.AsObject()) out.push_back(elem);
    return Value(std::move(out));
  }
  return getSafeValue(v);
}

// Object keys match exactly first and then in any case; a missing key gives null. On an array, the
// property is taken from each element, so [{a:1},{a:2}].a gives [1, 2], and an element error stops
// the whole lookup.
Result<Value> getPropertyValue(const Value& left, std::string_view name) {
  if (left.IsObject()) {
    if (const Value* v = left.Find(name)) return *v;
    for (const auto& [key, v] : left.AsObject()) {
      if (EqualFold(key, name)) return v;
    }
    return Value();
  }
  if (left.IsRecord()) {
    // The exact JSON key first, then the field's name in any case; a
    // record without the field gives the empty text.
    const auto& fields = left.AsRecord().Fields;
    for (const auto& f : fields) {
      if (!f.JSONKey.empty() && f.JSONKey == name) return f.Val;
    }
    for (const auto& f : fields) {
      if (EqualFold(f.Name, name)) return f.Val;
    }
    return Value("");
  }
  if (left.IsArray()) {
    Value::Array out;
    out.reserve(left.AsArray().size());
    for (const Value& elem : left.AsArray()) {
      auto v = getPropertyValue(elem, name);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  return Value();
}

namespace {

// A status call anywhere in the tree, even nested inside another call, counts, so no implicit
// check is added; once found is set, the rest of the walk is ignored.
bool hasStatusFunction(const Node& root) {
  bool found = false;
  Walk(root, [&](const Node& n, bool entering) {
    if (!entering || found || n.Kind != NodeKind::FuncCall) return;
    std::string name = ToLower(n.Name);
    found = name == "always" || name == "success" || name == "failure" || name == "cancelled";
  });
  return found;
}

// The parsed trees of recent expressions, shared by every interpreter: a
// condition met again costs its evaluation only. Trees are immutable once
// made. Bounded: when full, the cache starts over.
class treeCache {
 public:
  // A full cache is cleared entirely, not trimmed, so hit rates drop briefly after each reset.
  static constexpr size_t MaxEntries = 4096;

  std::shared_ptr<const parsedTree> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = trees_.find(key);
    return it == trees_.end() ? nullptr : it->second;
  }
  void Add(std::string key, std::shared_ptr<const parsedTree> tree) {
    std::lock_guard lock(mu_);
    if (trees_.size() >= MaxEntries) trees_.clear();
    trees_.emplace(std::move(key), std::move(tree));
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const parsedTree>> trees_;  // guarded by mu_
};

// A function-local static is built once, with thread-safe initialization, and then shared by every
// interpreter in the process.
treeCache& parsedTrees() {
  static treeCache cache;
  return cache;
}

// The tree of the expression with the implicit status check put in front.
Result<std::shared_ptr<const parsedTree>> parseWithCheck(std::string_view input, DefaultStatusCheck check) {
  auto tree = std::make_shared<parsedTree>();
  std::string& text = tree->source;
  text.assign(input);
  // Any check turns an empty expression into success(). That counts as a status call, so an empty
  // expression evaluates to success() whichever check was asked for.
  if (check != DefaultStatusCheckNone && text.empty()) text = "success()";
  // The text handed to Parse always ends in "}}", closing the "${{" that Evaluate strips.
  text += "}}";
  auto parsed = Parse(text);
  if (!parsed) return std::unexpected(Error::New(gofmt::Sprintf("Failed to parse: %s", parsed.error().Message)));
  NodePtr root = std::move(*parsed);
  // For a check of Success, "x == 1" becomes success() && (x == 1). Both new nodes reuse the
  // root's token, so errors point at the expression's start.
  if (std::string_view status = String(check); !status.empty() && !hasStatusFunction(*root)) {
    auto call = std::make_unique<Node>();
    call->Kind = NodeKind::FuncCall;
    call->Name = std::string(status);
    call->Tok = root->Tok;
    auto both = std::make_unique<Node>();
    both->Kind = NodeKind::Logical;
    both->Logical = LogicalOp::And;
    both->Tok = root->Tok;
    both->Left = std::move(call);
    both->Right = std::move(root);
    root = std::move(both);
  }
  tree->root = std::move(root);
  return std::shared_ptr<const parsedTree>(std::move(tree));
}

}  // namespace

// Parse errors are not cached, so a bad expression is parsed again on each call.
Result<Value> interperterImpl::Evaluate(std::string_view input, DefaultStatusCheck check) {
  if (input.starts_with("${{")) input.remove_prefix(3);
  // A repeat of the previous input and check skips both key building and the shared cache lock.
  if (lastTree_ && check == lastCheck_ && input == lastInput_) return evaluateNode(*lastTree_->root);
  std::string key;
  key.reserve(input.size() + 1);
  // The key is the check as a single character followed by the text, so the same text under two
  // checks is cached as two trees.
  key += static_cast<char>('0' + static_cast<int>(check));
  key += input;
  std::shared_ptr<const parsedTree> root = parsedTrees().Find(key);
  if (!root) {
    auto parsed = parseWithCheck(input, check);
    if (!parsed) return std::unexpected(parsed.error());
    root = std::move(*parsed);
    parsedTrees().Add(std::move(key), root);
  }
  // The last-tree fields change only after a successful parse, so a failed call leaves the
  // previous fast path intact.
  lastInput_.assign(input);
  lastCheck_ = check;
  lastTree_ = root;
  return evaluateNode(*root->root);
}

Result<Value> interperterImpl::evaluateNode(const Node& node) {
  switch (node.Kind) {
    case NodeKind::Null: return Value();
    case NodeKind::Bool: return Value(node.Bool);
    case NodeKind::Int: return Value(node.Int);
    case NodeKind::Float: return Value(node.Float);
    case NodeKind::String: return Value(node.Text);
    case NodeKind::Variable: return evaluateVariable(node);
    case NodeKind::Property: {
      auto left = evaluateNode(*node.Left);
      if (!left) return left;
      return getPropertyValue(*left, node.Name);
    }
    case NodeKind::Index: return evaluateIndexAccess(node);
    case NodeKind::ArrayDeref: {
      auto left = evaluateNode(*node.Left);
      if (!left) return left;
      return elementsOf(*left);
    }
    case NodeKind::Not: {
      auto v = evaluateNode(*node.Left);
      if (!v) return v;
      return Value(!IsTruthy(*v));
    }
    case NodeKind::Compare: {
      auto left = evaluateNode(*node.Left);
      if (!left) return left;
      auto right = evaluateNode(*node.Right);
      if (!right) return right;
      auto result = compareValues(*left, *right, node.Compare);
      if (!result) return std::unexpected(result.error());
      return Value(*result);
    }
    case NodeKind::Logical: return evaluateLogicalCompare(node);
    case NodeKind::FuncCall: return evaluateFuncCall(node);
  }
  return Value();
}

// A context built by MakeContext is cached in made_ and reused for later lookups. If there is no
// maker, or it returns nothing, the field from the environment is used; that miss is not cached,
// so the maker is asked again next time.
const Value& interperterImpl::context(std::string_view name, const Value& field) {
  if (!env_.MakeContext) return field;
  if (auto it = made_.find(name); it != made_.end()) return it->second;
  std::optional<Value> made = env_.MakeContext(name);
  if (!made) return field;
  return made_.emplace(std::string(name), std::move(*made)).first->second;
}

Result<Value> interperterImpl::evaluateVariable(const Node& node) {
  const std::string& name = node.Name;
  // Variable names are case-sensitive here; "github" and "tuvel" both give the same github
  // context.
  if (name == "github" || name == "tuvel") return context("github", env_.Github);
  if (name == "env") return context(name, env_.Env);
  if (name == "job") return context(name, env_.Job);
  if (name == "jobs") {
    // jobs is optional in the environment, and referring to it without one is an error, not null.
    if (!env_.Jobs) return std::unexpected(Error::New("Unavailable context: jobs"));
    return *env_.Jobs;
  }
  if (name == "steps") return context(name, env_.Steps);
  if (name == "runner") return context(name, env_.Runner);
  if (name == "secrets") return context(name, env_.Secrets);
  if (name == "vars") return context(name, env_.Vars);
  if (name == "strategy") return context(name, env_.Strategy);
  if (name == "matrix") return context(name, env_.Matrix);
  if (name == "needs") return context(name, env_.Needs);
  if (name == "inputs") return context(name, env_.Inputs);
  if (name == "nan") return Value(std::numeric_limits<double>::quiet_NaN());
  if (name == "infinity") return Value(std::numeric_limits<double>::infinity());
  return std::unexpected(Error::New(gofmt::Sprintf("Unavailable context: %s", name)));
}

Result<Value> interperterImpl::evaluateIndexAccess(const Node& node) {
  auto left = evaluateNode(*node.Left);
  if (!left) return left;
  auto index = evaluateNode(*node.Right);
  if (!index) return index;
  // A string index works like a property, including case-insensitive keys and mapping over arrays.
  if (index->IsString()) return getPropertyValue(*left, index->AsString());
  if (index->IsInt() && left->IsArray()) {
    int64_t i = index->AsInt();
    const auto& items = left->AsArray();
    // Only an in-range integer index into an array selects an element; a negative, out-of-range or
    // float index gives null.
    if (i >= 0 && static_cast<uint64_t>(i) < items.size()) return items[static_cast<size_t>(i)];
  }
  return Value();
}

// Short-circuits and returns an operand, not a boolean: 0 || 'x' gives 'x', and '' && f() gives ''
// without calling f.
Result<Value> interperterImpl::evaluateLogicalCompare(const Node& node) {
  auto left = evaluateNode(*node.Left);
  if (!left) return left;
  bool truth = IsTruthy(*left);
  if (node.Logical == LogicalOp::And ? !truth : truth) return getSafeValue(*left);
  auto right = evaluateNode(*node.Right);
  if (!right) return right;
  return getSafeValue(*right);
}

}  // namespace vellicor::exprparser
