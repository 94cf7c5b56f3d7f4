// Test helpers of the engine: an evaluator on the real expression
// interpreter, stand-ins for the job logger and the job executor, and a
// log hook that keeps what was logged.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/exprparser/interpreter.h"
#include "engine/pkg/model/planner.h"
#include "engine/pkg/runner/job_parts.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/runner.h"
#include "support/log/log.h"
#include "support/yaml/yaml.h"

namespace vellicor::runner::testing {

// Evaluates with the real interpreter over the run's matrix and
// environment, judging status functions at job level. Interpolation
// replaces each ${{ }} part by the text of its value; YAML evaluation
// replaces scalars that hold expressions.
class InterpreterEvaluator final : public ExpressionEvaluator {
 public:
  explicit InterpreterEvaluator(RunContext& rc) {
    for (const auto& [k, v] : rc.Matrix) env_.Matrix[k] = v;
    for (const auto& [k, v] : rc.GetEnv()) env_.Env[k] = v;
    interpreter_ = exprparser::NewInterpeter(env_, exprparser::Config{.Run = rc.Run, .WorkingDir = "", .Context = "job"});
  }

  support::Result<support::Value> evaluate(const support::Context&, const std::string& expression,
                                           exprparser::DefaultStatusCheck check) override {
    return interpreter_->Evaluate(expression, check);
  }

  support::Result<std::string> Interpolate(const support::Context& ctx, const std::string& text) override {
    if (text.find("${{") == std::string::npos || text.find("}}") == std::string::npos) return text;
    std::string out;
    size_t pos = 0;
    for (size_t open; (open = text.find("${{", pos)) != std::string::npos;) {
      size_t close = text.find("}}", open);
      if (close == std::string::npos) break;
      out += text.substr(pos, open - pos);
      auto v = evaluate(ctx, text.substr(open + 3, close - open - 3), exprparser::DefaultStatusCheckNone);
      if (!v) return support::Fail(v.error());
      out += exprparser::CoerceToString(*v);
      pos = close + 2;
    }
    return out + text.substr(pos);
  }

  support::Error EvaluateYamlNode(const support::Context& ctx, support::yaml::Node& node) override {
    using support::yaml::Kind;
    switch (node.kind()) {
      case Kind::Scalar: {
        const std::string& text = node.Value();
        if (text.find("${{") == std::string::npos) return {};
        auto start = text.find("${{"), end = text.rfind("}}");
        auto v = evaluate(ctx, text.substr(start + 3, end - start - 3), exprparser::DefaultStatusCheckNone);
        if (!v) return v.error();
        node = support::yaml::FromValue(*v);
        return {};
      }
      case Kind::Sequence:
      case Kind::Mapping:
      case Kind::Document: {
        auto children = node.Children();
        for (auto& child : children) {
          if (auto err = EvaluateYamlNode(ctx, child)) return err;
        }
        node.SetChildren(std::move(children));
        return {};
      }
      default: return {};
    }
  }

 private:
  exprparser::EvaluationEnvironment env_;
  std::unique_ptr<exprparser::Interpreter> interpreter_;
};

// Keeps every entry's level, message and "jobResult" field.
class RecordingHook final : public support::log::Hook {
 public:
  struct Line {
    support::log::Level level;
    std::string message;
    std::string jobResult;
    std::string job;
  };
  bool Wants(support::log::Level) const override { return true; }
  support::Error Fire(support::log::Entry& e) override {
    std::lock_guard lock(mu);
    Line l{e.level, e.message, {}, {}};
    if (auto it = e.data().find("jobResult"); it != e.data().end()) l.jobResult = it->second.Text();
    if (auto it = e.data().find("job"); it != e.data().end()) l.job = it->second.Text();
    lines.push_back(std::move(l));
    return {};
  }
  bool Has(std::string_view message) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.message == message) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<Line> lines;
};

// A logger at trace level that writes nothing and hands every entry to
// the hook.
inline support::log::Entry recordingLogger(std::shared_ptr<RecordingHook> hook) {
  auto logger = std::make_shared<support::log::Logger>();
  logger->SetOutputDiscard();
  logger->SetLevel(support::log::Level::Trace);
  logger->AddHook(std::move(hook));
  return logger->AsEntry();
}

// Stand-ins for the parts of a job run made elsewhere. The job logger
// stand-in gives the context a logger with the fields "job" and "jobID"
// that reports to `hook`; the job executor is `jobExecutor`.
inline jobParts standInParts(std::shared_ptr<RecordingHook> hook,
                             std::function<common::Executor(std::shared_ptr<RunContext>)> jobExecutor = {}) {
  jobParts p;
  p.newExpressionEvaluator = [](const support::Context&, RunContext& rc) {
    return std::make_shared<InterpreterEvaluator>(rc);
  };
  p.evalBool = [](const support::Context& ctx, ExpressionEvaluator& ev, const std::string& expr,
                  exprparser::DefaultStatusCheck check) -> support::Result<bool> {
    auto v = ev.evaluate(ctx, expr, check);
    if (!v) return support::Fail(v.error());
    return exprparser::IsTruthy(*v);
  };
  p.withJobLogger = [hook](const support::Context& ctx, const std::string& jobID, const std::string& jobName,
                           const Config&, MaskList*, const model::Combination&) {
    return common::WithLogger(ctx, recordingLogger(hook).WithField("job", jobName).WithField("jobID", jobID));
  };
  p.newJobExecutor = std::move(jobExecutor);
  return p;
}

// The plan of every job of a workflow given as YAML text.
inline std::shared_ptr<model::Plan> planAll(std::string_view yaml, std::shared_ptr<model::Workflow>* workflow = nullptr) {
  auto planner = model::NewSingleWorkflowPlanner("workflow.yml", yaml);
  EXPECT_TRUE(planner.has_value()) << (planner ? "" : planner.error().Message());
  if (!planner) return std::make_shared<model::Plan>();
  auto result = (*planner)->PlanAll();
  EXPECT_FALSE(result.Err) << result.Err.Message();
  if (workflow && !result.Plan->Stages.empty()) *workflow = result.Plan->Stages[0]->Runs[0]->Workflow;
  return result.Plan;
}

}  // namespace vellicor::runner::testing
