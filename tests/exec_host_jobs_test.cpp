// End-to-end tests of host jobs' folders and of how many jobs run at once,
// through the built program: runner.workspace holds only the workspace, so
// a step that empties it fails nothing; a step that removes the engine's
// folder fails its job with one line, and no other job; a stage runs no
// more jobs at once than the processors the runner may use.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "exec_testing.h"
#include "tests/fixtures/git_server.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using vellicor::testfixtures::GitServer;
using vellicor::testfixtures::WriteFile;

// How many lines of the output hold the text.
size_t linesHolding(const std::string& out, const std::string& text) {
  size_t n = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) n += contains(line, text);
  return n;
}

// Jobs to end a workflow with: `other` and `dependent`, which needs it,
// each of them printing that it ran.
const std::string kOtherJobs = R"(  other:
    runs-on: self-hosted
    steps:
      - run: echo other ran
  dependent:
    needs: other
    runs-on: self-hosted
    steps:
      - run: echo dependent ran
)";

// A step that empties runner.workspace (a job's `rm -rf` of its own
// folder, as clean-up steps do) succeeds, and so do the job's later steps,
// which get the workspace again, empty, and a remote action's post stage.
// Nothing of the run ends in an error, and the other job's dependent runs.
TEST(ExecHostJobsTest, AStepThatEmptiesRunnerWorkspaceFailsNothing) {
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("owner/tools");
  WriteFile(fs::path(work) / "stateful/action.yml", "runs:\n  using: node20\n  main: main.js\n  post: post.js\n");
  WriteFile(fs::path(work) / "stateful/main.js", "console.log('stateful main');\n");
  WriteFile(fs::path(work) / "stateful/post.js", "console.log('stateful post');\n");
  server.CommitAndPublish("owner/tools", "tools", "v1");

  Repo repo;
  repo.Workflow("w.yml", R"(name: w
on: push
jobs:
  wipe:
    runs-on: self-hosted
    steps:
      - uses: owner/tools/stateful@v1
      - run: |
          touch leftover
          echo "holds [$(ls -A "${{ runner.workspace }}")]"
          rm -rf "${{ runner.workspace }}"/*
      - if: always()
        run: echo "after the wipe in $(pwd) [$(ls -A)]"
)" + kOtherJobs);
  auto r = repo.Exec({"--default-actions-url", server.URL()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The workspace is all that runner.workspace holds.
  EXPECT_TRUE(printedBy(r.out, "w/wipe", "  | holds [hostexecutor]")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/wipe", "/work/hostexecutor []")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/wipe", "  | stateful post")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/wipe", "🏁  Job succeeded")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/dependent", "  | dependent ran")) << r.out;
  EXPECT_FALSE(contains(r.out + r.err, "Error occurred running finally")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "❌")) << r.out;
}

// A host job gets no service containers: one warning line of the job names
// those left out, and the job runs its steps as usual; a host job without
// services gets no such line.
TEST(ExecHostJobsTest, AHostJobSaysWhichServicesItLeavesOut) {
  Repo repo;
  repo.Workflow("w.yml", R"(name: w
on: push
jobs:
  queue:
    runs-on: self-hosted
    services:
      redis: {image: redis:7}
      postgres: {image: postgres:16}
    steps:
      - run: echo steps ran
  plain:
    runs-on: self-hosted
    steps:
      - run: echo plain ran
)");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string line = "This job runs on the host, which starts no service containers: its services ";
  EXPECT_TRUE(printedBy(r.out, "w/queue", line + "postgres, redis are left out")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/queue", "  | steps ran")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/plain", "  | plain ran")) << r.out;
  EXPECT_FALSE(printedBy(r.out, "w/plain", line)) << r.out;
}

// A step that removes the engine's folder of its job (beside
// runner.workspace), or everything in the job's own folder, fails that job
// with one line naming the folder; its always() step still runs, and the
// other job and its dependent run as usual.
TEST(ExecHostJobsTest, AVanishedEngineFolderFailsItsJobWithOneLine) {
  for (const std::string removes : {"\"${{ runner.workspace }}/../oxa\"", "\"${{ runner.workspace }}/..\"/*"}) {
    SCOPED_TRACE(removes);
    Repo repo;
    repo.Workflow("w.yml", R"(name: w
on: push
jobs:
  gone:
    runs-on: self-hosted
    steps:
      - run: rm -rf )" + removes +
                               R"(
      - if: always()
        run: echo always ran
)" + kOtherJobs);
    auto r = repo.Exec({});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(linesHolding(r.out, "/oxa, is gone: the step removed it"), 1u) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/gone", "The engine's folder of this job, ")) << r.out;
    EXPECT_FALSE(contains(r.out, "Unable to process file command")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/gone", "  | always ran")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/gone", "🏁  Job failed")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/dependent", "  | dependent ran")) << r.out;
    EXPECT_FALSE(contains(r.out + r.err, "Error occurred running finally")) << r.out << r.err;
    EXPECT_TRUE(contains(r.err + r.out, "Job 'w/gone' failed")) << r.err;
  }
}

// The first processor this process may run on.
int firstOwnCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) return i;
  return 0;
}

// A runner held to one processor runs the jobs of a stage one after the
// other: no job starts before the last has ended (each job's step writes
// when it starts and ends). Held by its affinity mask, and by a CPU quota
// of one processor in a group of a version 1 cpu hierarchy where this
// machine has one.
TEST(ExecHostJobsTest, ARunnerHeldToOneProcessorRunsOneJobAtATime) {
  struct Hold {
    std::string name;
    Args launcher;
  };
  std::vector<Hold> holds;
  if (const char* taskset = "/usr/bin/taskset"; ::access(taskset, X_OK) == 0)
    holds.push_back({"affinity", {taskset, "-c", std::to_string(firstOwnCPU())}});
  const fs::path cpuHierarchy = "/sys/fs/cgroup/cpu";
  const fs::path quotaGroup = cpuHierarchy / ("vellicor-test-" + std::to_string(::getpid()));
  struct RemoveGroup {
    fs::path group;
    ~RemoveGroup() { ::rmdir(group.c_str()); }
  } removeGroup{quotaGroup};
  if (::geteuid() == 0 && fs::exists(cpuHierarchy / "cpu.cfs_quota_us") && ::mkdir(quotaGroup.c_str(), 0755) == 0) {
    WriteFile(quotaGroup / "cpu.cfs_period_us", "100000\n");
    WriteFile(quotaGroup / "cpu.cfs_quota_us", "100000\n");
    holds.push_back(
        {"version 1 quota",
         {"/bin/sh", "-c", "echo $$ > '" + (quotaGroup / "cgroup.procs").string() + "' && exec \"$@\"", "sh"}});
  }
  if (holds.empty()) GTEST_SKIP() << "neither taskset nor a version 1 cpu hierarchy here";
  for (const Hold& hold : holds) {
    SCOPED_TRACE(hold.name);
    Repo repo;
    const std::string times = (repo.root() / "times").string();
    std::string yaml = "name: w\non: push\njobs:\n";
    for (int i = 0; i < 4; ++i) {
      yaml += "  j" + std::to_string(i) + ":\n    runs-on: self-hosted\n    steps:\n      - run: |\n" +
              "          echo \"start $(date +%s%N)\" >> '" + times + "'\n          sleep 0.3\n" +
              "          echo \"end $(date +%s%N)\" >> '" + times + "'\n";
    }
    repo.Workflow("w.yml", yaml);
    auto r = repo.Wait(
        repo.Start(Repo::ExecArgs("-self-hosted", {}), {}, -1, VELLICOR_BINARY_DIR "/vellicor_runner", hold.launcher));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream in(slurp(times));
    std::vector<std::string> order;
    for (std::string word, stamp; in >> word >> stamp;) order.push_back(word);
    ASSERT_EQ(order.size(), 8u) << slurp(times);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 2 ? "end" : "start") << slurp(times);
  }
}

}  // namespace
