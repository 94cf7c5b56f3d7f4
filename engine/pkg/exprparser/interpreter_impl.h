// The interpreter's inside, shared by the evaluator and the built-in
// functions.
// Used by the evaluator on its own thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/exprparser/interpreter.h"
#include "engine/pkg/exprparser/parser.h"

namespace vellicor::exprparser {

using support::Error;
using support::Result;
using support::Value;

// A text read as a number the way mixed-kind comparisons read it.
Value coerceToNumber(const Value& v);
// The result of "&&", "||" and ".*": a float zero becomes the integer 0.
Value getSafeValue(const Value& v);
Result<bool> compareValues(const Value& left, const Value& right, CompareOp op);
Result<Value> getPropertyValue(const Value& left, std::string_view name);
// The element wildcard ".*": a map gives the list of its values in the
// map's order, so that a following property fans out over them; a list
// (or a record) stays as it is; anything else as getSafeValue.
Value elementsOf(const Value& v);

// JSON as toJSON writes it, and fromJSON's reader.
Result<std::string> writeJSON(const Value& v);
Result<Value> readJSON(std::string_view text);

// A parsed expression with the text its tokens point into.
struct parsedTree {
  std::string source;
  NodePtr root;
};

enum formatState { passThrough = 0, bracketOpen = 1, bracketClose = 2 };

class interperterImpl : public Interpreter {
 public:
  interperterImpl(const EvaluationEnvironment& env, Config config) : env_(env), config_(std::move(config)) {}

  Result<Value> Evaluate(std::string_view input, DefaultStatusCheck defaultStatusCheck) override;

  Result<Value> evaluateNode(const Node& node);
  Result<Value> evaluateVariable(const Node& node);
  Result<Value> evaluateIndexAccess(const Node& node);
  Result<Value> evaluateLogicalCompare(const Node& node);
  Result<Value> evaluateFuncCall(const Node& node);

  // The built-in functions, over evaluated arguments.
  Result<Value> contains(const Value& search, const Value& item);
  Value startsWith(const Value& text, const Value& prefix);
  Value endsWith(const Value& text, const Value& suffix);
  Result<Value> format(const std::vector<Value>& args);
  Value join(const std::vector<Value>& args);
  Result<Value> toJSON(const Value& v);
  Result<Value> fromJSON(const Value& v);
  Result<Value> hashFiles(const std::vector<Value>& args);
  Result<Value> jobSuccess();
  Result<Value> jobFailure();
  Value stepSuccess();
  Value stepFailure();
  Value cancelled();

 private:
  std::string_view jobStatus();
  // The context named, from the environment's maker when it makes it.
  const Value& context(std::string_view name, const Value& field);
  // The results of the jobs the current job needs, directly or through
  // other jobs, each job once.
  Result<std::vector<std::string>> neededResults() const;

  const EvaluationEnvironment& env_;
  Config config_;
  std::map<std::string, Value, std::less<>> made_;  // by the environment's MakeContext
  // The last expression this interpreter parsed, so that a condition
  // evaluated again needs not even the shared cache.
  std::string lastInput_;
  DefaultStatusCheck lastCheck_ = DefaultStatusCheckNone;
  std::shared_ptr<const parsedTree> lastTree_;
};

}  // namespace vellicor::exprparser
