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

class RunContext;
class step;

// Pieces of the evaluators of a run context.
model::JobContext getJobContext(RunContext& rc);
support::Value getStepsContext(const RunContext& rc);
support::Value getWorkflowVars(const RunContext& rc);
support::Value getStrategyContext(const RunContext& rc);
support::Value getNeedsContext(const RunContext& rc);
support::Value getJobsContext(const RunContext& rc);
// The inputs a called workflow's jobs get from the calling job.
support::Error setupWorkflowInputs(const support::Context& ctx, support::Value::Object& inputs, RunContext& rc);
// The inputs context; `s` may be null.
support::Result<support::Value> getEvaluatorInputs(const support::Context& ctx, RunContext& rc, step* s,
                                                   const model::GithubContext& github);
support::Result<support::Value> getWorkflowSecrets(const support::Context& ctx, RunContext& rc);
// hashFiles run by the script in the job's environment; the run context
// must outlive the function.
std::function<support::Result<support::Value>(const std::vector<support::Value>&)> getHashFilesFunction(
    const support::Context& ctx, RunContext* rc);

}  // namespace vellicor::runner
