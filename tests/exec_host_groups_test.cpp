// End-to-end tests of host jobs' control groups through the built program:
// whatever a job does to its group, the run ends; a job holds no
// descriptor past its end; job groups stay below the group the runner was
// started in; a dead run's group goes with its directory, whoever sweeps
// it; and what a job leaves gets SIGTERM before SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exec_host_testing.h"
#include "exec_testing.h"
#include "tests/fixtures/processes.h"
#include "tests/fixtures/shell_wait.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using namespace std::chrono_literals;
using vellicor::testfixtures::KillAtEnd;
using vellicor::testfixtures::WriteFile;
using vellicor::testfixtures::ProcessesRunning;

// The file's first line.
std::string firstLine(const fs::path& p) {
  const std::string text = slurp(p);
  return text.substr(0, text.find('\n'));
}

// Whether pred holds within a minute.
bool eventually(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A workflow of one host job with these steps (lines of the list).
std::string hostJob(const std::string& steps) {
  return "name: w\non: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n" + steps;
}

// A step's shell line that names the step's control group $cg.
std::string groupLine(const std::string& root) { return "cg=" + root + "$(sed -n 's/^0:://p' /proc/self/cgroup)"; }

// A step that froze its own group ends as a time-out ends it (its process
// group killed), and the later steps start all the same; or the runner gets
// SIGTERM meanwhile. Either way the run ends, the frozen leftover gets
// SIGTERM (thawed for it) and nothing is left in the group, which is gone.
TEST(ExecHostGroupsTest, AJobThatFrozeItsGroupStillEnds) {
  const auto root = HostCgroupRoot();
  if (!root) GTEST_SKIP() << "host jobs get no control groups here";
  for (const bool signalRunner : {false, true}) {
    SCOPED_TRACE(signalRunner ? "SIGTERM to the runner" : "the frozen step killed");
    Repo repo;
    const std::string r = repo.root().string();
    const std::string tag = "51" + std::to_string(::getpid()) + (signalRunner ? "1" : "0");
    KillAtEnd cleanUp{{"sleep " + tag}};
    repo.Workflow("w.yml", hostJob(R"Y(      - run: |
          )Y" + groupLine(*root) + R"Y(
          echo "$cg" > ")Y" + r + R"Y(/group"
          setsid sh -c 'trap "echo term > )Y" +
                                   r + R"Y(/termed; exit 0" TERM; touch )Y" + r + R"Y(/trapped
            while :; do sleep 0.1; done' > /dev/null 2>&1 &
          sleep )Y" + tag + R"Y( > /dev/null 2>&1 &
          )Y" + vellicor::testfixtures::ShellWaitUntil("[ -e \"" + r + "/trapped\" ]") +
                                   R"Y(
          echo $$ > ")Y" + r + R"Y(/step.pid"
          echo 1 > "$cg/cgroup.freeze"
          sleep 600
      - if: always()
        run: echo after the frozen step
      - if: always()
        run: echo and one more
)Y"));
    pid_t runner = repo.Start(Repo::ExecArgs("-self-hosted", {}));
    ASSERT_TRUE(waitForFile(repo.root() / "step.pid"));
    const std::string group = firstLine(repo.root() / "group");
    ASSERT_TRUE(eventually([&] { return contains(slurp(group + "/cgroup.events"), "frozen 1"); })) << group;
    if (signalRunner) {
      ASSERT_EQ(::kill(runner, SIGTERM), 0);
    } else {
      ASSERT_EQ(::kill(-std::stoi(firstLine(repo.root() / "step.pid")), SIGKILL), 0);
    }
    auto ended = repo.Wait(runner);
    EXPECT_NE(ended.status, 0) << ended.out << ended.err;
    if (!signalRunner) {
      EXPECT_TRUE(contains(ended.out, "after the frozen step")) << ended.out;
      EXPECT_TRUE(contains(ended.out, "and one more")) << ended.out;
    }
    EXPECT_EQ(slurp(repo.root() / "termed"), "term\n") << ended.out;
    EXPECT_TRUE(ProcessesRunning("sleep " + tag).empty());
    EXPECT_FALSE(fs::exists(group));
  }
}

// A job lets its descriptors go when it ends, not when its stage does:
// 400 host jobs of one matrix run under the usual limit of 1,024 open
// files, and leave no directory behind.
TEST(ExecHostGroupsTest, AMatrixOfFourHundredJobsRunsUnderTheUsualDescriptorLimit) {
  const HostMode m = HostModesHere().front();
  SCOPED_TRACE(m.name);
  Repo repo;
  std::string values = "[0";
  for (int i = 1; i < 20; ++i) values += ", " + std::to_string(i);
  values += "]";
  repo.Workflow("w.yml", OneJobWorkflow("w", "m", "self-hosted", R"Y(    strategy:
      matrix:
        a: )Y") + values + R"Y(
        b: )Y" + values + R"Y(
    steps:
      - run: "true"
)Y");
  pid_t runner = repo.Start(Repo::ExecArgs("-self-hosted", {}), m.env);
  const struct rlimit limit { 1024, 1024 };
  ASSERT_EQ(::prlimit(runner, RLIMIT_NOFILE, &limit, nullptr), 0);
  auto ended = repo.Wait(runner);
  const std::string all = ended.out + ended.err;
  EXPECT_EQ(ended.status, 0) << all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
  std::size_t succeeded = 0;
  for (std::size_t at = all.find("Job succeeded"); at != std::string::npos; at = all.find("Job succeeded", at + 1))
    ++succeeded;
  EXPECT_EQ(succeeded, 400u);
  EXPECT_FALSE(contains(all, "too many open files"));
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(repo.root() / "cache" / "oxa", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".new-") || name.size() == 16) left.push_back(name);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

// The runner raises its own descriptor limit, but its children get the one
// it was started with: a run step, and a node action, which node itself
// raises to its hard limit as it does under any parent (the figure is that
// of node started directly with the runner's limit).
TEST(ExecHostGroupsTest, ChildrenGetTheDescriptorLimitTheRunnerWasStartedWith) {
  const HostMode m = HostModesHere().front();
  SCOPED_TRACE(m.name);
  Repo repo;
  WriteFile(repo.dir() / "act/action.yml", "runs:\n  using: node20\n  main: main.js\n");
  WriteFile(repo.dir() / "act/main.js",
            "const soft = (t) => t.split('\\n').find((l) => l.startsWith('Max open files')).split(/ +/)[3];\n"
            "console.log('node-soft=' + soft(require('fs').readFileSync('/proc/self/limits', 'utf8')));\n");
  repo.Workflow("w.yml", OneJobWorkflow("w", "build", "self-hosted",
                                        R"Y(    steps:
      - run: echo "run-soft=$(ulimit -Sn) run-hard=$(ulimit -Hn)" && cp -r ")Y" +
                                            (repo.dir() / "act").string() + R"Y(" .
      - uses: ./act
)Y"));
  const Args launcher = {"/bin/sh", "-c", "ulimit -Sn 1024 && ulimit -Hn 4096 && exec \"$0\" \"$@\""};
  auto ended = repo.Wait(
      repo.Start(Repo::ExecArgs("-self-hosted", {}), m.env, -1, VELLICOR_BINARY_DIR "/vellicor_runner", launcher));
  const std::string all = ended.out + ended.err;
  ASSERT_EQ(ended.status, 0) << all;
  EXPECT_TRUE(contains(all, "run-soft=1024 run-hard=4096")) << all;
  // What node makes of the same limits when started directly.
  const std::string probe = (repo.root() / "probe").string();
  Args direct = launcher;
  direct.insert(direct.end(), {"node", "-e",
                               "const l = require('fs').readFileSync('/proc/self/limits', 'utf8').split('\\n')"
                               ".find((l) => l.startsWith('Max open files')).split(/ +/)[3];"
                               "require('fs').writeFileSync('" +
                                   probe + "', l);"});
  std::vector<char*> argv;
  for (auto& a : direct) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(probe);
  std::string nodeAlone;
  std::getline(in, nodeAlone);
  ASSERT_FALSE(nodeAlone.empty());
  EXPECT_TRUE(contains(all, "node-soft=" + nodeAlone)) << nodeAlone << "\n" << all;
}

// A runner started in a group that has a limit keeps its jobs' groups below
// it, beside the leaf it moved into: the limit holds for them.
TEST(ExecHostGroupsTest, ARunnerInALimitedGroupKeepsItsJobsBelowIt) {
  const auto root = HostCgroupRoot();
  if (!root) GTEST_SKIP() << "host jobs get no control groups here";
  const std::string rel = "/vellicor-e2e-limited-" + std::to_string(::getpid());
  const std::string limited = *root + rel;
  ASSERT_EQ(::mkdir(limited.c_str(), 0755), 0) << limited;
  struct removeGroups {
    std::string path;
    ~removeGroups() {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(path, ec))
        if (e.is_directory()) ::rmdir(e.path().c_str());
      ::rmdir(path.c_str());
    }
  } cleanUp{limited};
  // Its leaf, a job's group and one group the job makes.
  std::ofstream(limited + "/cgroup.max.descendants") << "3";
  Repo repo;
  repo.Workflow("w.yml", hostJob(R"Y(      - run: |
          echo "job $(sed -n 's/^0:://p' /proc/self/cgroup)"
          echo "runner $(sed -n 's/^0:://p' /proc/$PPID/cgroup)"
          )Y" + groupLine(*root) +
                                 R"Y(
          mkdir "$cg/a" && echo "a made"
          mkdir "$cg/b" 2> /dev/null || echo "b refused"
)Y"));
  pid_t runner = repo.Start(Repo::ExecArgs("-self-hosted", {}), {}, -1, VELLICOR_BINARY_DIR "/vellicor_runner",
                            {"/bin/sh", "-c", "echo 0 > \"$0/cgroup.procs\" && exec \"$@\"", limited});
  auto ended = repo.Wait(runner);
  EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  EXPECT_TRUE(contains(ended.out, "job " + rel + "/job-")) << ended.out;
  EXPECT_TRUE(contains(ended.out, "runner " + rel + "/runner\n")) << ended.out;
  EXPECT_TRUE(contains(ended.out, "a made")) << ended.out;
  EXPECT_TRUE(contains(ended.out, "b refused")) << ended.out;
  std::vector<std::string> below;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(limited, ec))
    if (e.is_directory()) below.push_back(e.path().filename().string());
  EXPECT_EQ(below, std::vector<std::string>{"runner"}) << "the job's group is gone";
}

// A runner that a host job started, sweeping the action cache of a run
// that was killed, ends the processes in the dead job's group, which lies
// outside its own, and removes the group with the job's directory.
TEST(ExecHostGroupsTest, ARunnerThatAJobStartedSweepsADeadRunsGroup) {
  const auto root = HostCgroupRoot();
  if (!root) GTEST_SKIP() << "host jobs get no control groups here";
  Repo dead;
  const std::string d = dead.root().string();
  const std::string tag = "52" + std::to_string(::getpid());
  KillAtEnd cleanUp{{"sleep " + tag + "1", "sleep " + tag + "2"}};
  dead.Workflow("w.yml", hostJob(R"Y(      - run: |
          )Y" + groupLine(*root) +
                                 R"Y(
          echo "$cg" > ")Y" + d + R"Y(/group"
          setsid sleep )Y" + tag +
                                 R"Y(1 > /dev/null 2>&1 &
          touch ")Y" + d + R"Y(/started"
          sleep )Y" + tag + R"Y(2
)Y"));
  pid_t killed = dead.Start(Repo::ExecArgs("-self-hosted", {}));
  ASSERT_TRUE(waitForFile(dead.root() / "started"));
  ASSERT_TRUE(eventually([&] {
    return ProcessesRunning("sleep " + tag + "1").size() == 1 && ProcessesRunning("sleep " + tag + "2").size() == 1;
  }));
  const std::string deadGroup = firstLine(dead.root() / "group");
  const std::vector<fs::path> deadDirs = JobDirs(dead.root() / "cache" / "oxa");
  ASSERT_EQ(deadDirs.size(), 1u);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ::waitpid(killed, nullptr, 0);

  Repo outer;
  const std::string o = outer.root().string();
  vellicor::testfixtures::WriteFile(outer.root() / "inner/.tuvel/workflows/w.yml",
                                    "name: inner\non: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
                                    "      - run: echo inner ran\n");
  outer.Workflow("w.yml", hostJob(R"Y(      - run: |
          XDG_CACHE_HOME=")Y" + d +
                                  R"Y(/cache" ")Y" VELLICOR_BINARY_DIR R"Y(/vellicor_runner" exec -C ")Y" + o +
                                  R"Y(/inner" -i -self-hosted --artifact-server-path= --artifact-server-port 0
)Y"));
  auto ended = outer.Exec({});
  EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  EXPECT_TRUE(contains(ended.out, "inner ran")) << ended.out;
  EXPECT_TRUE(ProcessesRunning("sleep " + tag + "1").empty());
  EXPECT_TRUE(ProcessesRunning("sleep " + tag + "2").empty());
  EXPECT_FALSE(fs::exists(deadDirs[0]));
  EXPECT_FALSE(fs::exists(deadGroup)) << deadGroup;
}

// What a job leaves running gets SIGTERM first, and SIGKILL once the grace
// time is over: a leftover that notes the signal and runs on is noted once
// and then gone, in a control group and by the sweep alike.
TEST(ExecHostGroupsTest, WhatAJobLeavesGetsSigtermBeforeSigkill) {
  for (const HostMode& m : HostModesHere()) {
    SCOPED_TRACE(m.name);
    Repo repo;
    const std::string r = repo.root().string();
    repo.Workflow("w.yml", hostJob(R"Y(      - run: |
          setsid sh -c 'echo $$ > )Y" +
                                   r + R"Y(/left.pid; trap "echo term >> )Y" + r + R"Y(/termed" TERM
            while :; do sleep 0.1; done' > /dev/null 2>&1 &
          )Y" + vellicor::testfixtures::ShellWaitUntil("[ -s \"" + r + "/left.pid\" ]") +
                                   R"Y(
)Y"));
    auto ended = repo.Exec({}, m.env);
    EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
    EXPECT_EQ(slurp(repo.root() / "termed"), "term\n") << ended.out;
    const int left = std::stoi(firstLine(repo.root() / "left.pid"));
    EXPECT_TRUE(processGone(left));
    if (!processGone(left)) ::kill(left, SIGKILL);
  }
}

// A step that kills its own group through cgroup.kill (after which one
// kernel kills every process born in that group), or that leaves its group
// and removes it, does not take the job's later steps with it: the next
// step starts in the group made afresh at the same place, says so in a
// line naming the group, and the job's end leaves no group behind.
TEST(ExecHostGroupsTest, LaterStepsStartAfterAStepKilledOrRemovedItsGroup) {
  const auto root = HostCgroupRoot();
  if (!root) GTEST_SKIP() << "host jobs get no control groups here";
  struct Case {
    std::string name;
    std::string step;  // shell lines, $cg naming the step's group
    bool stepFails;
  };
  const std::vector<Case> cases = {
      {"killed", "echo 1 > \"$cg/cgroup.kill\"\n          sleep 30", true},
      {"removed", "echo $$ > " + *root + "/cgroup.procs\n          rmdir \"$cg\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    const std::string r = repo.root().string();
    repo.Workflow("w.yml", hostJob(R"Y(      - run: |
          )Y" + groupLine(*root) + R"Y(
          echo "$cg" > ")Y" + r + R"Y(/group"
          )Y" + c.step + R"Y(
      - if: always()
        run: |
          )Y" + groupLine(*root) + R"Y(
          echo "later step in $cg"
      - if: always()
        run: echo and one more
)Y"));
    auto ended = repo.Exec({});
    EXPECT_EQ(ended.status, c.stepFails ? 1 : 0) << ended.out << ended.err;
    const std::string group = firstLine(repo.root() / "group");
    ASSERT_FALSE(group.empty()) << ended.out;
    EXPECT_TRUE(contains(ended.out, "later step in " + group)) << ended.out;
    EXPECT_TRUE(contains(ended.out, "and one more")) << ended.out;
    EXPECT_TRUE(contains(ended.out, "The job's control group " + group + " took no process; made it afresh"))
        << ended.out;
    EXPECT_FALSE(contains(ended.out, "fork/exec")) << ended.out;
    EXPECT_FALSE(fs::exists(group));
  }
}

// A step (as root) that moves the runner itself into its job's control
// group does not make the runner end itself with the group: the runner
// leaves the group first and says so in a line, what the step left there
// still ends, the job's dependent and an unrelated job run, and the group
// is gone at the end.
TEST(ExecHostGroupsTest, ARunnerMovedIntoItsJobsGroupLeavesItBeforeEndingIt) {
  const auto root = HostCgroupRoot();
  if (!root) GTEST_SKIP() << "host jobs get no control groups here";
  Repo repo;
  const std::string r = repo.root().string();
  const std::string tag = "52" + std::to_string(::getpid());
  KillAtEnd cleanUp{{"sleep " + tag}};
  repo.Workflow("w.yml", R"Y(name: w
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - run: |
          )Y" + groupLine(*root) +
                             R"Y(
          echo "$cg" > ")Y" + r +
                             R"Y(/group"
          echo "runner is $(cat /proc/$PPID/comm)"
          echo $PPID > "$cg/cgroup.procs"
          sleep )Y" + tag + R"Y( > /dev/null 2>&1 &
      - run: echo second step ran
  after:
    needs: j
    runs-on: self-hosted
    steps:
      - run: echo after ran
  alone:
    runs-on: self-hosted
    steps:
      - run: echo alone ran
)Y");
  auto ended = repo.Exec({});
  EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  const std::string group = firstLine(repo.root() / "group");
  ASSERT_FALSE(group.empty()) << ended.out;
  EXPECT_TRUE(contains(ended.out, "| runner is vellicor_runner")) << ended.out;
  EXPECT_TRUE(contains(ended.out, "A step moved the runner itself (pid ")) << ended.out;
  EXPECT_TRUE(contains(ended.out, ") into the job's control group " + group +
                                      "; it was moved out before the group's processes were ended"))
      << ended.out;
  for (const char* line : {"| second step ran", "| after ran", "| alone ran"})
    EXPECT_TRUE(contains(ended.out, line)) << line << "\n" << ended.out;
  EXPECT_TRUE(ProcessesRunning("sleep " + tag).empty());
  EXPECT_FALSE(fs::exists(group));
}

}  // namespace
