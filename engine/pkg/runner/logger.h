// The loggers of jobs and steps: every entry of a job carries the job's
// fields, and what it prints has secrets and masked values replaced.
// Job and step loggers may be used from any thread, as support/log says of
// entries; the factory in the context is shared by every thread of the run.
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/model/matrix.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/runner.h"
#include "support/context/context.h"
#include "support/log/log.h"

namespace vellicor::runner {

// Supplies the loggers of jobs (the service's); the engine looks for one
// in the context.
class JobLoggerFactory {
 public:
  virtual ~JobLoggerFactory() = default;
  virtual std::shared_ptr<support::log::Logger> WithJobLogger() = 0;
};

Context WithJobLoggerFactory(const Context& ctx, std::shared_ptr<JobLoggerFactory> factory);

// A child context carrying the mask list and the job's logger, whose
// entries carry "job" (jobName), "jobID", "dryrun" and "matrix". The mask
// list must outlive the context.
Context WithJobLogger(const Context& ctx, const std::string& jobID, const std::string& jobName, const Config& config,
                      MaskList* masks, const model::Combination& matrix);

// A child context whose logger adds "stepNumber", "step", "stepID" and
// "stage".
Context withStepLogger(const Context& ctx, int stepNumber, const std::string& stepID, const std::string& stepName,
                       const std::string& stageName);

}  // namespace vellicor::runner
