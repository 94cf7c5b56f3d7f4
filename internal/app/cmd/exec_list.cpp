// `exec --list`: the planned jobs as a table.
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "engine/pkg/model/planner.h"
#include "internal/app/cmd/exec.h"
#include "support/log/log.h"

namespace vellicor::cmd {

namespace {

// The separator goes only between parts; an empty list gives "".
std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

void printList(const model::Plan& plan, support::Writer& out) {
  using Row = std::array<std::string, 6>;
  // The header is a row like the others, so it takes part in the column widths.
  std::vector<Row> rows{{"Stage", "Job ID", "Job name", "Workflow name", "Workflow file", "Events"}};
  std::map<std::string, int> jobIDs;
  for (size_t i = 0; i < plan.Stages.size(); ++i) {
    for (const auto& run : plan.Stages[i]->Runs) {
      auto job = run->Job();
      // A missing job, or one with an empty name, is shown by its ID.
      std::string name = job && !job->Name.empty() ? job->Name : run->JobID;
      const auto& w = *run->Workflow;
      // Only the workflow file's name is shown; its directory is dropped.
      rows.push_back({std::to_string(i), run->JobID, name, w.Name, std::filesystem::path(w.File).filename().string(),
                      joined(w.On(), ",")});
      // IDs are counted across all stages and workflows to spot duplicates.
      ++jobIDs[run->JobID];
    }
  }
  std::array<size_t, 6> widths{};
  for (const Row& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  // Every column except the last gets two extra spaces; for example, a "Stage" column 5 wide
  // prints "0" followed by 6 spaces.
  for (size_t c = 0; c + 1 < widths.size(); ++c) widths[c] += 2;

  std::string text;
  for (const Row& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) text += row[c] + std::string(widths[c] - row[c].size(), ' ');
    text += "\n";
  }
  if (std::any_of(jobIDs.begin(), jobIDs.end(), [](const auto& e) { return e.second > 1; })) {
    text += "\nDetected multiple jobs with the same job name, use `-W` to specify the path to the specific "
            "workflow.\n";
  }
  (void)out.Write(text);  // nothing to do when standard output is gone
}

// An explicit event is used before autodetection, and a job name is used before any event; a
// planning error is returned and nothing is printed.
support::Error runExecList(const support::Context&, model::WorkflowPlanner& planner, const executeArgs& args,
                           support::Writer& out) {
  auto log = support::log::Std();
  std::string filterEvent;
  if (!args.event.empty()) {
    filterEvent = args.event;
    log.Infof("Using chosed event for filtering: %s", filterEvent);
  } else if (args.autodetectEvent) {
    auto events = planner.GetEvents();
    if (!events.empty()) {
      // Only the first detected event is used for filtering; when none is detected, all jobs are
      // planned.
      filterEvent = events.front();
      log.Infof("Using first detected workflow event for filtering: %s", filterEvent);
    }
  }
  model::PlanResult planned;
  if (!args.job.empty()) {
    log.Infof("Preparing plan with a job: %s", args.job);
    planned = planner.PlanJob(args.job);
  } else if (!filterEvent.empty()) {
    log.Infof("Preparing plan for a event: %s", filterEvent);
    planned = planner.PlanEvent(filterEvent);
  } else {
    log.Infof("Preparing plan with all jobs");
    planned = planner.PlanAll();
  }
  if (planned.Err) return planned.Err;
  printList(*planned.Plan, out);
  return {};
}

}  // namespace vellicor::cmd
