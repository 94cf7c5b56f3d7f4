// The loggers of jobs and steps: every entry of a job carries the job's
// fields, and what it prints has secrets and masked values replaced. Any
// thread may make loggers; a job's loggers may log from several threads
// at once (the job's own and those that copy process output).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/common/line_writer.h"
#include "engine/pkg/common/masks.h"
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

// The mask list the context carries; without one a new empty list that no
// logger reads.
std::shared_ptr<MaskList> Masks(const Context& ctx);

// A child context carrying the composite action's mask list, whose logger
// masks with it. The list must outlive the context.
Context WithCompositeLogger(const Context& ctx, MaskList* masks);
// A child context whose logger appends the id to the "stepID" list.
Context WithCompositeStepLogger(const Context& ctx, const std::string& stepID);

// Where a step's output line too long to wait for may be cut so that the
// masker of the context's job logger still hides every secret in both
// parts; none when that logger does not mask.
common::PartialLineCut PartialLineCut(const Context& ctx);

// The error with its text masked as the context's job logger masks (the
// job's secrets and masks), keeping the error as its cause; the error
// itself when nothing in it is hidden. Errors that leave a job go through
// it, since whoever prints them has no masker of the job's.
Error MaskedError(const Context& ctx, Error err);

// The masks of a run (common::RunMasks): the values of the Config's
// secrets and `values` besides; none with InsecureSecrets.
std::shared_ptr<const common::RunMasks> NewRunMasks(const Config& config, std::vector<std::string> values = {});
// The Config's Masks, else the masks of its secrets (made once for each set
// of them). Every masker of the run starts from these.
std::shared_ptr<const common::RunMasks> RunMasksOf(const Config& config);
// The masker of a job: the run's masks and the job's mask list, which must
// outlive it; without a list, the run's masks alone.
std::shared_ptr<common::JobMasker> NewJobMasker(const Config& config, const MaskList* masks);

// The text with the run's masks hidden, as every job's log hides them; as
// it is with InsecureSecrets.
std::string MaskSecrets(const Config& config, std::string_view text);
// The error with its text so masked, keeping the error as its cause.
Error MaskSecrets(const Config& config, Error err);
// A formatter that hides the run's masks in every entry it formats (its
// message and text fields) before `inner` formats it: for the lines the
// process writes beside the jobs' own.
std::shared_ptr<support::log::Formatter> NewSecretsFormatter(std::shared_ptr<support::log::Formatter> inner,
                                                             const Config& config);

// A child context whose logger adds "stepNumber", "step", "stepID" and
// "stage".
Context withStepLogger(const Context& ctx, int stepNumber, const std::string& stepID, const std::string& stepName,
                       const std::string& stageName);

}  // namespace vellicor::runner
