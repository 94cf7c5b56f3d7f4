// End-to-end tests of `exec` on this machine at the bounds of what a
// workflow may ask for: job graphs too large or malformed, and runs of too
// many job runs, end with a clear error and never a crash, and masking
// holds for lines too long to wait for and for many masks added by one
// step.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "exec_testing.h"
#include "tests/fixtures/git_server.h"

namespace {

using namespace e2etest;
using vellicor::testfixtures::GitServer;
using vellicor::testfixtures::WriteFile;

std::string chainWorkflow(int length) {
  std::string yaml = "on: push\njobs:\n  j0: {runs-on: self-hosted, steps: [{run: echo j0}]}\n";
  for (int i = 1; i < length; ++i) {
    yaml += "  j" + std::to_string(i) + ": {runs-on: self-hosted, needs: j" + std::to_string(i - 1) +
            ", steps: [{run: echo j" + std::to_string(i) + "}]}\n";
  }
  return yaml;
}

// A long chain of needs and a great many independent jobs: a dry run
// refuses both at once with the bound, where the chain took the runner
// down with its stack and the independent jobs never started. A runner
// built with a sanitizer reads the wide workflow a hundred times slower:
// there it has 5,000 jobs, still five times the bound.
TEST(ExecBoundsTest, TooManyJobsEndWithTheBoundNotACrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int width = 5000;
#else
  const int width = 100000;
#endif
  std::string wide = "on: push\njobs:\n";
  for (int i = 0; i < width; ++i)
    wide += "  j" + std::to_string(i) + ": {runs-on: self-hosted, steps: [{run: true}]}\n";
  struct Case {
    std::string name, yaml;
  } cases[] = {{"chain", chainWorkflow(15000)}, {"wide", wide}};
  for (const auto& c : cases) {
    Repo repo;
    repo.Workflow("w.yml", c.yaml);
    auto r = repo.Exec({"-n"});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err.substr(0, 2000);
    EXPECT_TRUE(contains(r.err, "the workflow is not valid. w.yml (w.yml) has more than 1000 jobs to plan"))
        << c.name << "\n"
        << r.err.substr(0, 2000);
  }
}

// A called workflow is planned under the same bound: its chain of needs
// ends the run with the bound (in the service, where a task reaches such a
// workflow through a remote call, it took the daemon down with it).
TEST(ExecBoundsTest, ACalledWorkflowPastTheBoundEndsTheRun) {
  Repo repo;
  std::string called = chainWorkflow(15000);
  called.replace(0, std::string("on: push").size(), "on: workflow_call");
  std::ofstream(repo.dir() / "big.yml") << called;
  repo.Workflow("w.yml", "on: push\njobs:\n  call:\n    uses: ./big.yml\n");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
  EXPECT_TRUE(contains(r.err, "Error: the workflow is not valid. big.yml (big.yml) has more than 1000 jobs to plan"))
      << r.err.substr(0, 2000);
}

// A chain as long as the bound allows is planned, one stage per job; a
// shorter one also runs, in order, in a dry run (each job of a dry run
// still costs the look for its leftover processes, so the chain that runs
// is kept short).
TEST(ExecBoundsTest, AChainAtTheBoundIsPlannedAndAChainRuns) {
  Repo repo;
  repo.Workflow("w.yml", chainWorkflow(1000));
  auto listed = repo.Exec({"--list"});
  EXPECT_EQ(listed.status, 0) << listed.err.substr(0, 2000);
  EXPECT_TRUE(contains(listed.out, "\n999    j999    j999")) << listed.out.substr(0, 500);

  repo.Workflow("w.yml", chainWorkflow(100));
  auto r = repo.Exec({"-n"});
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_LT(r.out.find("[w.yml/j98] 🏁  Job succeeded"), r.out.find("[w.yml/j99] ⭐ Run Main echo j99")) << r.out;
  EXPECT_NE(r.out.find("[w.yml/j99] 🏁  Job succeeded"), std::string::npos) << r.out;
}

// A job of a 64 x 64 matrix whose step leaves a mark.
std::string wideJob(const std::string& id, const std::string& mark, const std::string& uses = "") {
  std::string values;
  for (int i = 0; i < 64; ++i) values += (i ? ", " : "") + std::to_string(i);
  std::string yaml =
      "  " + id + ":\n    strategy:\n      matrix:\n        x: [" + values + "]\n        y: [" + values + "]\n";
  if (!uses.empty()) return yaml + "    uses: " + uses + "\n";
  return yaml + "    runs-on: self-hosted\n    steps: [{run: \"touch '" + mark + "'\"}]\n";
}

// The job runs of a run are bounded as a whole, matrices expanded and the
// jobs of called workflows counted for each call: past the bound the run
// ends with it before any job starts, where a thousand jobs of 4,096
// combinations each reached 4.46 GB before a step ran.
TEST(ExecBoundsTest, JobRunsPastTheBoundEndTheRunBeforeAnyJobStarts) {
  const std::string bound =
      "brings the run to more than 10000 job runs, counting each combination of a matrix and each job of a called "
      "workflow";
  struct Case {
    std::string name;
    int jobs;
    bool calls;
  } cases[] = {{"a thousand jobs of 4,096 combinations", 1000, false},
               {"fifty jobs of 4,096 combinations", 50, false},
               {"4,096 combinations calling a workflow of 4,096", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    const std::string mark = (repo.root() / "ran").string();
    std::string yaml = "on: push\njobs:\n";
    for (int j = 0; j < c.jobs; ++j)
      yaml += wideJob("j" + std::to_string(j), mark, c.calls ? "./.tuvel/workflows/called.yml" : "");
    repo.Workflow("w.yml", yaml);
    repo.Workflow("called.yml", "on: workflow_call\njobs:\n" + wideJob("inner", mark));
    auto r = repo.Exec({"-W", ".tuvel/workflows/w.yml"});
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
    EXPECT_TRUE(contains(r.err, "Error: the workflow is not valid. w.yml (w.yml) " + bound)) << r.err.substr(0, 2000);
    EXPECT_FALSE(contains(r.out, "⭐ Run")) << r.out.substr(0, 2000);
    EXPECT_FALSE(fs::exists(mark));
  }
}

// A workflow that comes from a repository is counted when it is read: the
// job that calls it fails with the bound, and none of its jobs starts.
TEST(ExecBoundsTest, ARemoteCalledWorkflowPastTheBoundRunsNothing) {
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("owner/flows");
  Repo repo;
  const std::string mark = (repo.root() / "ran").string();
  WriteFile(fs::path(work) / ".tuvel/workflows/wide.yml",
            "on: workflow_call\njobs:\n" + wideJob("a", mark) + wideJob("b", mark) + wideJob("c", mark));
  GitServer::Git(work, {"add", "-A"});
  GitServer::Git(work, {"commit", "--quiet", "-m", "wide"});
  server.Publish("owner/flows");
  repo.Workflow("w.yml", "on: push\njobs:\n  call:\n    uses: owner/flows/.tuvel/workflows/wide.yml@main\n");
  auto r = repo.Exec({"--vellicor-instance", server.URL()});
  EXPECT_EQ(r.status, 1) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
  EXPECT_TRUE(contains(r.out + r.err,
                       "the workflow is not valid. wide.yml (wide.yml) brings the run to more than 10000 job runs"))
      << r.out.substr(0, 2000) << r.err.substr(0, 2000);
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_FALSE(contains(r.out, "Job succeeded")) << r.out.substr(0, 2000);
}

TEST(ExecBoundsTest, ABrokenGraphNamesTheJobs) {
  struct Case {
    std::string jobs, want;
  } cases[] = {
      {"  a: {runs-on: self-hosted, steps: [{run: true}]}\n  b: {runs-on: self-hosted, needs: zz, steps: [{run: "
       "true}]}\n",
       "unable to build dependency graph for w.yml (w.yml): job \"b\" needs \"zz\", which does not exist"},
      {"  a: {runs-on: self-hosted, needs: b, steps: [{run: true}]}\n  b: {runs-on: self-hosted, needs: a, steps: "
       "[{run: true}]}\n",
       "unable to build dependency graph for w.yml (w.yml): the needs of jobs a -> b -> a form a cycle"},
      {"  a: {runs-on: self-hosted, needs: a, steps: [{run: true}]}\n",
       "unable to build dependency graph for w.yml (w.yml): job \"a\" needs itself"},
  };
  for (const auto& c : cases) {
    Repo repo;
    repo.Workflow("w.yml", "on: push\njobs:\n" + c.jobs);
    auto r = repo.Exec({"-n"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.want)) << r.err;
  }
}

// A line without an end is handed on when it passes 1 MiB; a secret that
// the cut would split, printed in two writes, stays whole and hidden.
TEST(ExecBoundsTest, ASecretAcrossTheCutOfALongLineStaysHidden) {
  Repo repo;
  repo.Workflow("w.yml", R"(on: push
jobs:
  a:
    runs-on: self-hosted
    steps:
      - env:
          S: ${{ secrets.LONG_LINE_SECRET }}
        run: |
          head -c 1048570 /dev/zero | tr '\0' x
          printf '%s' "${S:0:8}"
          sleep 0.5
          printf '%s\n' "${S:8}"
          echo after
)");
  const std::string secret = "Q7wK2pZr9mVx4TbN";
  auto r = repo.Exec({"-s", "LONG_LINE_SECRET=" + secret});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& part : {secret.substr(0, 8), secret.substr(8)}) {
    EXPECT_FALSE(contains(r.out + r.err, part)) << part;
  }
  EXPECT_TRUE(contains(r.out, "***")) << r.out.substr(r.out.size() > 500 ? r.out.size() - 500 : 0);
  EXPECT_TRUE(contains(r.out, "after"));
}

// The text each of a step's output lines shows ("[job]   | text").
std::vector<std::string> outputLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find("]   | "); at != std::string::npos) lines.push_back(line.substr(at + 6));
  }
  return lines;
}

// Lines longer than the 1 MiB after which a line is handed on in parts,
// whose first part ends where a secret may begin: the rest of the line
// comes after a pause, so the cut is made without it. Every part shows
// only masks: a short secret that begins a longer one, secrets that are
// prefixes of each other, a short secret repeated across the cut, three
// overlapping secrets whose last goes on after it.
TEST(ExecBoundsTest, NoPartOfALongLineShowsASecretThatMayBeginAtItsCut) {
  Repo repo;
  repo.Workflow("w.yml", R"(on: push
jobs:
  a:
    runs-on: self-hosted
    steps:
      - name: one
        run: |
          head -c 1048580 /dev/zero | tr '\0' a; sleep 0.5; echo SECRETTAIL-Zq7
      - name: two
        run: |
          awk 'BEGIN { for (i = 0; i < 150000; i++) printf "Zq7-abc" }'; sleep 0.5; echo defgh-long
      - name: three
        run: |
          awk 'BEGIN { for (i = 0; i < 349526; i++) printf "Xy9"; printf "Xy" }'; sleep 0.5; echo 9Xy9
      - name: four
        run: |
          awk 'BEGIN { for (i = 0; i < 150000; i++) printf "Kw3PjX8" }'; sleep 0.5; echo mQ7-tail-long
      - run: echo after
)");
  Args args;
  int n = 0;
  for (const char* secret :
       {"aaaa", "aaaaSECRETTAIL-Zq7", "Zq7-abc", "Zq7-abcdefgh-long", "Xy9", "Kw3Pj", "3PjX8", "X8mQ7-tail-long"}) {
    args.push_back("-s");
    args.push_back("S" + std::to_string(++n) + "=" + secret);
  }
  auto r = repo.Exec(args);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = outputLines(r.out);
  ASSERT_FALSE(lines.empty()) << r.out.substr(0, 2000);
  EXPECT_EQ(lines.back(), "after");
  lines.pop_back();
  // Each long line came in two parts at least.
  EXPECT_GE(lines.size(), 8u);
  for (const auto& line : lines) EXPECT_EQ(line.find_first_not_of('*'), std::string::npos) << line.substr(0, 200);
  for (const char* part : {"SECRETTAIL", "Zq7", "defgh", "Xy", "y9", "mQ7", "tail-long"})
    EXPECT_FALSE(contains(r.out + r.err, part)) << part;
}

// Command lines are read whole up to 4 MiB, whatever their length: a
// 3 MiB mask hides its value, printed again on a plain line of its own. A
// longer command line is never shown and does nothing, but the mask of an
// add-mask line past the bound counts as far as it was read; the line
// after it is read as ever.
TEST(ExecBoundsTest, CommandLinesAreReadWholeUpToTheirBound) {
  Repo repo;
  repo.Workflow("w.yml", R"(on: push
jobs:
  a:
    runs-on: self-hosted
    steps:
      - id: big
        name: big
        run: |
          value() { printf "$1"; head -c "$2" /dev/zero | tr '\0' "$3"; }
          value '::add-mask::WHOLE-' 3145728 w; echo
          value 'WHOLE-' 3145728 w; echo
          value '::add-mask::OVERLONG-' 5242880 o; echo
          value 'OVERLONG-' 5242880 o; echo
          value '::set-output name=huge::SETOUT-' 5242880 s; echo
          value '::' 5242880 c; echo
          echo "::set-output name=small::fine"
      - run: |
          echo "huge [${{ steps.big.outputs.huge }}] small [${{ steps.big.outputs.small }}]"
)");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string all = r.out + r.err;
  for (const char* value : {"WHOLE-", "wwwww", "OVERLONG-", "SETOUT-", "sssss", "ccccc"})
    EXPECT_FALSE(contains(all, value)) << value;
  auto lines = outputLines(r.out);
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("***")) << r.out.substr(0, 3000);
  // The value past the bound was never read as part of the mask.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("***ooo"); }));
  EXPECT_TRUE(has("The add-mask command's line is longer than 4 MiB: its value is masked as far as it was read "
                  "(4 MiB), and the rest of the line is dropped"))
      << r.out.substr(0, 3000);
  EXPECT_TRUE(
      has("The set-output command's line is longer than 4 MiB: the command is ignored and its line is not shown"));
  EXPECT_TRUE(has("A line that begins like a workflow command is longer than 4 MiB: the command is ignored and its "
                  "line is not shown"));
  EXPECT_TRUE(has("huge [] small [fine]")) << r.out.substr(0, 3000);
}

// Many masks added by one step each hide their value from the lines after.
TEST(ExecBoundsTest, ManyMasksOfOneStepAllHide) {
  Repo repo;
  repo.Workflow("w.yml", R"(on: push
jobs:
  a:
    runs-on: self-hosted
    steps:
      - run: |
          for i in $(seq 1 3000); do echo "::add-mask::hidden-value-$i-z"; done
          for i in $(seq 1 3000); do echo "printed hidden-value-$i-z"; done
)");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "hidden-value-")) << r.out.substr(0, 2000);
  EXPECT_TRUE(contains(r.out, "printed ***"));
}

}  // namespace
