/*
 * Loads workflow files into planners and turns chosen jobs into stages of runs. NewWorkflowPlanner
 * gathers candidate files from a recursive walk, a flat listing or a single path, keeps only .yml
 * and .yaml names, and decodes each through decodeWorkflow, which names the workflow and checks
 * its job ids; the first failing file fails the whole planner. Each Plan* call picks workflows and
 * job ids and hands them to createStages, which takes the needs closure, numbers the jobs, places
 * them level by level and explains any job left over. The per-workflow stages are then merged by
 * index into one plan. LookAheadPlan takes the same route for one file, without the planner's log
 * lines.
 */
#include "engine/pkg/model/planner.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "support/gofmt/gofmt.h"
#include "support/log/log.h"
#include "support/yaml/yaml.h"

namespace vellicor::model {

namespace fs = std::filesystem;
using support::Error;
using support::Fail;
using support::gofmt::Errorf;
using support::gofmt::Sprintf;

namespace {

// Returned by createStages when no job was placed, and by PlanJob when no workflow holds the job.
const char* const kNoStages =
    "Could not find any stages to run. View the valid jobs with `vellicor_runner exec --list`. Use "
    "`vellicor_runner exec --help` to find how to filter by Job ID/Workflow/Event Name";

struct Candidate {
  std::string name;     // base name
  std::string dirPath;  // the directory holding it
};

// Formats an OS error as "<op> <path>: <reason>", the shape used for the open, abs and stat
// failures.
Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return Errorf("%s %s: %s", op, path, ec.message());
}

// Depth-first, entries of each directory in name order.
Error walk(const fs::path& dir, std::vector<Candidate>& out, support::log::Entry& logger) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Listing stops at the first error, and a directory that cannot be opened or listed fails the
  // whole walk.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return fsError("open", dir.string(), ec);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::error_code tec;
    // symlink_status looks at the link itself, so a link to a directory becomes a candidate file
    // and is never walked into. An entry whose status cannot be read is not a directory either, so
    // it becomes a candidate too.
    if (e.symlink_status(tec).type() == fs::file_type::directory) {
      if (Error err = walk(e.path(), out, logger)) return err;
      continue;
    }
    // Every non-directory entry is kept and logged here, whatever its extension; the extension
    // filter is applied later, in NewWorkflowPlanner.
    std::string base = e.path().filename().string();
    logger.Debugf("Found workflow '%s' in '%s'", base, e.path().string());
    out.push_back({base, dir.string()});
  }
  return {};
}

// Checks only the exact lower-case suffix after the last dot: "a.yml" and "b.yaml" pass, while
// "UPPER.YML" and "notes" do not.
bool hasWorkflowExtension(const std::string& base) {
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(base).substr(dot);
  return ext == ".yml" || ext == ".yaml";
}

// File is always set to `name`, Name falls back to it when the text gives none, and a bad job id
// fails the workflow. End of input is reported as an empty file, e.g. "unable to read workflow
// 'ci.yml': file is empty: EOF"; any other decode error becomes "workflow is not valid. '<name>':
// ...".
support::Result<std::shared_ptr<Workflow>> decodeWorkflow(std::string_view text, const std::string& name) {
  auto wf = ReadWorkflow(text);
  if (!wf) {
    if (support::Is(wf.error(), support::yaml::EndOfInput))
      return Fail(Errorf("unable to read workflow '%s': file is empty: %w", name, wf.error()));
    return Fail(Errorf("workflow is not valid. '%s': %w", name, wf.error()));
  }
  (*wf)->File = name;
  if ((*wf)->Name.empty()) (*wf)->Name = name;
  if (Error err = validateJobName(**wf)) return Fail(err);
  return *wf;
}

// Holds the decoded workflows in load order. Each Plan* call builds a fresh plan from them and
// never changes them.
class workflowPlanner final : public WorkflowPlanner {
 public:
  explicit workflowPlanner(std::vector<std::shared_ptr<Workflow>> workflows) : workflows(std::move(workflows)) {}

  // A workflow's events are added only when none of them is listed yet, so this is not a union.
  // With [push], [push, pull_request] and [schedule], the second workflow is passed over and
  // pull_request is missing. Duplicates within an added workflow stay, so "schedule" can appear
  // twice.
  std::vector<std::string> GetEvents() const override {
    std::vector<std::string> events;
    for (const auto& w : workflows) {
      auto on = w->On();
      bool seen = false;
      for (const auto& e : on) seen = seen || std::find(events.begin(), events.end(), e) != events.end();
      if (!seen) events.insert(events.end(), on.begin(), on.end());
    }
    std::sort(events.begin(), events.end());
    return events;
  }

  PlanResult PlanAll() override {
    PlanResult res{std::make_shared<Plan>(), {}};
    if (workflows.empty()) {
      support::log::Std().Debugf("no workflows found by planner");
      return res;
    }
    // Every workflow is planned even after one fails. res.Err keeps only the last failure, and a
    // failing workflow adds no stages.
    for (const auto& w : workflows) planInto(res, w, w->GetJobIDs());
    return res;
  }

  PlanResult PlanEvent(const std::string& eventName) override {
    PlanResult res{std::make_shared<Plan>(), {}};
    if (workflows.empty()) {
      support::log::Std().Debugf("no workflows found by planner");
      return res;
    }
    for (const auto& w : workflows) {
      auto events = w->On();
      // A workflow that lists no event can never match, so it is logged and skipped.
      if (events.empty()) {
        support::log::Std().Debugf("no events found for workflow: %s", w->File);
        continue;
      }
      // An event listed twice still plans the jobs once.
      if (std::find(events.begin(), events.end(), eventName) != events.end()) planInto(res, w, w->GetJobIDs());
    }
    return res;
  }

  PlanResult PlanJob(const std::string& jobName) override {
    PlanResult res{std::make_shared<Plan>(), {}};
    if (workflows.empty()) {
      support::log::Std().Debugf("no jobs found for workflow: %s", jobName);
      return res;
    }
    // Workflows that do not hold the job are passed over; the no-stages
    // error comes only when none holds it.
    bool anyHolds = false;
    for (const auto& w : workflows) {
      if (!w->Jobs.contains(jobName)) continue;
      anyHolds = true;
      planInto(res, w, {jobName});
    }
    if (!anyHolds) {
      res.Err = Error::New(kNoStages);
      support::log::Std().Warnf("%s", res.Err.Message());
    }
    return res;
  }

 private:
  // Stages are merged by index, so stage 0 of every planned workflow ends up in stage 0 of the
  // plan. On failure the method logs, overwrites res.Err and leaves the plan as it was.
  void planInto(PlanResult& res, const std::shared_ptr<Workflow>& w, const std::vector<std::string>& ids) {
    auto stages = createStages(w, ids);
    if (!stages) {
      support::log::Std().Warnf("%s", stages.error().Message());
      res.Err = stages.error();
      return;
    }
    res.Plan->mergeStages(*stages);
  }

  std::vector<std::shared_ptr<Workflow>> workflows;
};

}  // namespace

// Returns null when the run has no workflow; otherwise it returns whatever the workflow's GetJob
// gives for the id.
std::shared_ptr<model::Job> Run::Job() const {
  if (!Workflow) return nullptr;
  return Workflow->GetJob(JobID);
}

std::string Run::String() const {
  auto job = Job();
  // Falls back to the id when the job is missing or has an empty name.
  if (!job || job->Name.empty()) return JobID;
  return job->Name;
}

std::vector<std::string> Stage::GetJobIDs() const {
  std::vector<std::string> ids;
  for (const auto& r : Runs) ids.push_back(r->JobID);
  return ids;
}

size_t Plan::MaxRunNameLen() const {
  size_t n = 0;
  for (const auto& st : Stages)
    for (const auto& r : st->Runs) n = std::max(n, r->String().size());
  return n;
}

// Builds new Stage objects instead of appending to the existing ones, so a Stage shared with
// another plan is left unchanged. Example: stages [a],[b] merged with [x],[y],[z] give
// [a,x],[b,y],[z].
void Plan::mergeStages(const std::vector<std::shared_ptr<Stage>>& stages) {
  std::vector<std::shared_ptr<Stage>> merged(std::max(Stages.size(), stages.size()));
  for (size_t i = 0; i < merged.size(); i++) {
    merged[i] = std::make_shared<Stage>();
    if (i < Stages.size()) merged[i]->Runs = Stages[i]->Runs;
    if (i < stages.size())
      merged[i]->Runs.insert(merged[i]->Runs.end(), stages[i]->Runs.begin(), stages[i]->Runs.end());
  }
  Stages = std::move(merged);
}

// Reports the first invalid id in Jobs' iteration order. Only ASCII letters count as letters:
// "build", "_x" and "a-b" pass, while "1build", "b.c" and ids with bytes outside ASCII fail.
Error validateJobName(const Workflow& w) {
  auto valid = [](const std::string& id) {
    if (id.empty()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(id[0]) && id[0] != '_') return false;
    for (char c : id)
      if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
    return true;
  };
  for (const auto& [id, _] : w.Jobs) {
    if (!valid(id))
      return Errorf("workflow is not valid. '%s': Job name '%s' is invalid. Names must start with a letter or '_' and "
                    "contain only alphanumeric characters, '-', or '_'",
                    w.Name, id);
  }
  return {};
}

namespace {

// The needs closure of the given ids: each job of `w` that they name or
// that a job of the closure needs, with its needs list. Ids that name no
// job are passed over. More than kMaxPlannedJobs jobs is an error.
support::Result<std::map<std::string, std::vector<std::string>>> needsClosure(const std::shared_ptr<Workflow>& w,
                                                                              const std::vector<std::string>& jobIDs) {
  std::map<std::string, std::vector<std::string>> needs;
  std::vector<std::string> working = jobIDs;
  // Works in waves: each pass records the new jobs of `working` and gathers their needs as the
  // next wave, until a wave adds nothing. Ids already recorded are skipped, so shared needs and
  // cycles still end the loop.
  while (!working.empty()) {
    std::vector<std::string> next;
    for (const auto& id : working) {
      if (needs.contains(id)) continue;
      auto job = w->GetJob(id);
      // An id that names no job is dropped here; numberJobs later finds the job whose need named
      // it.
      if (!job) continue;
      // The bound is checked before the insert, so exactly kMaxPlannedJobs jobs pass and the next
      // distinct job fails. A chain of 1,001 jobs is refused when the whole chain is needed, but
      // planning only its first job passes.
      if (needs.size() == kMaxPlannedJobs) {
        return Fail(Error::New(BoundPassed, Sprintf("the workflow is not valid. %s (%s) has more than %d jobs to plan",
                                                    w->Name, w->File, kMaxPlannedJobs)));
      }
      auto n = job->Needs();
      next.insert(next.end(), n.begin(), n.end());
      needs.emplace(id, std::move(n));
    }
    working = std::move(next);
  }
  return needs;
}

// Jobs are numbered in the order of their ids.
struct NeedsGraph {
  // These point at the keys of the closure map, which must outlive the graph.
  std::vector<const std::string*> ids;
  std::vector<std::vector<std::size_t>> needs;      // job -> the distinct jobs it needs
  std::vector<std::optional<std::string>> missing;  // job -> the first need that is no job here
};

NeedsGraph numberJobs(const std::map<std::string, std::vector<std::string>>& closure) {
  NeedsGraph g;
  std::unordered_map<std::string_view, std::size_t> number;
  // The closure is a std::map, so ids come in sorted order and a lower job number always means an
  // earlier id.
  for (const auto& [id, list] : closure) {
    number.emplace(id, g.ids.size());
    g.ids.push_back(&id);
  }
  g.needs.resize(g.ids.size());
  g.missing.resize(g.ids.size());
  for (const auto& [id, list] : closure) {
    std::size_t job = number.at(id);
    for (const auto& n : list) {
      auto it = number.find(n);
      if (it != number.end()) {
        g.needs[job].push_back(it->second);
      } else if (!g.missing[job]) {
        g.missing[job] = n;
      }
    }
    // Sorting and removing duplicates makes a need listed several times, as in [b, a, b], count
    // once in unmet and put the job once in that need's waiting list.
    std::sort(g.needs[job].begin(), g.needs[job].end());
    g.needs[job].erase(std::unique(g.needs[job].begin(), g.needs[job].end()), g.needs[job].end());
  }
  return g;
}

// Why the jobs left out of every stage could not be placed: a need that
// names no job, or else a cycle, which each left-out job leads into (every
// one of them needs another left-out job).
Error unplacedError(const Workflow& w, const NeedsGraph& g, const std::vector<bool>& placed) {
  std::string head = Sprintf("unable to build dependency graph for %s (%s)", w.Name, w.File);
  for (std::size_t j = 0; j < g.ids.size(); ++j) {
    if (g.missing[j]) return Errorf("%s: job %q needs %q, which does not exist", head, *g.ids[j], *g.missing[j]);
  }
  // A left-out job with no missing need still has an unplaced need. So following the first
  // unplaced need from any left-out job never stops, and it must come back to a job already on the
  // path.
  std::size_t start = 0;
  while (start < placed.size() && placed[start]) ++start;
  // Reached only when every job is placed; the message is then just the head.
  if (start == placed.size()) return Error::New(head);
  std::vector<std::size_t> path;
  std::unordered_map<std::size_t, std::size_t> at;  // job -> its place on the path
  std::size_t job = start;
  while (!at.contains(job)) {
    at.emplace(job, path.size());
    path.push_back(job);
    std::size_t next = job;
    for (std::size_t n : g.needs[job]) {
      if (!placed[n]) {
        next = n;
        break;
      }
    }
    job = next;
  }
  // The cycle is the part of the path from the first visit of the repeated job; the jobs before it
  // only lead into it. Example: with a->c, b->d, c->b and d->c, the walk from a goes a,c,b,d and
  // meets c again. The cycle c,b,d is rotated to b,d,c and shown as "b -> d -> c -> b".
  std::vector<std::size_t> cycle(path.begin() + static_cast<std::ptrdiff_t>(at.at(job)), path.end());
  std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());  // from its first id
  // A job that needs itself forms a cycle of one.
  if (cycle.size() == 1) return Errorf("%s: job %q needs itself", head, *g.ids[cycle[0]]);
  // A long cycle is shown by its first jobs and its last.
  constexpr std::size_t kShown = 10;
  std::string text;
  for (std::size_t i = 0; i < cycle.size(); ++i) {
    // A cycle of more than 11 jobs shows jobs 0 to 9, then " -> ...", then its last job, so a
    // 500-job cycle reads "j1000 -> ... -> j1009 -> ... -> j1499". A cycle of 11 is shown whole.
    if (cycle.size() > kShown + 1 && i == kShown) {
      text += " -> ...";
      i = cycle.size() - 1;
    }
    if (i) text += " -> ";
    text += *g.ids[cycle[i]];
  }
  // The first job is repeated at the end to close the loop.
  return Errorf("%s: the needs of jobs %s -> %s form a cycle", head, text, *g.ids[cycle[0]]);
}

}  // namespace

support::Result<std::vector<std::shared_ptr<Stage>>> createStages(const std::shared_ptr<Workflow>& w,
                                                                  const std::vector<std::string>& jobIDs) {
  // Closure errors, such as the job bound, are passed on unchanged.
  auto closure = needsClosure(w, jobIDs);
  if (!closure) return Fail(closure.error());
  NeedsGraph g = numberJobs(*closure);

  // A job goes into the first stage after all of its needs are placed.
  // Each job counts the needs not yet placed; placing a stage counts down
  // the jobs that wait on it, so every need is looked at once. A need that
  // is no job here is never placed.
  const std::size_t count = g.ids.size();
  std::vector<std::size_t> unmet(count, 0);
  std::vector<std::vector<std::size_t>> waiting(count);  // job -> jobs that need it
  std::vector<std::size_t> ready;
  for (std::size_t job = 0; job < count; ++job) {
    // A missing need adds one count that no placement removes, so that job, and every job that
    // waits on it, stays unplaced. A self-need puts the job in its own waiting list, so its count
    // never reaches 0.
    unmet[job] = g.needs[job].size() + (g.missing[job] ? 1 : 0);
    for (std::size_t n : g.needs[job]) waiting[n].push_back(job);
    if (unmet[job] == 0) ready.push_back(job);
  }
  std::vector<std::shared_ptr<Stage>> stages;
  std::vector<bool> placed(count, false);
  std::size_t placedCount = 0;
  while (!ready.empty()) {
    // Sorting puts each stage's runs in id order. For example, b needs a, c needs a and b, and d
    // needs nothing give {a, d}, {b}, {c}.
    std::sort(ready.begin(), ready.end());
    auto stage = std::make_shared<Stage>();
    std::vector<std::size_t> next;
    for (std::size_t job : ready) {
      stage->Runs.push_back(std::make_shared<Run>(Run{w, *g.ids[job]}));
      placed[job] = true;
      for (std::size_t j : waiting[job]) {
        // A job becomes ready in the wave after its last need is placed, so it lands exactly one
        // stage after its deepest need.
        if (--unmet[j] == 0) next.push_back(j);
      }
    }
    placedCount += ready.size();
    stages.push_back(std::move(stage));
    ready = std::move(next);
  }
  // Some job never became ready, through a missing need or a cycle; unplacedError says which.
  if (placedCount != count) return Fail(unplacedError(*w, g, placed));
  // Nothing was placed: jobIDs is empty, or none of its ids names a job of the workflow.
  if (stages.empty()) return Fail(Error::New(kNoStages));
  return stages;
}

support::Result<std::shared_ptr<WorkflowPlanner>> NewWorkflowPlanner(const std::string& path, bool noWorkflowRecurse) {
  auto logger = support::log::Std();
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Fail(fsError("abs", path, ec));
  abs = abs.lexically_normal();
  // lexically_normal keeps "dir/" with an empty filename, and parent_path drops that empty part so
  // the base name and parent taken below are right. The root path has no relative part and is left
  // as it is.
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  // A path that does not exist fails here, as a stat error.
  auto st = fs::status(abs, ec);
  if (ec) return Fail(fsError("stat", abs.string(), ec));

  std::vector<Candidate> candidates;
  if (fs::is_directory(st)) {
    logger.Debugf("Loading workflows from '%s'", abs.string());
    // The flat listing keeps every top-level name, subdirectories included, so a directory named
    // like a workflow is read as a file below and fails. The recursive walk descends into such a
    // directory instead.
    if (noWorkflowRecurse) {
      std::vector<std::string> names;
      for (fs::directory_iterator it(abs, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
      if (ec) return Fail(fsError("open", abs.string(), ec));
      std::sort(names.begin(), names.end());
      for (auto& n : names) candidates.push_back({n, abs.string()});
    } else {
      logger.Debugf("Loading workflows recursively");
      if (Error err = walk(abs, candidates, logger)) return Fail(err);
    }
  } else {
    logger.Debugf("Loading workflow '%s'", abs.string());
    candidates.push_back({abs.filename().string(), abs.parent_path().string()});
  }

  std::vector<std::shared_ptr<Workflow>> workflows;
  for (const auto& c : candidates) {
    // Non-workflow names are dropped only here. Each kept file must open, read and decode, and the
    // first one that does not fails the whole planner.
    if (!hasWorkflowExtension(c.name)) continue;
    std::string full = (fs::path(c.dirPath) / c.name).string();
    std::ifstream in(full, std::ios::binary);
    if (!in) return Fail(Errorf("open %s: %s", full, support::ErrnoText(errno, support::ErrnoCase::System)));
    logger.Debugf("Reading workflow '%s'", full);
    std::ostringstream body;
    body << in.rdbuf();
    // Opening a directory may succeed, so a failed read, or a directory at this path, is reported
    // with the same "is a directory" text.
    if (in.bad() || fs::is_directory(full))
      return Fail(Errorf("workflow is not valid. '%s': read %s: is a directory", c.name, full));
    auto wf = decodeWorkflow(body.str(), c.name);
    if (!wf) return Fail(wf.error());
    workflows.push_back(*wf);
  }
  // Workflows keep the candidates' order: sorted names, taken depth first when walking.
  return std::shared_ptr<WorkflowPlanner>(std::make_shared<workflowPlanner>(std::move(workflows)));
}

// No file is read here; `name` only labels the workflow and becomes its default Name.
support::Result<std::shared_ptr<WorkflowPlanner>> NewSingleWorkflowPlanner(const std::string& name,
                                                                           std::string_view text) {
  support::log::Std().Debugf("Reading workflow %s", name);
  auto wf = decodeWorkflow(text, name);
  if (!wf) return Fail(wf.error());
  return std::shared_ptr<WorkflowPlanner>(
      std::make_shared<workflowPlanner>(std::vector<std::shared_ptr<Workflow>>{*wf}));
}

support::Result<std::shared_ptr<WorkflowPlanner>> NewSingleWorkflowPlanner(const std::string& name,
                                                                           support::Reader& in) {
  // A read failure is wrapped as a workflow error under `name`.
  auto text = support::ReadAll(in);
  if (!text) return Fail(Errorf("workflow is not valid. '%s': %w", name, text.error()));
  return NewSingleWorkflowPlanner(name, *text);
}

// Takes the workflows as given: no decoding, default name or job id check happens here.
std::shared_ptr<WorkflowPlanner> CombineWorkflowPlanner(std::vector<std::shared_ptr<Workflow>> workflows) {
  return std::make_shared<workflowPlanner>(std::move(workflows));
}

// Calls decodeWorkflow and createStages directly and returns their errors instead of logging them,
// so nothing is written to the log. The workflow is named after the file's base name.
support::Result<std::shared_ptr<Plan>> LookAheadPlan(const std::string& path, const std::string& eventName) {
  auto text = support::ReadFile(path);
  if (!text) return Fail(text.error());
  auto wf = decodeWorkflow(*text, fs::path(path).filename().string());
  if (!wf) return Fail(wf.error());
  auto plan = std::make_shared<Plan>();
  auto events = (*wf)->On();
  // A workflow that does not list the event gives an empty plan and no error.
  if (std::find(events.begin(), events.end(), eventName) == events.end()) return plan;
  auto stages = createStages(*wf, (*wf)->GetJobIDs());
  if (!stages) return Fail(stages.error());
  plan->mergeStages(*stages);
  return plan;
}

}  // namespace vellicor::model
