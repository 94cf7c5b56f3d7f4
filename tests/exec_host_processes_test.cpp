// End-to-end tests of what a host job leaves on this machine: the
// processes its steps start end with it, in a control group of its own
// where the machine allows one and by the sweep of its process groups and
// marked processes elsewhere; and the directory and processes of a run that
// was killed go at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
using vellicor::testfixtures::ProcessesRunning;
using vellicor::testfixtures::StartOutsider;

// A process started after every other one the step left has ended, one
// that left by a new session and a double fork, and 1,100 in one process
// group, none of them carrying the job's mark, end with the job; a process
// outside the run does not. Without control groups the first cannot be
// told from any other process of the machine, and is left out, and the
// second keeps the mark.
TEST(ExecHostProcessesTest, WhatAJobStartsEndsWithIt) {
  int n = 0;
  for (const HostMode& m : HostModesHere()) {
    SCOPED_TRACE(m.name);
    Repo repo;
    const std::string tag = "34" + std::to_string(::getpid()) + std::to_string(n++);
    KillAtEnd cleanUp{{"sleep " + tag + "0", "sleep " + tag + "1", "sleep " + tag + "2", "sleep " + tag + "3"}};
    pid_t outsider = StartOutsider(tag + "0");
    std::string late = m.cgroup ? "( sleep 1; env -i sleep " + tag + "1 > /dev/null 2>&1 & ) > /dev/null 2>&1 &" : "";
    // Out of the step's group and session, its parents gone: without a
    // control group only the job's mark finds it.
    std::string away = m.cgroup ? "env -i sleep " : "sleep ";
    std::string waitLate = m.cgroup ? "wait_for 1 1" : "";
    repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"Y(    steps:
      - shell: bash
        run: |
          cat /proc/self/cgroup
          )Y") + late + R"Y(
          setsid sh -c '()Y" + away +
                               tag + R"Y(2 > /dev/null 2>&1 &) &' > /dev/null 2>&1
          i=0; while [ $i -lt 1100 ]; do env -i sleep )Y" +
                               tag + R"Y(3 > /dev/null 2>&1 & i=$((i+1)); done
      - shell: bash
        run: |
          wait_for() {
            i=0; while [ "$(pgrep -fx "sleep )Y" +
                               tag + R"Y($1" | wc -l)" != "$2" ]; do
              i=$((i+1)); [ $i -gt 1200 ] && exit 1; sleep 0.1; done
          }
          )Y" + waitLate + R"Y(
          wait_for 2 1
          wait_for 3 1100
          echo all running
)Y");
    auto r = repo.Exec({}, m.env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "all running")) << r.out;
    EXPECT_EQ(contains(r.out, "/job-"), m.cgroup) << r.out;
    EXPECT_TRUE(contains(r.out, "Ended the processes that the job's steps left running")) << r.out;
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ProcessesRunning("sleep " + tag + std::to_string(i)).empty()) << i;
    EXPECT_EQ(ProcessesRunning("sleep " + tag + "0"), std::vector<int>{outsider});
    ::kill(outsider, SIGKILL);
    ::waitpid(outsider, nullptr, 0);
  }
}

// A run killed with SIGKILL (the runner alone, not its process group)
// leaves its job's directory, which holds its scripts, and its step's
// processes; the next start removes the directory and, in a control group,
// ends the processes. The directory of a run that lives stays.
TEST(ExecHostProcessesTest, TheNextStartRemovesWhatAKilledRunLeft) {
  int n = 0;
  for (const HostMode& m : HostModesHere()) {
    SCOPED_TRACE(m.name);
    Repo repo;
    const fs::path cache = repo.root() / "cache" / "oxa";
    const std::string tag = "35" + std::to_string(::getpid()) + std::to_string(n++);
    KillAtEnd cleanUp{{"sleep " + tag + "1", "sleep " + tag + "2"}};
    const std::string root = repo.root().string();
    repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"Y(    steps:
      - run: |
          setsid sleep )Y") + tag +
                               R"Y(1 > /dev/null 2>&1 &
          touch ")Y" + root + R"Y(/started"
          sleep )Y" + tag + R"Y(2
)Y");
    pid_t killed = repo.Start(Repo::ExecArgs("-self-hosted", {}), m.env);
    ASSERT_TRUE(waitForFile(repo.root() / "started"));
    // The step's shell may not have started its last sleep yet on a busy
    // machine: wait for both before the runner is killed.
    for (int i = 0;
         i < 600 && (ProcessesRunning("sleep " + tag + "1").empty() || ProcessesRunning("sleep " + tag + "2").empty());
         ++i)
      ::usleep(50 * 1000);
    const std::vector<fs::path> left = JobDirs(cache);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ::waitpid(killed, nullptr, 0);
    EXPECT_TRUE(fs::exists(left[0] / "oxa"));
    EXPECT_EQ(ProcessesRunning("sleep " + tag + "1").size(), 1u);
    EXPECT_EQ(ProcessesRunning("sleep " + tag + "2").size(), 1u);

    // A run that lives meanwhile, with the same action cache.
    Repo liveRepo;
    const std::string liveRoot = liveRepo.root().string();
    liveRepo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"Y(    steps:
      - run: |
          touch ")Y") + liveRoot + R"Y(/started"
          )Y" + vellicor::testfixtures::ShellWaitUntil("[ -e \"" + liveRoot + "/release\" ]") +
                                   R"Y(
)Y");
    const std::vector<std::string> sharedCache{"XDG_CACHE_HOME=" + (repo.root() / "cache").string()};
    std::vector<std::string> liveEnv = m.env;
    liveEnv.insert(liveEnv.end(), sharedCache.begin(), sharedCache.end());
    pid_t live = liveRepo.Start(Repo::ExecArgs("-self-hosted", {}), liveEnv);
    ASSERT_TRUE(waitForFile(liveRepo.root() / "started"));
    std::vector<fs::path> liveDirs = JobDirs(cache);
    liveDirs.erase(std::remove(liveDirs.begin(), liveDirs.end(), left[0]), liveDirs.end());
    ASSERT_EQ(liveDirs.size(), 1u);

    repo.Workflow("w.yml",
                  "name: w\non: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n      - run: echo next\n");
    auto r = repo.Exec({}, m.env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(left[0])) << r.out;
    EXPECT_TRUE(fs::exists(liveDirs[0] / "oxa"));
    if (m.cgroup) {
      EXPECT_TRUE(ProcessesRunning("sleep " + tag + "1").empty());
      EXPECT_TRUE(ProcessesRunning("sleep " + tag + "2").empty());
    }

    std::ofstream(liveRepo.root() / "release") << "";
    auto lr = liveRepo.Wait(live);
    EXPECT_EQ(lr.status, 0) << lr.out << lr.err;
    EXPECT_TRUE(JobDirs(cache).empty());
  }
}

}  // namespace

namespace {

// A runner that a host job starts runs its own host jobs within that job's
// control group: the end of the outer job ends the inner runner and
// everything its jobs started.
TEST(ExecHostProcessesTest, ARunnerThatAJobStartedEndsWithThatJob) {
  if (!HostCgroupRoot()) GTEST_SKIP() << "host jobs get no control groups here";
  Repo repo;
  const std::string tag = "37" + std::to_string(::getpid());
  KillAtEnd cleanUp{{"sleep " + tag}};
  const std::string root = repo.root().string();
  vellicor::testfixtures::WriteFile(
      repo.root() / "inner/.tuvel/workflows/w.yml", OneJobWorkflow("inner", "j", "self-hosted", R"Y(    steps:
      - run: |
          cat /proc/self/cgroup > ")Y") + root + R"Y(/inner-cgroup"
          setsid sleep )Y" + tag + R"Y( > /dev/null 2>&1 &
          touch ")Y" + root + R"Y(/inner-started"
          sleep 600
)Y");
  repo.Workflow("w.yml", OneJobWorkflow("outer", "j", "self-hosted",
                                        R"Y(    steps:
      - run: |
          ( ")Y" VELLICOR_BINARY_DIR R"Y(/vellicor_runner" exec -C ")Y" +
                                            root + R"Y(/inner" -i -self-hosted \
              --artifact-server-path= --artifact-server-port 0 > ")Y" +
                                            root + R"Y(/inner.log" 2>&1 & )
          )Y" + vellicor::testfixtures::ShellWaitUntil("[ -e \"" + root + "/inner-started\" ]") +
                                            R"Y(
)Y"));
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err << slurp(repo.root() / "inner.log");
  const std::string group = slurp(repo.root() / "inner-cgroup");
  // The outer job's group, then the inner one's below it.
  const auto at = group.find("/job-");
  ASSERT_NE(at, std::string::npos) << group;
  EXPECT_NE(group.find("/job-", at + 1), std::string::npos) << group;
  EXPECT_TRUE(ProcessesRunning("sleep " + tag).empty());
}

// A leftover that a kill cannot end (here frozen by the version 1
// freezer, as a process stuck in the kernel is) is named as still running,
// never as ended; the job's other leftover is ended all the same.
TEST(ExecHostProcessesTest, ALeftoverThatOutlivesItsKillIsNamedAsLiving) {
  const fs::path freezer = "/sys/fs/cgroup/freezer";
  if (::geteuid() != 0 || ::access((freezer / "cgroup.procs").c_str(), W_OK) != 0)
    GTEST_SKIP() << "no version 1 freezer to write here";
  int n = 0;
  for (const HostMode& m : HostModesHere()) {
    SCOPED_TRACE(m.name);
    Repo repo;
    const std::string tag = "35" + std::to_string(::getpid()) + std::to_string(n++);
    const fs::path group = freezer / ("vellicor-test-" + tag);
    KillAtEnd cleanUp{{"sleep " + tag + "1", "sleep " + tag + "2"}};
    struct Thaw {
      fs::path group;
      ~Thaw() {
        std::ofstream(group / "freezer.state") << "THAWED\n";
        for (int i = 0; i < 200 && ::rmdir(group.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10000);
      }
    } thaw{group};
    repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"Y(    steps:
      - run: |
          mkdir -p )Y" + group.string() + R"Y(
          sleep )Y" + tag + R"Y(1 > /dev/null 2>&1 &
          echo $! > )Y" + group.string() + R"Y(/cgroup.procs
          echo FROZEN > )Y" + group.string() + R"Y(/freezer.state
          echo "frozen $!"
          sleep )Y" + tag + R"Y(2 > /dev/null 2>&1 &
)Y"));
    auto r = repo.Exec({}, m.env);
    const std::size_t at = r.out.find("| frozen ");
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    const std::size_t digits = r.out.find_first_not_of("0123456789", at + 9);
    const std::string frozen = r.out.substr(at + 9, digits - at - 9);
    ASSERT_FALSE(frozen.empty()) << r.out;
    EXPECT_TRUE(contains(r.out, "Could not end the processes that the job's steps left running (processes " + frozen +
                                    "): they were killed and still run"))
        << r.out;
    // The sweep ends the other one with the step's process group, which
    // is then not said to have ended: the frozen one is still in it.
    const std::size_t ended = r.out.find("Ended the processes that the job's steps left running");
    EXPECT_EQ(ended != std::string::npos, m.cgroup) << r.out;
    const std::string line = ended == std::string::npos ? "" : r.out.substr(ended, r.out.find('\n', ended) - ended);
    EXPECT_FALSE(contains(line, " " + frozen + " ") || contains(line, " " + frozen + ")")) << line;
    EXPECT_TRUE(ProcessesRunning("sleep " + tag + "2").empty());
    EXPECT_EQ(ProcessesRunning("sleep " + tag + "1").size(), 1u);
  }
}

}  // namespace
