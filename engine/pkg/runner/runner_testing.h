// Test helpers of the engine: stand-ins for the job logger and the job
// executor beside the real evaluator.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/exprparser/interpreter.h"
#include "engine/pkg/model/planner.h"
#include "engine/pkg/runner/job_parts.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/runner.h"
#include "support/log/log.h"
#include "support/text/hex.h"
#include "support/yaml/yaml.h"
#include "tests/fixtures/log_recorder.h"

namespace vellicor::runner::testing {

// The real evaluator and conditions with stand-ins for the parts of a job
// run made elsewhere. The job logger
// stand-in gives the context a logger with the fields "job" and "jobID"
// that reports to `hook`; the job executor is `jobExecutor`.
inline jobParts standInParts(std::shared_ptr<testfixtures::LogRecorder> hook,
                             std::function<common::Executor(std::shared_ptr<RunContext>)> jobExecutor = {}) {
  jobParts p;
  jobParts real = defaultJobParts();
  p.newExpressionEvaluator = real.newExpressionEvaluator;
  p.evalBool = real.evalBool;
  p.withJobLogger = [hook](const support::Context& ctx, const std::string& jobID, const std::string& jobName,
                           const Config&, MaskList*, const model::Combination&) {
    return common::WithLogger(ctx,
                              testfixtures::RecordingLogger(hook).WithField("job", jobName).WithField("jobID", jobID));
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

// hashFiles of files with these contents, in this order, computed as
// GitHub does: each file's SHA-256 digest fed into one overall SHA-256.
inline std::string filesDigest(const std::vector<std::string>& contents) {
  std::string digests;
  unsigned char d[SHA256_DIGEST_LENGTH];
  for (const std::string& c : contents) {
    SHA256(reinterpret_cast<const unsigned char*>(c.data()), c.size(), d);
    digests.append(reinterpret_cast<const char*>(d), sizeof d);
  }
  SHA256(reinterpret_cast<const unsigned char*>(digests.data()), digests.size(), d);
  return support::text::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

}  // namespace vellicor::runner::testing
