/*
 * Tests the planner through its public entry points. It covers staging of needs graphs and the
 * errors they raise, the bound on planned jobs, shortened cycle messages, the closure PlanJob
 * takes, loading a directory tree with merging across workflows, the look ahead's empty log,
 * construction errors and defaults, the job id rule, and GetEvents over combined workflows. Plans
 * are compared as lists of stages, each stage a sorted list of job ids.
 */
#include "engine/pkg/model/planner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/log/log.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::model {
namespace {

namespace fs = std::filesystem;

using testfixtures::TempDir;

// Each stage's job ids, sorted within the stage.
std::vector<std::vector<std::string>> stagesOf(const Plan& p) {
  std::vector<std::vector<std::string>> out;
  for (const auto& st : p.Stages) {
    auto ids = st->GetJobIDs();
    // Runs merged from several workflows are concatenated per stage in workflow order, so ids are
    // sorted here to compare without depending on that order.
    std::sort(ids.begin(), ids.end());
    out.push_back(ids);
  }
  return out;
}

std::shared_ptr<WorkflowPlanner> single(const std::string& name, const std::string& text) {
  auto p = NewSingleWorkflowPlanner(name, std::string_view(text));
  EXPECT_TRUE(p) << p.error().Message();
  return *p;
}

using Stages = std::vector<std::vector<std::string>>;

// In the first case a and d are ready at once, b waits on a, and c waits on b. In the error cases
// the plan has no stages, because a failing workflow adds none.
TEST(Planner, NeedsGraphTable) {
  struct Case {
    std::string jobs;
    Stages want;
    std::string err;
  } cases[] = {
      {"  a: {runs-on: x}\n  b: {runs-on: x, needs: a}\n  c: {runs-on: x, needs: [a, b]}\n  d: {runs-on: x}\n",
       {{"a", "d"}, {"b"}, {"c"}},
       ""},
      {"  a: {runs-on: x}\n  b: {runs-on: x, needs: a}\n  c: {runs-on: x, needs: a}\n  d: {runs-on: x, needs: [b, "
       "c]}\n",
       {{"a"}, {"b", "c"}, {"d"}},
       ""},
      {"  a: {runs-on: x, needs: b}\n  b: {runs-on: x, needs: a}\n",
       {},
       "unable to build dependency graph for w (w.yml): the needs of jobs a -> b -> a form a cycle"},
      {"  a: {runs-on: x, needs: ghost}\n",
       {},
       "unable to build dependency graph for w (w.yml): job \"a\" needs \"ghost\", which does not exist"},
      // The missing need is named before a cycle elsewhere; a job that
      // only leads into a cycle is not part of it.
      {"  a: {runs-on: x, needs: b}\n  b: {runs-on: x, needs: a}\n  c: {runs-on: x, needs: [a, zz]}\n",
       {},
       "unable to build dependency graph for w (w.yml): job \"c\" needs \"zz\", which does not exist"},
      {"  a: {runs-on: x, needs: c}\n  b: {runs-on: x, needs: d}\n  c: {runs-on: x, needs: b}\n  d: {runs-on: x, "
       "needs: c}\n  e: {runs-on: x}\n",
       {},
       "unable to build dependency graph for w (w.yml): the needs of jobs b -> d -> c -> b form a cycle"},
      {"  a: {runs-on: x}\n  b: {runs-on: x, needs: [a, a]}\n  c: {runs-on: x, needs: [b, a, b]}\n",
       {{"a"}, {"b"}, {"c"}},
       ""},
      {"  a: {runs-on: x, needs: a}\n  b: {runs-on: x}\n",
       {},
       "unable to build dependency graph for w (w.yml): job \"a\" needs itself"},
  };
  for (const auto& c : cases) {
    auto res = single("w.yml", "name: w\non: push\njobs:\n" + c.jobs)->PlanAll();
    EXPECT_EQ(res.Err.Message(), c.err);
    EXPECT_EQ(stagesOf(*res.Plan), c.want);
  }
}

// j0 needs nothing and each j<i> needs j<i-1>, so the expected plan has one job per stage.
std::string needsChain(int length) {
  std::string jobs = "  j0: {runs-on: x}\n";
  for (int i = 1; i < length; ++i) {
    jobs += "  j" + std::to_string(i) + ": {runs-on: x, needs: j" + std::to_string(i - 1) + "}\n";
  }
  return "name: w\non: push\njobs:\n" + jobs;
}

// A needs chain as long as a plan may hold, which took seconds when every
// job re-scanned the placed ones; its time is in planner_bench.
TEST(Planner, LongNeedsChain) {
  // The chain is exactly at the bound, so it must pass and give 1,000 stages of one job each.
  auto res = single("w.yml", needsChain(kMaxPlannedJobs))->PlanAll();
  ASSERT_FALSE(res.Err) << res.Err.Message();
  Stages want;
  for (size_t i = 0; i < kMaxPlannedJobs; ++i) want.push_back({"j" + std::to_string(i)});
  EXPECT_EQ(stagesOf(*res.Plan), want);
}

// Past the bound the plan is refused, whichever job is asked for, and
// whatever the shape: a chain, independent jobs, or one job's needs.
TEST(Planner, MoreJobsThanThePlanMayHold) {
  const std::string want = "the workflow is not valid. w (w.yml) has more than 1000 jobs to plan";
  // With 1,001 jobs, both PlanAll and PlanJob("j1000") take the whole chain as their closure and
  // pass the bound.
  auto chain = single("w.yml", needsChain(kMaxPlannedJobs + 1));
  EXPECT_EQ(chain->PlanAll().Err.Message(), want);
  EXPECT_EQ(chain->PlanJob("j1000").Err.Message(), want);
  // The first job needs none: planned alone it passes.
  auto first = chain->PlanJob("j0");
  EXPECT_FALSE(first.Err) << first.Err.Message();
  EXPECT_EQ(stagesOf(*first.Plan), (Stages{{"j0"}}));

  std::string wide = "name: w\non: push\njobs:\n";
  // 100,000 jobs with no needs: the closure stops at the 1,001st job, and the failed workflow adds
  // no stages.
  for (int i = 0; i < 100000; ++i) wide += "  j" + std::to_string(i) + ": {runs-on: x}\n";
  auto res = single("w.yml", wide)->PlanAll();
  EXPECT_EQ(res.Err.Message(), want);
  EXPECT_TRUE(res.Plan->Stages.empty());

  // `last` needs all 1,000 other jobs, so its closure holds 1,001 jobs even though the graph is
  // only one step deep.
  std::string needsAll = "name: w\non: push\njobs:\n  last:\n    runs-on: x\n    needs:\n";
  for (size_t i = 0; i < kMaxPlannedJobs; ++i) needsAll += "      - j" + std::to_string(i) + "\n";
  for (size_t i = 0; i < kMaxPlannedJobs; ++i) needsAll += "  j" + std::to_string(i) + ": {runs-on: x}\n";
  EXPECT_EQ(single("w.yml", needsAll)->PlanJob("last").Err.Message(), want);
}

// A cycle through many jobs is named by its first jobs and its last.
TEST(Planner, LongCycleIsShortenedInTheError) {
  std::string jobs = "name: w\non: push\njobs:\n";
  // j<1000+i> needs j<1000+(i+1)%500>, so j1499 needs j1000 and all 500 jobs form one cycle. j1000
  // is the first id, so the message starts there.
  for (int i = 0; i < 500; ++i) {
    jobs += "  j" + std::to_string(1000 + i) + ": {runs-on: x, needs: j" + std::to_string(1000 + (i + 1) % 500) + "}\n";
  }
  auto res = single("w.yml", jobs)->PlanAll();
  EXPECT_EQ(res.Err.Message(),
            "unable to build dependency graph for w (w.yml): the needs of jobs j1000 -> j1001 -> j1002 -> j1003 -> "
            "j1004 -> j1005 -> j1006 -> j1007 -> j1008 -> j1009 -> ... -> j1499 -> j1000 form a cycle");
}

TEST(Planner, PlanJobTakesItsNeedsOnly) {
  // c is not a need of b, so PlanJob("b") leaves it out. "nope" names no job in any workflow, so
  // the no-stages error comes back.
  auto p = single("w.yml", "on: push\njobs:\n  a: {runs-on: x}\n  b: {runs-on: x, needs: a}\n  c: {runs-on: x}\n");
  auto res = p->PlanJob("b");
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(stagesOf(*res.Plan), (Stages{{"a"}, {"b"}}));
  auto none = p->PlanJob("nope");
  EXPECT_TRUE(none.Plan->Stages.empty());
  EXPECT_EQ(none.Err.Message().rfind("Could not find any stages to run.", 0), 0u);
}

TEST(Planner, DirectoryTreeAndMerging) {
  TempDir d("planner");
  d.Write("one.yml", "on: push\njobs:\n  a: {runs-on: x}\n  b: {runs-on: x, needs: a}\n");
  d.Write("sub/two.yaml", "on: [push, pull_request]\njobs:\n  x: {runs-on: x}\n");
  d.Write("sub/deeper/three.yml", "on: [schedule, schedule]\njobs:\n  s: {runs-on: x}\n");
  // UPPER.YML fails the case-sensitive extension check, notes.txt is not a workflow, and dir.yml
  // is a directory that the recursive walk enters and finds empty.
  d.Write("UPPER.YML", "on: push\njobs:\n  u: {runs-on: x}\n");
  d.Write("notes.txt", "not yaml: [");
  fs::create_directories(d.path() / "dir.yml");

  auto p = NewWorkflowPlanner(d.path().string(), false);
  ASSERT_TRUE(p) << p.error().Message();
  auto all = (*p)->PlanAll();
  EXPECT_FALSE(all.Err);
  // Stage 0 merges a, s and x from three workflows; b, which needs a, is alone in stage 1.
  EXPECT_EQ(stagesOf(*all.Plan), (Stages{{"a", "s", "x"}, {"b"}}));
  // Files load in sorted walk order: one.yml (push), then sub/deeper/three.yml (schedule twice),
  // then sub/two.yaml (push, pull_request). two.yaml is skipped because push is already listed,
  // and three.yml's duplicate schedule stays.
  EXPECT_EQ((*p)->GetEvents(), (std::vector<std::string>{"push", "schedule", "schedule"}));
  EXPECT_EQ(stagesOf(*(*p)->PlanEvent("schedule").Plan), (Stages{{"s"}}));
  // A job held by one workflow of several: no error from the others.
  auto job = (*p)->PlanJob("x");
  EXPECT_FALSE(job.Err);
  EXPECT_EQ(stagesOf(*job.Plan), (Stages{{"x"}}));
  // Every run name here is one letter.
  EXPECT_EQ(all.Plan->MaxRunNameLen(), 1u);

  // Without recursion only the top level counts.
  auto flat = NewWorkflowPlanner(d.path().string(), true);
  ASSERT_FALSE(flat);  // the directory named dir.yml is read as a file
  EXPECT_NE(flat.error().Message().find("workflow is not valid. 'dir.yml'"), std::string::npos);
}

// A look ahead plans a file for an event as a planner over it does (the
// jobs of a workflow that has the event, with their needs), and logs
// nothing.
TEST(Planner, LookAheadPlansAsThePlannerDoes) {
  TempDir d("planner");
  d.Write("called.yml", "on: workflow_call\njobs:\n  a: {runs-on: x}\n  b: {runs-on: x, needs: a}\n");
  d.Write("pushed.yml", "on: push\njobs:\n  a: {runs-on: x}\n");
  d.Write("cycle.yml", "on: workflow_call\njobs:\n  a: {runs-on: x, needs: a}\n");
  auto out = std::make_shared<support::StringWriter>();
  // The standard logger's output goes to a string during the cases and is set back afterwards, so
  // the test can check that nothing was written.
  auto std = support::log::StandardLogger();
  auto oldOut = std->Output();
  std->SetOutput(out);
  // pushed.yml lacks workflow_call, so it plans nothing and raises no error. cycle.yml has no
  // name, so its file name fills both places in the message. none.yml does not exist, and only the
  // "open " prefix of its error is checked.
  struct Case {
    std::string file;
    Stages want;
    std::string error;
  } cases[] = {{"called.yml", {{"a"}, {"b"}}, ""},
               {"pushed.yml", {}, ""},
               {"cycle.yml", {}, "unable to build dependency graph for cycle.yml (cycle.yml): job \"a\" needs itself"},
               {"none.yml", {}, "open "}};
  for (const auto& c : cases) {
    auto plan = LookAheadPlan((d.path() / c.file).string(), "workflow_call");
    if (!c.error.empty()) {
      ASSERT_FALSE(plan) << c.file;
      EXPECT_TRUE(plan.error().Message().starts_with(c.error)) << plan.error().Message();
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(stagesOf(**plan), c.want) << c.file;
  }
  std->SetOutput(oldOut);
  EXPECT_EQ(out->str(), "");
}

TEST(Planner, ConstructionErrorsAndDefaults) {
  TempDir d("planner");
  // An empty file decodes to end of input, which is reported as an empty file, ending in EOF.
  d.Write("ci.yml", "");
  auto empty = NewWorkflowPlanner((d.path() / "ci.yml").string(), false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "unable to read workflow 'ci.yml': file is empty: EOF");

  d.Write("bad.yml", "on: push\njobs: [\n");
  auto bad = NewWorkflowPlanner((d.path() / "bad.yml").string(), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("workflow is not valid. 'bad.yml': ", 0), 0u);

  // A path that does not exist fails at stat.
  EXPECT_FALSE(NewWorkflowPlanner((d.path() / "missing").string(), false));

  // A directory with no .yml or .yaml file gives a planner with no workflows; planning and events
  // come back empty rather than as errors.
  d.Write("only/notes.txt", "x");
  auto nothing = NewWorkflowPlanner((d.path() / "only").string(), false);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE((*nothing)->PlanEvent("push").Plan->Stages.empty());
  EXPECT_TRUE((*nothing)->GetEvents().empty());

  // Name falls back to the file name. Job() fills a's empty name and gives it the condition
  // "success()", while b keeps its own name and its own if.
  auto p = single("given.yml", "on: push\njobs:\n  a: {runs-on: x}\n  b: {runs-on: x, name: Named, if: always()}\n");
  auto res = p->PlanAll();
  ASSERT_EQ(res.Plan->Stages.size(), 1u);
  for (const auto& run : res.Plan->Stages[0]->Runs) {
    EXPECT_EQ(run->Workflow->File, "given.yml");
    EXPECT_EQ(run->Workflow->Name, "given.yml");
    auto job = run->Job();
    EXPECT_FALSE(job->Name.empty());
    EXPECT_FALSE(job->If.Value().empty());
  }
  // Runs of a stage are in id order, so a comes first and b second.
  EXPECT_EQ(res.Plan->Stages[0]->Runs[0]->String(), "a");
  EXPECT_EQ(res.Plan->Stages[0]->Runs[0]->Job()->If.Value(), "success()");
  EXPECT_EQ(res.Plan->Stages[0]->Runs[1]->String(), "Named");
}

TEST(Planner, JobNameRule) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"build", true}, {"_x", true}, {"a-b", true}, {"1build", false}, {"b.c", false}, {"caf\xc3\xa9", false}};
  for (const auto& c : cases) {
    // The id is quoted in the YAML so that leading digits and dots reach the rule as written.
    auto p = NewSingleWorkflowPlanner("w.yml", "on: push\njobs:\n  \"" + c.id + "\": {runs-on: x}\n");
    EXPECT_EQ(static_cast<bool>(p), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(p.error().Message(),
                "workflow is not valid. 'w.yml': Job name '" + c.id +
                    "' is invalid. Names must start with a letter or '_' and contain only alphanumeric characters, "
                    "'-', or '_'");
    }
  }
}

TEST(Planner, CombineAndEventsNotAUnion) {
  auto w1 = ReadWorkflow("on: [push]\njobs:\n  a: {runs-on: x}\n", "1.yml");
  auto w2 = ReadWorkflow("on: [push, pull_request]\njobs:\n  b: {runs-on: x}\n", "2.yml");
  auto w3 = ReadWorkflow("on: [schedule]\njobs:\n  c: {runs-on: x}\n", "3.yml");
  // 2.yml lists push, which 1.yml already added, so its pull_request never shows up. All three
  // workflows are still planned for push, which gives a and b.
  auto p = CombineWorkflowPlanner({*w1, *w2, *w3});
  EXPECT_EQ(p->GetEvents(), (std::vector<std::string>{"push", "schedule"}));
  EXPECT_EQ(stagesOf(*p->PlanEvent("push").Plan), (Stages{{"a", "b"}}));
  // With no workflows, PlanAll gives an empty plan.
  EXPECT_TRUE(CombineWorkflowPlanner({})->PlanAll().Plan->Stages.empty());
}

}  // namespace
}  // namespace vellicor::model
