// The workflow planner: loads workflow files and turns them into a plan of
// stages, each a list of job runs that may run side by side, every job in a
// later stage than the jobs it needs.
// A planner is used by one thread at a time; the plans it gives may be read
// by several threads at once.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/model/workflow.h"
#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::model {

// One job of one workflow to run.
struct Run {
  std::shared_ptr<model::Workflow> Workflow;
  std::string JobID;

  // The job's name (its id when it has none).
  std::string String() const;
  // The job record, or null; fills an empty name and condition.
  std::shared_ptr<model::Job> Job() const;
};

struct Stage {
  std::vector<std::shared_ptr<Run>> Runs;
  std::vector<std::string> GetJobIDs() const;
};

struct Plan {
  std::vector<std::shared_ptr<Stage>> Stages;
  // The longest run name in bytes; 0 without runs.
  size_t MaxRunNameLen() const;
  // Stage i of the plan gets the runs of stages[i] after its own.
  void mergeStages(const std::vector<std::shared_ptr<Stage>>& stages);
};

// A plan (never null, possibly without stages) and the last error met.
struct PlanResult {
  std::shared_ptr<model::Plan> Plan;
  support::Error Err;
};

class WorkflowPlanner {
 public:
  virtual ~WorkflowPlanner() = default;
  // The events of the workflows, sorted.
  virtual std::vector<std::string> GetEvents() const = 0;
  virtual PlanResult PlanAll() = 0;
  virtual PlanResult PlanEvent(const std::string& eventName) = 0;
  virtual PlanResult PlanJob(const std::string& jobName) = 0;
};

// Over a directory of workflow files (walked recursively unless told not
// to) or one file. Only ".yml" and ".yaml" files are read.
support::Result<std::shared_ptr<WorkflowPlanner>> NewWorkflowPlanner(const std::string& path, bool noWorkflowRecurse);
// Over one workflow read from `in`, named `name`.
support::Result<std::shared_ptr<WorkflowPlanner>> NewSingleWorkflowPlanner(const std::string& name,
                                                                           support::Reader& in);
support::Result<std::shared_ptr<WorkflowPlanner>> NewSingleWorkflowPlanner(const std::string& name,
                                                                           std::string_view text);
// Over exactly these workflows.
std::shared_ptr<WorkflowPlanner> CombineWorkflowPlanner(std::vector<std::shared_ptr<Workflow>> workflows);

// The plan for `eventName` of the workflow file at `path`, read and planned
// as a planner over that file plans it but without a log line: for a look
// ahead at a workflow before it runs. A file that cannot be read or planned
// is an error.
support::Result<std::shared_ptr<Plan>> LookAheadPlan(const std::string& path, const std::string& eventName);

// The most jobs that one workflow's plan may hold: the jobs asked for and
// every job they need. Since each stage holds at least one of them, a chain
// of needs is at most as long (1,000 stages). More is refused with "the
// workflow is not valid. <name> (<file>) has more than 1000 jobs to plan".
inline constexpr size_t kMaxPlannedJobs = 1000;

// Checks every job id of the workflow against the naming rule.
support::Error validateJobName(const Workflow& w);
// The stages of the given jobs and every job they need. A need that names
// no job, a job that needs itself and a cycle of needs are errors that name
// the jobs; so are more than kMaxPlannedJobs jobs.
support::Result<std::vector<std::shared_ptr<Stage>>> createStages(const std::shared_ptr<Workflow>& w,
                                                                  const std::vector<std::string>& jobIDs);

}  // namespace vellicor::model
