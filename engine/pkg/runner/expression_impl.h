// The evaluator of the engine over one interpreter, and the rewrite of a
// text with ${{ }} parts into one format() call. Used by the one thread
// that runs the job or step the evaluator was made for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/exprparser/interpreter.h"
#include "engine/pkg/model/action.h"
#include "engine/pkg/model/github_context.h"
#include "engine/pkg/runner/expression.h"

namespace vellicor::runner {

// The text as one format() call over its expressions; a text that is one
// whole ${{ }} stays as it is unless forceFormat is set. Errors:
// "unclosed expression." and "unclosed string.".
support::Result<std::string> rewriteSubExpression(const support::Context& ctx, const std::string& text,
                                                  bool forceFormat);

class expressionEvaluator final : public ExpressionEvaluator {
 public:
  // The interpreter reads the contexts of `env`, which the evaluator keeps.
  expressionEvaluator(std::unique_ptr<exprparser::EvaluationEnvironment> env, exprparser::Config config);

  support::Error EvaluateYamlNode(const support::Context& ctx, support::yaml::Node& node) override;
  support::Result<std::string> Interpolate(const support::Context& ctx, const std::string& text) override;
  support::Result<support::Value> evaluate(const support::Context& ctx, const std::string& expression,
                                           exprparser::DefaultStatusCheck defaultStatusCheck) override;

 private:
  using NodeResult = support::Result<std::optional<support::yaml::Node>>;
  NodeResult evaluateNode(const support::Context& ctx, const support::yaml::Node& node);
  NodeResult evaluateScalar(const support::Context& ctx, const support::yaml::Node& node);
  NodeResult evaluateSequence(const support::Context& ctx, const support::yaml::Node& node);
  NodeResult evaluateMapping(const support::Context& ctx, const support::yaml::Node& node);

  std::unique_ptr<exprparser::EvaluationEnvironment> env_;

 public:
  std::unique_ptr<exprparser::Interpreter> interpreter;
  // Set when a context could not be made (an input or secret of a called
  // workflow whose expression fails): every evaluation fails with it.
  support::Error broken;
};

}  // namespace vellicor::runner
