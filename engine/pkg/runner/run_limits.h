// The bounds of one run of the engine, held across the workflows it calls:
// the threads its jobs run on and the job runs it makes. The plan executor
// of the run's own workflows sets them up; those of called workflows find
// them in the context. Any thread of the run may use them.
#pragma once

#include <cstddef>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/model/planner.h"
#include "engine/pkg/runner/runner.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::runner {

// The jobs of a run run on at most this many threads between them, the one
// that runs the plan included: a stage runs its runs side by side up to the
// machine's CPUs and a matrix its combinations up to its max-parallel, as
// far as these threads go. A job that calls a workflow runs the called jobs
// on its own thread and on whichever of these are free.
inline constexpr size_t kRunThreads = 64;

// The most job runs one run may make: every combination of every job's
// matrix is one, a job that calls a workflow is one and so is each job run
// of the called workflow, for every call. Room for a plan at its bound of
// jobs beside two matrices at theirs.
inline constexpr size_t kMaxJobRuns = 10000;

// Runs `stages`, the executor of `plan`'s stages, within the bounds of
// the run. Under a context that belongs to no run yet, the run starts here:
// first the plan's job runs are looked ahead at (lookAheadJobRuns), then
// the stages run on the run's worker pool of kRunThreads threads, and the
// run's first shortage of threads or memory ends it and is its result.
Error runWithinBounds(const Context& ctx, const Config* config, const model::Plan& plan,
                      const common::Executor& stages);

// Holds the job runs that `plan` will make, as far as they can be known
// before it runs (matrices as they are written, and the workflows that its
// jobs call from the workspace, read now), together with those the run has
// made so far, against kMaxJobRuns: past it, the error that names the bound
// and the workflow whose jobs pass it.
Error lookAheadJobRuns(const Context& ctx, const Config* config, const model::Plan& plan);

// Counts `n` job runs of a job of `workflow` that are about to start; past
// kMaxJobRuns for the run, the error that names the bound and the workflow.
Error countJobRuns(const Context& ctx, const model::Workflow& workflow, size_t n);

}  // namespace vellicor::runner
