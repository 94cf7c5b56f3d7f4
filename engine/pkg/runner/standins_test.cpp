// Stand-ins, for the tests of the job pipeline and the steps, of the engine
// parts made elsewhere: the evaluators of a run, the github environment and
// the step logger. They go once the real ones are in the library.
#include <memory>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/runner/expression.h"
#include "engine/pkg/runner/logger.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/step.h"

namespace vellicor::runner {

namespace {

// The interpreter over the given environment, the run's matrix and steps,
// and the job's status from the job error slot.
class standInEvaluator final : public ExpressionEvaluator {
 public:
  standInEvaluator(RunContext& rc, const StringMap& env, const char* context) : context_(context), run_(rc.Run) {
    for (const auto& [k, v] : rc.Matrix) env_.Matrix[k] = v;
    for (const auto& [k, v] : env) env_.Env[k] = v;
    for (const auto& [k, v] : rc.StepResults) {
      if (v) env_.Steps[k] = v->AsValue();
    }
  }

  support::Result<support::Value> evaluate(const support::Context& ctx, const std::string& expression,
                                           exprparser::DefaultStatusCheck check) override {
    exprparser::EvaluationEnvironment env = env_;
    // The job status is worked out on each call from the context's job error slot, so a failure
    // recorded after this evaluator was made still shows as "failure"; the stored environment is
    // copied so that per-call field never sticks.
    env.Job = support::Value::Object{{"status", common::JobError(ctx) ? "failure" : "success"}};
    auto interpreter = exprparser::NewInterpeter(env, exprparser::Config{.Run = run_, .Context = context_});
    return interpreter->Evaluate(expression, check);
  }

  std::string Interpolate(const support::Context& ctx, const std::string& text) override {
    // Text lacking either "${{" or "}}" is handed back untouched, without making an interpreter.
    if (text.find("${{") == std::string::npos || text.find("}}") == std::string::npos) return text;
    std::string out;
    size_t pos = 0;
    // Each "${{ … }}" is replaced by its value coerced to a string; for "a ${{ x }} b" the
    // expression " x " is evaluated and the result is "a " + value + " b". An opening "${{" with
    // no "}}" after it stops the loop, and the rest is appended as it stands.
    for (size_t open; (open = text.find("${{", pos)) != std::string::npos;) {
      size_t close = text.find("}}", open);
      if (close == std::string::npos) break;
      out += text.substr(pos, open - pos);
      // Interpolated expressions take no default status check.
      auto v = evaluate(ctx, text.substr(open + 3, close - open - 3), exprparser::DefaultStatusCheckNone);
      if (!v) return {};
      out += exprparser::CoerceToString(*v);
      pos = close + 2;
    }
    return out + text.substr(pos);
  }

  // YAML nodes are left as they are and no error is reported.
  support::Error EvaluateYamlNode(const support::Context&, support::yaml::Node&) override { return {}; }

 private:
  exprparser::EvaluationEnvironment env_;
  std::string context_;
  std::shared_ptr<model::Run> run_;
};

}  // namespace

// Job-level evaluators read the run context's own environment and evaluate under the "job" context
// name.
std::shared_ptr<ExpressionEvaluator> RunContext::NewExpressionEvaluator(const Context&) {
  return std::make_shared<standInEvaluator>(*this, GetEnv(), "job");
}

std::shared_ptr<ExpressionEvaluator> RunContext::NewExpressionEvaluatorWithEnv(const Context&, const StringMap& env) {
  return std::make_shared<standInEvaluator>(*this, env, "job");
}

// A step's evaluator reads that step's environment and uses the "step" context name.
std::shared_ptr<ExpressionEvaluator> RunContext::NewStepExpressionEvaluator(const Context&, std::shared_ptr<step> s) {
  return std::make_shared<standInEvaluator>(*this, *s->getEnv(), "step");
}

model::GithubContext RunContext::getGithubContext(const Context&) { return {}; }

// Only CI is set here, and an existing CI value is overwritten with "true"; the github context
// passed in is not read.
StringMap RunContext::withGithubEnv(const Context&, const model::GithubContext&, StringMap env) {
  env["CI"] = "true";
  return env;
}

// An evaluation error is passed on unchanged; otherwise the value's truthiness is the result.
Result<bool> EvalBool(const Context& ctx, ExpressionEvaluator& evaluator, const std::string& expression,
                      exprparser::DefaultStatusCheck defaultStatusCheck) {
  auto v = evaluator.evaluate(ctx, expression, defaultStatusCheck);
  if (!v) return support::Fail(v.error());
  return exprparser::IsTruthy(*v);
}

Context withStepLogger(const Context& ctx, int stepNumber, const std::string& stepID, const std::string& stepName,
                       const std::string& stageName) {
  // The step id is logged as a one-element list, and the step number as a 64-bit integer.
  return common::WithLogger(ctx, common::Logger(ctx)
                                     .WithField("stepNumber", static_cast<int64_t>(stepNumber))
                                     .WithField("step", stepName)
                                     .WithField("stepID", std::vector<std::string>{stepID})
                                     .WithField("stage", stageName));
}

}  // namespace vellicor::runner
