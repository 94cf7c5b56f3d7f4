// The engine's expression evaluator: conditions, texts with ${{ }} parts
// and whole YAML values of a workflow, evaluated against the contexts of a
// job or a step. An evaluator is used by the one thread that runs the job
// (or step) it was made for.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/pkg/exprparser/interpreter.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/value/value.h"
#include "support/yaml/yaml.h"

namespace vellicor::runner {

class ExpressionEvaluator {
 public:
  virtual ~ExpressionEvaluator() = default;
  // Evaluates the expressions inside the node and writes the results into
  // it; on an error the node stays as it was.
  virtual support::Error EvaluateYamlNode(const support::Context& ctx, support::yaml::Node& node) = 0;
  // The text with every ${{ }} part replaced by its value; a text without
  // "${{" or without "}}" comes back unchanged. An expression that does not
  // parse or evaluate, or a value that is not a text, is an error
  // ("Unable to interpolate expression '%s': %s"): whatever runs the text
  // must not run.
  virtual support::Result<std::string> Interpolate(const support::Context& ctx, const std::string& text) = 0;
  // One expression.
  virtual support::Result<support::Value> evaluate(const support::Context& ctx, const std::string& expression,
                                                   exprparser::DefaultStatusCheck defaultStatusCheck) = 0;
};

// The truth of a condition evaluated with the implicit status check.
support::Result<bool> EvalBool(const support::Context& ctx, ExpressionEvaluator& evaluator,
                               const std::string& expression, exprparser::DefaultStatusCheck defaultStatusCheck);

// Whether the text holds "${{" and "}}" (each anywhere): only such a text
// is interpolated.
bool HasExpression(std::string_view text);

// Interpolation for texts that are only shown (step and job names): a
// failure is logged as a warning on the context's logger and gives "".
std::string InterpolateDisplay(const support::Context& ctx, ExpressionEvaluator& evaluator, const std::string& text);

}  // namespace vellicor::runner
