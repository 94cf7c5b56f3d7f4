// Test helpers of the engine: stand-ins for the job logger and the job
// executor beside the real evaluator, and a log hook that keeps what was
// logged.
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

// The real evaluator and conditions with stand-ins for the parts of a job
// run made elsewhere. The job logger
// stand-in gives the context a logger with the fields "job" and "jobID"
// that reports to `hook`; the job executor is `jobExecutor`.
inline jobParts standInParts(std::shared_ptr<RecordingHook> hook,
                             std::function<common::Executor(std::shared_ptr<RunContext>)> jobExecutor = {}) {
  jobParts p;
  jobParts real = defaultJobParts();
  p.newExpressionEvaluator = real.newExpressionEvaluator;
  p.evalBool = real.evalBool;
  p.withJobLogger = [hook](const support::Context& ctx, const std::string& jobID, const std::string& jobName,
                           const Config&, MaskList*, const model::Combination&) {
    return common::WithLogger(ctx, recordingLogger(hook).WithField("job", jobName).WithField("jobID", jobID));
  };
  p.newJobExecutor = std::move(jobExecutor);
  return p;
}

// The plan of every job of a workflow given as YAML text.
inline std::shared_ptr<model::Plan> planAll(std::string_view yaml,
                                            std::shared_ptr<model::Workflow>* workflow = nullptr) {
  auto planner = model::NewSingleWorkflowPlanner("workflow.yml", yaml);
  EXPECT_TRUE(planner.has_value()) << (planner ? "" : planner.error().Message());
  if (!planner) return std::make_shared<model::Plan>();
  auto result = (*planner)->PlanAll();
  EXPECT_FALSE(result.Err) << result.Err.Message();
  if (workflow && !result.Plan->Stages.empty()) *workflow = result.Plan->Stages[0]->Runs[0]->Workflow;
  return result.Plan;
}

}  // namespace vellicor::runner::testing
