/*
 * Turns workflow texts holding ${{ }} parts into expressions and evaluates them with the
 * interpreter the evaluator owns. rewriteSubExpression folds a text with several parts, or with
 * text around a part, into one format('…', e0, e1, …) call. EvalBool evaluates the result for
 * truth and Interpolate as text. YAML nodes are walked recursively and copied only from the first
 * child that changed, so an unchanged node comes back as nullopt. A context that failed to build
 * is kept as `broken` and fails every evaluation, and debug logging hides the data of add-mask
 * commands.
 */
#include "engine/pkg/runner/expression.h"

#include <string_view>
#include <vector>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/runner/expression_impl.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::runner {

using support::Context;
using support::Error;
using support::Result;
using support::Value;
using support::gofmt::Errorf;
namespace yaml = support::yaml;

namespace {

// "::add-mask::" and everything after it on its line become
// "::add-mask::***", so that a value about to be masked stays out of the
// debug log.
std::string hideAddMask(std::string text) {
  static constexpr std::string_view marker = "::add-mask::";
  for (size_t at = 0; (at = text.find(marker, at)) != std::string::npos;) {
    size_t start = at + marker.size();
    size_t end = text.find('\n', start);
    text.replace(start, (end == std::string::npos ? text.size() : end) - start, "***");
    // Resumes after the inserted "***", so "x::add-mask::abc\nz" becomes "x::add-mask::***\nz" and
    // the replacement is not scanned again.
    at = start + 3;
  }
  return text;
}

// The end of a text literal that starts at `pos` (just after its opening
// quote): the position after its closing quote, where doubled quotes stay
// inside the literal. When only doubled quotes follow, the literal ends at
// the first quote of the last pair, as a backtracking match of
// (?:''|[^'])*' would end it.
std::optional<size_t> literalEnd(std::string_view text, size_t pos) {
  std::optional<size_t> lastPair;
  for (size_t i = pos; i < text.size(); ++i) {
    if (text[i] != '\'') continue;
    // Two quotes in a row are an escaped quote: the pair is remembered and both are skipped.
    if (i + 1 < text.size() && text[i + 1] == '\'') {
      lastPair = i;
      ++i;
      continue;
    }
    return i + 1;
  }
  // There is no lone closing quote. For "a''" from 0, the pair at 1 gives 2, so the literal ends
  // after the pair's first quote and the second is left after it.
  if (lastPair) return *lastPair + 1;
  return std::nullopt;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// True when the key holds ${{ insert }} (white space allowed inside).
bool isInsertDirective(std::string_view key) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  // Every "${{" is tried, so a key with another expression before ${{ insert }} still counts; the
  // match of "insert" is case-sensitive.
  for (size_t at = 0; (at = key.find("${{", at)) != std::string_view::npos; ++at) {
    size_t i = at + 3;
    while (i < key.size() && ws(key[i])) ++i;
    if (key.substr(i, 6) != "insert") continue;
    i += 6;
    while (i < key.size() && ws(key[i])) ++i;
    if (key.substr(i, 2) == "}}") return true;
  }
  return false;
}

}  // namespace

namespace {

// The first position from `from` that holds `a` or `b`.
size_t findEither(std::string_view text, size_t from, char a, char b) {
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == a || text[i] == b) return i;
  }
  return std::string_view::npos;
}

// Appends the text with every `a` and `b` doubled.
void appendDoubling(std::string& out, std::string_view text, char a, char b) {
  for (size_t i = 0; i < text.size();) {
    size_t at = findEither(text, i, a, b);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // Appends up to and including the found character, then that character once more: "a{b"
    // becomes "a{{b".
    out.append(text.substr(i, at + 1 - i));
    out += text[at];
    i = at + 1;
  }
}

}  // namespace

// Example: "x ${{ a }} y ${{ 'b}}' }}" gives the format text "x {0} y {1}" with parts a and 'b}}',
// and so "format('x {0} y {1}', a, 'b}}')".
Result<std::string> rewriteSubExpression(const Context& ctx, const std::string& text, bool forceFormat) {
  if (!HasExpression(text)) return text;
  std::string_view in(text);
  std::string format;
  format.reserve(text.size() + 8);
  std::vector<std::string_view> exprs;
  size_t pos = 0;
  for (;;) {
    size_t open = in.find("${{", pos);
    if (open == std::string_view::npos) {
      // Braces in plain text are doubled so that format() prints them instead of reading them as
      // placeholders.
      appendDoubling(format, in.substr(pos), '{', '}');
      break;
    }
    appendDoubling(format, in.substr(pos, open - pos), '{', '}');
    size_t start = open + 3;
    size_t scan = start;
    // Finds the "}}" that closes this part, jumping over any quoted literal that comes first, so a
    // "}}" inside quotes does not end the part.
    for (;;) {
      size_t close = in.find("}}", scan);
      size_t quote = in.find('\'', scan);
      if (close != std::string_view::npos && (quote == std::string_view::npos || close < quote)) {
        format += "{" + std::to_string(exprs.size()) + "}";
        exprs.push_back(trimSpace(in.substr(start, close - start)));
        pos = close + 2;
        break;
      }
      // There is no "}}" before the end and no quote to skip, so the part never closes.
      if (quote == std::string_view::npos) return support::Fail(Error::New("unclosed expression."));
      auto end = literalEnd(in, quote + 1);
      if (!end) return support::Fail(Error::New("unclosed string."));
      scan = *end;
    }
  }
  // A text that is one part and nothing else is returned as it is, so its value is not turned into
  // formatted text; Interpolate passes forceFormat to always get a format() call.
  if (exprs.size() == 1 && format == "{0}" && !forceFormat) return text;
  std::string out = "format('";
  out.reserve(format.size() + text.size() / 2 + 16);
  // The format text goes inside a quoted literal, so its single quotes are doubled.
  appendDoubling(out, format, '\'', '\'');
  out += "'";
  for (auto e : exprs) {
    out += ", ";
    out += e;
  }
  out += ")";
  if (out != text && common::LoggerEnabled(ctx, support::log::Level::Debug)) {
    common::Logger(ctx).Debugf("expression '%s' rewritten to '%s'", text, out);
  }
  return out;
}

Result<bool> EvalBool(const Context& ctx, ExpressionEvaluator& evaluator, const std::string& expression,
                      exprparser::DefaultStatusCheck defaultStatusCheck) {
  // Without ${{ and }}, the whole condition is one expression; with them it is rewritten first, so
  // "x ${{ a }}" is judged on the formatted text.
  if (!HasExpression(expression)) {
    auto v = evaluator.evaluate(ctx, expression, defaultStatusCheck);
    if (!v) return support::Fail(v.error());
    return exprparser::IsTruthy(*v);
  }
  auto rewritten = rewriteSubExpression(ctx, expression, false);
  if (!rewritten) return support::Fail(rewritten.error());
  auto v = evaluator.evaluate(ctx, *rewritten, defaultStatusCheck);
  if (!v) return support::Fail(v.error());
  return exprparser::IsTruthy(*v);
}

bool HasExpression(std::string_view text) {
  // Order is not checked: "}} ${{" also counts.
  return text.find("${{") != std::string_view::npos && text.find("}}") != std::string_view::npos;
}

std::string InterpolateDisplay(const Context& ctx, ExpressionEvaluator& evaluator, const std::string& text) {
  auto out = evaluator.Interpolate(ctx, text);
  if (out) return std::move(*out);
  common::Logger(ctx).Warnf("%v", out.error());
  return {};
}

expressionEvaluator::expressionEvaluator(std::unique_ptr<exprparser::EvaluationEnvironment> env,
                                         exprparser::Config config)
    : env_(std::move(env)), interpreter(exprparser::NewInterpeter(*env_, std::move(config))) {}

Result<Value> expressionEvaluator::evaluate(const Context& ctx, const std::string& expression,
                                            exprparser::DefaultStatusCheck defaultStatusCheck) {
  // `broken` holds an error met while the contexts were built; every evaluation then fails with
  // it.
  if (broken) return support::Fail(broken);
  // Without debug logging, the value is returned with no formatting for the log.
  if (!common::LoggerEnabled(ctx, support::log::Level::Debug))
    return interpreter->Evaluate(expression, defaultStatusCheck);
  auto log = common::Logger(ctx);
  log.Debugf("evaluating expression '%s'", expression);
  auto v = interpreter->Evaluate(expression, defaultStatusCheck);
  std::string shown = v ? support::gofmt::Sprintf("%v", *v) : std::string("<nil>");
  // Add-mask data is hidden in case the value is a command line whose value is about to be masked.
  log.Debugf("expression '%s' evaluated to '%s'", expression, hideAddMask(std::move(shown)));
  return v;
}

Result<std::string> expressionEvaluator::Interpolate(const Context& ctx, const std::string& text) {
  if (!HasExpression(text)) return text;
  auto rewritten = rewriteSubExpression(ctx, text, true);
  if (!rewritten) return support::Fail(Errorf("Unable to interpolate expression '%s': %s", text, rewritten.error()));
  auto v = evaluate(ctx, *rewritten, exprparser::DefaultStatusCheckNone);
  if (!v) return support::Fail(Errorf("Unable to interpolate expression '%s': %s", *rewritten, v.error()));
  if (!v->IsString()) {
    return support::Fail(Errorf("Unable to interpolate expression '%s': %s", *rewritten,
                                Errorf("Expression %s did not evaluate to a string", *rewritten)));
  }
  return v->AsString();
}

// The evaluated form of the node; nullopt when nothing in it changed.
Result<std::optional<yaml::Node>> expressionEvaluator::evaluateNode(const Context& ctx, const yaml::Node& node) {
  switch (node.kind()) {
    case yaml::Kind::Scalar: return evaluateScalar(ctx, node);
    case yaml::Kind::Sequence: return evaluateSequence(ctx, node);
    case yaml::Kind::Mapping: return evaluateMapping(ctx, node);
    // Other node kinds are left unchanged.
    default: return std::optional<yaml::Node>();
  }
}

Result<std::optional<yaml::Node>> expressionEvaluator::evaluateScalar(const Context& ctx, const yaml::Node& node) {
  const std::string& text = node.Value();
  if (!HasExpression(text)) return std::optional<yaml::Node>();
  auto rewritten = rewriteSubExpression(ctx, text, false);
  if (!rewritten) return support::Fail(rewritten.error());
  auto v = evaluate(ctx, *rewritten, exprparser::DefaultStatusCheckNone);
  if (!v) return support::Fail(v.error());
  // The value becomes a node of its own kind, so a scalar can turn into a sequence or a mapping.
  return std::optional<yaml::Node>(yaml::FromValue(*v));
}

Result<std::optional<yaml::Node>> expressionEvaluator::evaluateSequence(const Context& ctx, const yaml::Node& node) {
  const auto& items = node.Children();
  std::optional<std::vector<yaml::Node>> out;
  for (size_t i = 0; i < items.size(); ++i) {
    auto changed = evaluateNode(ctx, items[i]);
    if (!changed) return support::Fail(changed.error());
    if (!*changed) {
      if (out) out->push_back(items[i]);
      continue;
    }
    // The copy starts at the first changed item and holds the unchanged items before it.
    if (!out) out.emplace(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
    const yaml::Node& item = **changed;
    // A non-sequence item that evaluates to a sequence is spliced in: [a, x] where x gives [1, 2]
    // becomes [a, 1, 2]; an item that was already a sequence stays nested.
    if (item.kind() == yaml::Kind::Sequence && items[i].kind() != yaml::Kind::Sequence) {
      for (const auto& inner : item.Children()) out->push_back(inner);
    } else {
      out->push_back(item);
    }
  }
  if (!out) return std::optional<yaml::Node>();
  yaml::Node copy = node;
  copy.SetChildren(std::move(*out));
  return std::optional<yaml::Node>(std::move(copy));
}

Result<std::optional<yaml::Node>> expressionEvaluator::evaluateMapping(const Context& ctx, const yaml::Node& node) {
  const auto& kids = node.Children();
  std::optional<std::vector<yaml::Node>> out;
  auto startCopy = [&](size_t pair) {
    if (!out) out.emplace(kids.begin(), kids.begin() + static_cast<std::ptrdiff_t>(2 * pair));
  };
  // Children alternate key and value; a trailing key without a value is not visited.
  for (size_t p = 0; 2 * p + 1 < kids.size(); ++p) {
    const yaml::Node& key = kids[2 * p];
    const yaml::Node& value = kids[2 * p + 1];
    auto newValue = evaluateNode(ctx, value);
    if (!newValue) return support::Fail(newValue.error());
    const yaml::Node& v = *newValue ? **newValue : value;
    // A ${{ insert }} key merges the evaluated mapping's pairs here, in place of the pair itself.
    if (key.kind() == yaml::Kind::Scalar && isInsertDirective(key.Value())) {
      if (v.kind() != yaml::Kind::Mapping) {
        return support::Fail(Errorf("failed to insert node %v into mapping %v unexpected type %v expected MappingNode",
                                    v.String(), node.String(), std::string(yaml::KindName(v.kind()))));
      }
      startCopy(p);
      for (const auto& child : v.Children()) out->push_back(child);
      continue;
    }
    auto newKey = evaluateNode(ctx, key);
    if (!newKey) return support::Fail(newKey.error());
    // Neither part changed, so they are copied only if a copy has already begun.
    if (!*newKey && !*newValue) {
      if (out) {
        out->push_back(key);
        out->push_back(value);
      }
      continue;
    }
    startCopy(p);
    out->push_back(*newKey ? **newKey : key);
    out->push_back(v);
  }
  if (!out) return std::optional<yaml::Node>();
  yaml::Node copy = node;
  copy.SetChildren(std::move(*out));
  return std::optional<yaml::Node>(std::move(copy));
}

Error expressionEvaluator::EvaluateYamlNode(const Context& ctx, yaml::Node& node) {
  auto changed = evaluateNode(ctx, node);
  if (!changed) return changed.error();
  // The node is only replaced on success, and only when something changed.
  if (*changed) node = std::move(**changed);
  return {};
}

}  // namespace vellicor::runner
