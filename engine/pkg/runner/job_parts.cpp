#include "engine/pkg/runner/job_parts.h"

#include <vector>

#include "support/gofmt/gofmt.h"

namespace vellicor::runner {

jobParts& currentJobParts() {
  static jobParts parts;
  return parts;
}

Error missingJobParts() {
  const jobParts& p = currentJobParts();
  std::vector<std::string> missing;
  if (!p.newExpressionEvaluator) missing.push_back("expression evaluator");
  if (!p.evalBool) missing.push_back("condition evaluator");
  if (!p.withJobLogger) missing.push_back("job logger");
  if (missing.empty()) return {};
  return support::gofmt::Errorf("the engine cannot run jobs: no %v", missing);
}

}  // namespace vellicor::runner
