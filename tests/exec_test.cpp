// End-to-end tests of `exec`: the built program runs whole workflows on
// this machine (`-i -self-hosted`) in temporary directories.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exec_testing.h"
#include "tests/fixtures/shell_wait.h"

// Declared for spawnAs, which passes the test's own environment to posix_spawn so that the
// outsider sleep runs with the same variables as the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using namespace std::chrono_literals;

// Values cross steps by two routes. One is the step files ($GITHUB_OUTPUT, $GITHUB_ENV,
// $GITHUB_PATH), read back after a step ends. The other is the set-output command, read from a
// step's printed lines. The third step checks both routes, a job-level env, and a tool that is
// found only through the PATH entry the first step added.
TEST(ExecTest, OutputsAndEnvironmentAcrossStepsThroughFilesAndCommands) {
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    env: {JOBVAR: job-level}
    steps:
      - id: files
        run: |
          echo "viafile=from-file" >> "$GITHUB_OUTPUT"
          echo "FROM_FILE=env-from-file" >> "$GITHUB_ENV"
          mkdir -p "$RUNNER_TEMP/bin" && printf '#!/bin/sh\necho tool-ran\n' > "$RUNNER_TEMP/bin/mytool"
          chmod +x "$RUNNER_TEMP/bin/mytool" && echo "$RUNNER_TEMP/bin" >> "$GITHUB_PATH"
      - id: commands
        run: echo "::set-output name=viacmd::from-command"
      - run: |
          echo "got ${{ steps.files.outputs.viafile }} and ${{ steps.commands.outputs.viacmd }}"
          echo "env $FROM_FILE $JOBVAR $OXA_EXEC $VELLICOR_ACTIONS"
          mytool
)"));
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "got from-file and from-command")) << r.out;
  // The expected line reads the variables in order: FROM_FILE from the first step's env file,
  // JOBVAR from the job, then OXA_EXEC and VELLICOR_ACTIONS, both of which the run must have set
  // to true.
  EXPECT_TRUE(contains(r.out, "env env-from-file job-level true true")) << r.out;
  EXPECT_TRUE(contains(r.out, "tool-ran")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
  // The job's private directory is gone; the cache directory stays.
  EXPECT_TRUE(fs::exists(repo.root() / "cache/oxa"));
  // Each entry still under cache/oxa is reported. A single leftover job folder therefore fails the
  // test, while the emptied directory itself passes.
  for (const auto& e : fs::directory_iterator(repo.root() / "cache/oxa")) ADD_FAILURE() << "left behind: " << e.path();
}

// runner.workspace is the job's own folder holding its workspace: legs
// that build in it (cmake -B ${{ runner.workspace }}/build) never meet.
TEST(ExecTest, RunnerWorkspaceIsEachJobsOwnFolderAroundItsWorkspace) {
  Repo repo;
  // Two matrix legs run the same step. Each checks that runner.workspace equals $RUNNER_WORKSPACE
  // and is the parent of $GITHUB_WORKSPACE. The mkdir of build has no -p, so it would fail if both
  // legs shared one folder.
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"Y(    strategy: {matrix: {leg: [a, b]}}
    steps:
      - run: |
          test -n "${{ runner.workspace }}" && test "${{ runner.workspace }}" = "$RUNNER_WORKSPACE"
          test "$(dirname "$GITHUB_WORKSPACE")" = "${{ runner.workspace }}"
          mkdir "${{ runner.workspace }}/build" && echo "leg ${{ matrix.leg }} in ${{ runner.workspace }}"
)Y"));
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> folders;
  for (const char* leg : {"leg a in ", "leg b in "}) {
    size_t at = r.out.find(leg);
    ASSERT_NE(at, std::string::npos) << r.out;
    // "leg a in " and "leg b in " are nine characters long, so the folder starts at at + 9 and
    // runs to the end of the line. For "leg a in /x/cache/1\n" found at 0, the newline is at 19,
    // and substr(9, 10) gives "/x/cache/1".
    std::string folder = r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
    // The folder must lie under the test's own cache directory, not somewhere else on the machine.
    EXPECT_TRUE(folder.starts_with((repo.root() / "cache").string())) << folder;
    folders.push_back(folder);
  }
  EXPECT_NE(folders[0], folders[1]);
  // Both legs' folders are removed once the run ends.
  for (const auto& f : folders) EXPECT_FALSE(fs::exists(f)) << "left behind: " << f;
}

TEST(ExecTest, MatrixNeverRunsMoreThanMaxParallel) {
  Repo repo;
  const fs::path meet = repo.root() / "meet";
  fs::create_directories(meet);
  // Four combinations under max-parallel 2 share the folder meet. Each marks itself inside with
  // run.N, waits for a partner, records the count it saw, marks done.N and leaves. A step gives up
  // with exit 9 after 6000 rounds of 0.01 s, about a minute, so a runner that never lets two run
  // side by side fails instead of hanging.
  repo.Workflow("w.yml", OneJobWorkflow("w", "m", "self-hosted", R"W(    strategy:
      max-parallel: 2
      matrix:
        n: [1, 2, 3, 4]
    steps:
      - run: |
          d=")W") + meet.string() +
                             R"W("
          count() { ls "$d" | grep -c "^$1\." ; }
          touch "$d/run.${{ matrix.n }}"
          # the barrier: wait for a partner inside at once, unless every
          # other combination is done (the last one may be alone); what
          # is kept is the count that let it through (a partner that saw
          # it may have left since)
          i=0; seen=$(count run)
          while [ "$seen" -lt 2 ] && [ "$(count done)" -lt 3 ]; do
            i=$((i+1)); [ $i -gt 6000 ] && exit 9; sleep 0.01; seen=$(count run)
          done
          echo "$seen" > "$d/seen.${{ matrix.n }}"
          touch "$d/done.${{ matrix.n }}"
          rm "$d/run.${{ matrix.n }}"
)W");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Never more than two inside at once, and two did run side by side.
  int pairs = 0;
  // A count of 3 or more would mean max-parallel was broken. A count of 1 is allowed only for a
  // combination that passed the barrier because the three others were done.
  for (int n = 1; n <= 4; ++n) {
    std::string seen = slurp(meet / ("seen." + std::to_string(n)));
    EXPECT_TRUE(seen == "1\n" || seen == "2\n") << "combination " << n << " saw " << seen;
    pairs += seen == "2\n";
  }
  // At least two files holding 2 show that combinations did meet inside, so the limit was not met
  // by running everything one at a time.
  EXPECT_GE(pairs, 2);
}

TEST(ExecTest, NeedsWithOutputsAndJobResults) {
  Repo repo;
  // The first job maps its step's output to the job output value. The second job, which needs it,
  // reads that value and the first job's result through the needs context.
  repo.Workflow("w.yml", OneJobWorkflow("w", "first", "self-hosted", R"(    outputs:
      value: ${{ steps.s.outputs.v }}
    steps:
      - id: s
        run: echo "v=handed-on" >> "$GITHUB_OUTPUT"
  second:
    needs: first
    runs-on: self-hosted
    steps:
      - run: echo "second got ${{ needs.first.outputs.value }} after ${{ needs.first.result }}"
)"));
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "second got handed-on after success")) << r.out;
}

TEST(ExecTest, ConditionsContinueOnErrorTimeoutAndAFailingStep) {
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    steps:
      - if: ${{ false }}
        run: echo never-printed
      - continue-on-error: true
        run: exit 3
      - name: after the allowed failure
        run: echo still-running
      - name: too slow
        timeout-minutes: 0
        continue-on-error: true
        run: sleep 30
      - name: fails
        run: exit 4
      - name: skipped after a failure
        run: echo not-after-failure
      - name: always
        if: always()
        run: echo runs-anyway
)"));
  // The timing covers the whole run, so it bounds every step, including the one with the zero time
  // limit.
  auto start = std::chrono::steady_clock::now();
  auto r = repo.Exec({});
  // timeout-minutes: 0 must end sleep 30 at once. 25 s leaves room for the rest of the run, but
  // still fails if the sleep ran to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);  // the time limit ended the sleep
  // The run exits 1 because of the "fails" step. The two earlier failures had continue-on-error
  // and let the following steps run.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "never-printed"));
  EXPECT_TRUE(contains(r.out, "still-running"));
  // A step allowed to fail is still logged as a failure; only the job's course differs.
  EXPECT_TRUE(contains(r.out, "❌  Failure - Main too slow")) << r.out;
  EXPECT_TRUE(contains(r.out, "❌  Failure - Main fails")) << r.out;
  // After a real failure, a step without an if condition is skipped; only the always() step still
  // runs.
  EXPECT_FALSE(contains(r.out, "not-after-failure"));
  EXPECT_TRUE(contains(r.out, "runs-anyway"));
  EXPECT_TRUE(contains(r.out, "🏁  Job failed")) << r.out;
  EXPECT_FALSE(contains(r.out, "Job succeeded"));
  EXPECT_TRUE(contains(r.err, "Error: ")) << r.err;
}

// An interrupt, a quit (Ctrl+\), a termination and a hang-up (a terminal
// that closes) alike.
TEST(ExecTest, InterruptEndsEveryChildProcessGroup) {
  // Each of the four signals gets a fresh repository and run, and SCOPED_TRACE names the signal in
  // any failure.
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Repo repo;
    const fs::path pids = repo.root() / "pids";
    // The step writes the background sleep's pid, then its shell's pid, to a .tmp file and moves
    // it into place. waitForFile therefore never reads a half-written file. The step then sleeps
    // in the foreground, so the signal lands while the step still runs.
    repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    steps:
      - run: |
          sleep 300 &
          echo $! > ")") + pids.string() +
                               R"(.tmp"
          echo $$ >> ")" + pids.string() +
                               R"(.tmp"
          mv ")" + pids.string() +
                               R"(.tmp" ")" + pids.string() + R"("
          sleep 300
)");
    // Port 0 lets the run take any free port for its artifact server, so runs of these tests side
    // by side do not collide.
    pid_t pid = repo.Start({"exec", "-i", "-self-hosted", "--artifact-server-path=", "--artifact-server-port", "0"});
    ASSERT_TRUE(waitForFile(pids));
    std::ifstream in(pids);
    // The pids are read in the order the step wrote them: background first, shell second.
    pid_t background = 0, shell = 0;
    in >> background >> shell;
    // A zero here would mean the file did not hold the pids, and the later checks would prove
    // nothing.
    ASSERT_GT(background, 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, sig), 0);
    auto r = repo.Wait(pid);
    // The 30 s bound shows that the signal ended the run, not the 300 s sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Both the step's shell and the sleep it put in the background must be gone, not only the
    // runner.
    EXPECT_TRUE(processGone(shell));
    EXPECT_TRUE(processGone(background));
    EXPECT_FALSE(contains(r.out, "Job succeeded")) << r.out;
  }
}

// Started with hang-ups ignored (nohup), the run keeps them ignored and
// goes on; a termination still ends it.
TEST(ExecTest, UnderNohupAHangUpLeavesTheRunGoing) {
  Repo repo;
  const fs::path started = repo.root() / "started";
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted",
                                        "    steps:\n      - run: touch \"" + started.string() + "\"; sleep 300\n"));
  // The run starts through /usr/bin/nohup, so the runner begins with SIGHUP already ignored.
  pid_t pid = repo.Start(Repo::ExecArgs("-self-hosted", {}), {}, -1, VELLICOR_BINARY_DIR "/vellicor_runner",
                         {"/usr/bin/nohup"});
  ASSERT_TRUE(waitForFile(started));
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  // Half a second gives a hang-up that would end the run time to do so before the check below.
  std::this_thread::sleep_for(500ms);
  // waitpid with WNOHANG returns 0 while the child still runs; any other value means the run ended
  // on SIGHUP.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the run ended on the hang-up";
  // SIGTERM must still end a run started under nohup, with status 1 and no success line.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto r = repo.Wait(pid);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "Job succeeded")) << r.out;
}

// Whether a process whose arguments are `args` (joined by blanks) runs.
bool running(const std::string& args) {
  // Each /proc entry's cmdline is compared. Entries that are not processes do not give a matching
  // command line.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmdline = slurp(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // cmdline separates arguments with NUL and ends with one, so once the NULs become blanks,
    // "sleep 314242" reads "sleep 314242 ". Comparing against args plus one blank matches exactly
    // that command line and not one with a longer last argument.
    if (cmdline == args + " ") return true;
  }
  return false;
}

// A process a step starts in a new session, or that a double fork takes out
// of the step's process group, ends with the job.
TEST(ExecTest, BackgroundProcessesThatLeftTheStepEndWithTheJob) {
  Repo repo;
  // With a test pid of 4242 the tag is "314242", and the five sleeps get 3142421 to 3142425. The
  // second step's pgrep ends each pattern with $, so "…1" does not also match a longer number.
  const std::string tag = "31" + std::to_string(::getpid());  // a sleep no other test starts
  const std::vector<std::string> starts{
      "setsid sleep " + tag + "1 > /dev/null 2>&1 &",                         // a new session
      "setsid sh -c 'sleep " + tag + "2; :' > /dev/null 2>&1 &",              // a new session and its child
      "( set -m; sleep " + tag + "3 > /dev/null 2>&1 & )",                    // a double fork into a new group
      "( env -u OXA_TRACKING_ID sleep " + tag + "4 > /dev/null 2>&1 & )",     // in the step's group, unmarked
      "setsid sh -c 'env -i /bin/sleep " + tag + "5; :' > /dev/null 2>&1 &",  // a new session, its child unmarked
  };
  std::string script;
  for (const auto& s : starts) script += "          " + s + "\n";
  // The first step only starts the five processes and ends. The second step fails the job unless
  // all five still run, so their absence afterwards shows that the job's end ended them, not the
  // first step's end.
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    steps:
      - shell: bash
        run: |
)") + script + R"(
      - run: for n in 1 2 3 4 5; do pgrep -f "sleep )" +
                             tag + R"($n\$" > /dev/null || exit 1; done; echo all running
)");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "all running")) << r.out;
  // The run must also report that it ended leftover processes.
  EXPECT_TRUE(contains(r.out, "Ended the processes that the job's steps left running")) << r.out;
  for (int n = 1; n <= 4; ++n) EXPECT_FALSE(running("sleep " + tag + std::to_string(n))) << n;
  // The fifth is looked up as /bin/sleep because env -i runs it by that path, which becomes its
  // first argument.
  EXPECT_FALSE(running("/bin/sleep " + tag + "5"));
}

// Whether some process is in process group `group`.
bool groupHasMembers(pid_t group) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only numeric names under /proc are processes; the others are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    // The command name in stat is in parentheses and may itself hold blanks or ')', so the last
    // ')' ends it. After ") " come state, parent pid and process group. For "123 (my prog) S 1 123
    // …", the fields read S, 1 and 123.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    // An entry whose stat text does not yield all three fields is not counted.
    if (fields >> state >> ppid >> pgrp && pgrp == group) return true;
  }
  return false;
}

// Starts `sleep <arg>` in a session of its own under the pid `want`, by
// setting the pid the kernel gave last; none when another process took
// that pid first every time.
std::optional<pid_t> spawnAs(pid_t want, const std::string& arg) {
  std::string sleepArg = arg;
  // argv points into a local copy because posix_spawn takes non-const char pointers.
  char* argv[] = {const_cast<char*>("sleep"), sleepArg.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // POSIX_SPAWN_SETSID gives the sleep a session and group of its own, both with its pid as id.
  // Taking the old group's number as its pid therefore also gives it that group id.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::optional<pid_t> got;
  // Up to 500 tries, since any process forked elsewhere between the write and the spawn takes the
  // pid.
  for (int attempt = 0; attempt < 500 && !got; ++attempt) {
    // The kernel hands out the pid after the last one it gave. Writing want - 1 makes the next
    // process want; for want 5000 the write is 4999.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << want - 1;
    pid_t pid = -1;
    // A failed spawn stops the tries and leaves the result empty.
    if (posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ) != 0) break;
    // A wrong pid is killed and reaped, so it neither runs on nor lingers as a zombie, and the
    // next try writes the value again.
    if (pid == want) {
      got = pid;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  posix_spawnattr_destroy(&attr);
  return got;
}

// A step leaves a process in its group, which ends by itself (and is
// reaped when another job ends); the group's id then passes to a process
// outside the job. The job's end does not touch that process.
TEST(ExecTest, AProcessThatTookTheIDOfAGroupTheJobLeftIsNotEnded) {
  // The test needs to choose the next pid. Where ns_last_pid is not writable it is skipped rather
  // than failed.
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) GTEST_SKIP() << "the next pid cannot be chosen here";
  Repo repo;
  const std::string root = repo.root().string();
  // The left job's first step leaves a sleep 1 behind in its group and records its shell's $$ as
  // the group's id. Its second step waits for the outsider file. The other job waits for the group
  // file and then sleeps 2, so it is still running when the sleep 1 has ended.
  repo.Workflow("w.yml", OneJobWorkflow("w", "left", "self-hosted", R"(    steps:
      - run: |
          ( sleep 1 > /dev/null 2>&1 & )
          echo $$ > ")") + root +
                             R"(/group.tmp"; mv ")" + root + "/group.tmp\" \"" + root + R"(/group"
      - run: |
          )" + vellicor::testfixtures::ShellWaitUntil("[ -e \"" + root + "/outsider\" ]") +
                             R"(
  other:
    runs-on: self-hosted
    steps:
      - run: |
          )" + vellicor::testfixtures::ShellWaitUntil("[ -e \"" + root + "/group\" ]") +
                             R"(
          sleep 2
)");
  pid_t run = repo.Start({"exec", "-i", "-self-hosted", "--artifact-server-path=", "--artifact-server-port", "0"});
  ASSERT_TRUE(waitForFile(repo.root() / "group"));
  pid_t group = 0;
  std::ifstream(repo.root() / "group") >> group;
  // Above 1 rules out a failed read (0) and pid 1.
  ASSERT_GT(group, 1);
  // The step's shell is gone at once; its group goes once the process it
  // left has ended and been reaped.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The loop waits up to 30 s until no process is in the group and no process has that pid, so the
  // number is free to be handed out again.
  while ((groupHasMembers(group) || ::kill(group, 0) == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const std::string tag = "33" + std::to_string(::getpid());
  // The outsider takes the freed number as its pid and, as a session leader, as its group id: the
  // id the job left.
  std::optional<pid_t> outsider = spawnAs(group, tag);
  // The file is written even when spawnAs failed, so the left job's second step stops waiting and
  // the run can end.
  std::ofstream(repo.root() / "outsider") << "";
  auto r = repo.Wait(run);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The skip comes after Wait, so the run is never left behind.
  if (!outsider) GTEST_SKIP() << "other processes took the pid " << group << " first";
  // The outsider must still run after the whole run ended. It is then ended and reaped here.
  EXPECT_EQ(::waitpid(*outsider, nullptr, WNOHANG), 0) << "the outsider was ended";
  ::kill(*outsider, SIGKILL);
  ::waitpid(*outsider, nullptr, 0);
}

// Two jobs at once: the end of one leaves the background helper of the
// other running until that job ends.
TEST(ExecTest, TheEndOfOneJobLeavesAnotherJobsProcesses) {
  Repo repo;
  const std::string tag = "32" + std::to_string(::getpid());
  const std::string root = repo.root().string();
  // early starts a setsid sleep, marks that it started, and waits for late's helper. late starts
  // its own setsid helper, waits until early has started and until early's sleep is gone, then
  // checks with kill -0 that its helper is alive. Early's leftover is thus ended while late still
  // runs.
  repo.Workflow("w.yml", OneJobWorkflow("w", "early", "self-hosted", R"(    steps:
      - run: |
          setsid sleep )") + tag +
                             R"(1 > /dev/null 2>&1 &
          touch ")" + root + R"(/early-started"
          )" + vellicor::testfixtures::ShellWaitUntil("[ -e \"" + root + "/helper\" ]", 30) +
                             R"(
  late:
    runs-on: self-hosted
    steps:
      - run: |
          setsid sleep )" + tag +
                             R"(2 > /dev/null 2>&1 &
          echo $! > ")" + root +
                             R"(/helper"
      - run: |
          )" + vellicor::testfixtures::ShellWaitUntil("[ -e \"" + root + "/early-started\" ]", 30) +
                             R"(
          )" + vellicor::testfixtures::ShellWaitUntil("! pgrep -fx \"sleep " + tag + "1\" > /dev/null", 30) +
                             R"(
          kill -0 $(cat )" + root +
                             R"(/helper) && echo "helper still runs"
)");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "helper still runs")) << r.out;
  // After the run, neither job's leftover sleep runs.
  EXPECT_FALSE(running("sleep " + tag + "1"));
  EXPECT_FALSE(running("sleep " + tag + "2"));
}

// A line reaches standard output while its step still runs: the step
// prints, then waits until the test has seen the line.
TEST(ExecTest, LinesReachStandardOutputWhileTheStepRuns) {
  Repo repo;
  const fs::path seen = repo.root() / "seen";
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    steps:
      - run: |
          echo "a line printed before a wait"
          while [ ! -e ")") + seen.string() +
                             R"(" ]; do sleep 0.05; done
)");
  // The run is started without waiting, so the test can read its output file while the step is
  // still blocked.
  pid_t pid = repo.Start({"exec", "-i", "-self-hosted", "--artifact-server-path=", "--artifact-server-port", "0"});
  bool shown = false;
  // The output file is polled for up to 60 s. The step cannot finish before seen exists, so a
  // match proves the line was written while the step ran.
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !shown && std::chrono::steady_clock::now() < deadline;) {
    shown = contains(slurp(repo.root() / "stdout"), "| a line printed before a wait\n");
    if (!shown) std::this_thread::sleep_for(20ms);
  }
  // seen is written whatever the poll found, so the step ends and the run can be waited for.
  std::ofstream(seen).put('\n');
  auto r = repo.Wait(pid);
  // The check comes after Wait, so a failing test does not leave the run behind.
  EXPECT_TRUE(shown) << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Every line a step printed is on standard output when the run ends, by
// itself or by a signal.
TEST(ExecTest, NoLineIsLostAtTheEndOfTheRun) {
  Repo repo;
  const fs::path printed = repo.root() / "printed";
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    steps:
      - run: |
          seq 1 20000
          if [ -n "$WAIT" ]; then touch ")") +
                             printed.string() + R"("; sleep 300; fi
        env:
          WAIT: ${{ vars.WAIT }}
)");
  // Signal 0 lets the run end by itself; the other two end it while the step sleeps.
  struct Case {
    int signal;  // 0: the run ends by itself
  } cases[] = {{0}, {SIGINT}, {SIGTERM}};
  for (const Case& c : cases) {
    // printed is removed before each case, so the wait below sees only this case's file.
    fs::remove(printed);
    Args args{"exec", "-i", "-self-hosted", "--artifact-server-path=", "--artifact-server-port", "0"};
    // Only the signal cases set WAIT. That makes the step touch printed and sleep after its 20000
    // lines.
    if (c.signal) args.insert(args.end(), {"--var", "WAIT=1"});
    pid_t pid = repo.Start(args);
    if (c.signal) {
      // printed appears only after seq has finished, so all lines were already written when the
      // signal arrives.
      ASSERT_TRUE(waitForFile(printed));
      ASSERT_EQ(::kill(pid, c.signal), 0);
    }
    auto r = repo.Wait(pid);
    EXPECT_EQ(r.status, c.signal ? 1 : 0) << c.signal << r.err;
    // The first and last numbers, each with the job's prefix; the last two are checked as
    // neighbours.
    EXPECT_TRUE(contains(r.out, "[w/j]   | 1\n")) << c.signal;
    EXPECT_TRUE(contains(r.out, "[w/j]   | 19999\n[w/j]   | 20000\n")) << c.signal;
    size_t lines = 0;
    // Each step line carries "   | " once, so counting occurrences counts lines. Exactly 20000
    // means none lost and none doubled.
    for (size_t at = r.out.find("   | "); at != std::string::npos; at = r.out.find("   | ", at + 1)) ++lines;
    EXPECT_EQ(lines, 20000u) << c.signal;
    if (!c.signal) {
      // Only a run that ended by itself is expected to succeed. On a mismatch, its last 300
      // characters show how it ended.
      EXPECT_TRUE(contains(r.out, "Job succeeded")) << r.out.substr(r.out.size() - 300);
    }
  }
}

// An interrupt cancels the running step, and the post stages of the steps
// before it still run.
TEST(ExecTest, InterruptStillRunsPostStages) {
  Repo repo;
  const fs::path action = repo.dir() / "tell";
  fs::create_directories(action);
  // A node20 action with a main and a post script, so a post stage is pending once its main has
  // run.
  std::ofstream(action / "action.yml") << "name: tell\nruns:\n  using: node20\n  main: main.js\n  post: post.js\n";
  std::ofstream(action / "main.js") << "console.log('main of tell');\n";
  std::ofstream(action / "post.js") << "console.log('post of tell');\n";
  const fs::path started = repo.root() / "started";
  // The first step copies the action into the workspace so that uses: ./tell finds it there.
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    steps:
      - run: cp -r ")") + action.string() +
                             R"(" .
      - uses: ./tell
      - run: |
          touch ")" + started.string() +
                             R"("
          sleep 300
)");
  pid_t pid = repo.Start({"exec", "-i", "-self-hosted", "--artifact-server-path=", "--artifact-server-port", "0"});
  // SIGINT is sent only after the third step has started. By then tell's main has run and its post
  // stage is pending.
  ASSERT_TRUE(waitForFile(started));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  auto r = repo.Wait(pid);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "main of tell")) << r.out;
  EXPECT_TRUE(contains(r.out, "post of tell")) << r.out;
  EXPECT_FALSE(contains(r.out, "Job succeeded")) << r.out;
}

TEST(ExecTest, AddMaskHidesValuesPrintedLaterAlsoInTwoWrites) {
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    steps:
      - run: |
          echo "::add-mask::hunter2-value"
          echo "plain hunter2-value here"
          printf 'split hunter2-'; sleep 0.2; printf 'value end\n'
          echo "secret ${{ secrets.MY_SECRET }} end"
)"));
  // The secret is given as my_secret and read as secrets.MY_SECRET, since secret names are
  // case-insensitive.
  auto r = repo.Exec({"-s", "my_secret=s3cr3t-xyz"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "hunter2-value")) << r.out;
  // The secret's value appears neither on standard output nor on standard error.
  EXPECT_FALSE(contains(r.out + r.err, "s3cr3t-xyz")) << r.out;
  EXPECT_TRUE(contains(r.out, "plain *** here")) << r.out;
  EXPECT_TRUE(contains(r.out, "split *** end")) << r.out;
  EXPECT_TRUE(contains(r.out, "secret *** end")) << r.out;
}

// A dry run on the runner machine starts no step's command and still logs
// each step.
TEST(ExecTest, DryRunRunsNothingOnTheHost) {
  Repo repo;
  const fs::path marker = repo.root() / "ran";
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    steps:
      - name: touch it
        run: touch ")") + marker.string() +
                             R"("
      - run: exit 1
)");
  // The failing exit 1 step is not run under -n, so the job succeeds and the marker is never made.
  auto r = repo.Exec({"-n"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(contains(r.out, "⭐ Run Main touch it")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
}

// hashFiles on the host gives GitHub's figure for these two files; a dry
// run gives the empty text and succeeds; a failing hashFiles says why.
TEST(ExecTest, HashFilesGivesGitHubsValueAndADryRunSucceeds) {
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow("w", "hash", "self-hosted", R"(    steps:
      - run: mkdir -p src && printf 'one\n' > src/a.txt && printf 'two\n' > src/b.txt && printf 'two\n' > b.txt
      - run: echo "key=${{ hashFiles('src/*.txt') }}."
      - run: echo "rooted=${{ hashFiles('src/a.txt', 'b.txt') }}."
  broken:
    runs-on: self-hosted
    steps:
      - run: ln -sf nowhere dangling
      - run: echo "key=${{ hashFiles('dangling') }}."
)"));
  // -j hash runs only that job; the broken job is run on its own below.
  auto r = repo.Exec({"-j", "hash"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| key=b3e00007a221fb65fa01a1d9b968f4b3f290fe1f8a53061187adb40118314e5f.")) << r.out;
  // "b.txt" is the root's alone, hashed after src/a.txt as the patterns
  // come: the same two contents, so the same figure.
  EXPECT_TRUE(contains(r.out, "| rooted=b3e00007a221fb65fa01a1d9b968f4b3f290fe1f8a53061187adb40118314e5f.")) << r.out;

  // A dangling link makes hashFiles fail. The stat error for it is passed into the job's failure
  // line.
  r = repo.Exec({"-j", "broken"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "hashFiles failed: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "ENOENT: no such file or directory, stat '")) << r.out;

  // A dry run of both jobs runs no step. hashFiles then gives the empty text, and neither a
  // failure nor a missing result is reported.
  r = repo.Exec({"-n"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "hashFiles failed")) << r.out;
  EXPECT_FALSE(contains(r.out, "hashFiles gave no result")) << r.out;
  EXPECT_FALSE(contains(r.out, "Job failed")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
}

TEST(ExecTest, ListShowsThePlanAndRepeatedJobIDs) {
  Repo repo;
  repo.Workflow("a.yml",
                "name: A\non: [push, pull_request]\njobs:\n  build:\n    runs-on: x\n    steps: [{run: 'true'}]\n"
                "  test:\n    name: Test it\n    needs: build\n    runs-on: x\n    steps: [{run: 'true'}]\n");
  repo.Workflow("b.yml", "name: Bee\non: pull_request\njobs:\n  build:\n    runs-on: x\n    steps: [{run: 'true'}]\n");
  // Two jobs share the id build across a.yml and b.yml, which adds the note about -W. test needs
  // build, so it is listed at stage 1.
  auto all = repo.Wait(repo.Start({"exec", "--list"}));
  EXPECT_EQ(all.status, 0) << all.err;
  // Each column is padded to its widest entry. The Events header, for example, is padded to the
  // length of "push,pull_request".
  EXPECT_EQ(all.out, "Stage  Job ID  Job name  Workflow name  Workflow file  Events           \n"
                     "0      build   build     A              a.yml          push,pull_request\n"
                     "0      build   build     Bee            b.yml          pull_request     \n"
                     "1      test    Test it   A              a.yml          push,pull_request\n"
                     "\nDetected multiple jobs with the same job name, use `-W` to specify the path to the specific "
                     "workflow.\n");
  EXPECT_TRUE(contains(all.err, "Preparing plan with all jobs"));

  // -E push drops Bee, whose only event is pull_request.
  auto push = repo.Wait(repo.Start({"exec", "-l", "-E", "push"}));
  EXPECT_TRUE(contains(push.err, "Using chosed event for filtering: push"));
  EXPECT_TRUE(contains(push.err, "Preparing plan for a event: push"));
  EXPECT_FALSE(contains(push.out, "Bee"));
  auto job = repo.Wait(repo.Start({"exec", "-l", "-j", "test"}));
  EXPECT_TRUE(contains(job.err, "Preparing plan with a job: test"));
  EXPECT_TRUE(contains(job.out, "Test it"));
  // With -W only b.yml is read, so its first event is the one detected.
  auto detect = repo.Wait(repo.Start({"exec", "-l", "--detect-event", "-W", ".tuvel/workflows/b.yml"}));
  EXPECT_TRUE(contains(detect.err, "Using first detected workflow event for filtering: pull_request")) << detect.err;

  Repo empty;
  // A repository with no workflows still lists successfully.
  auto none = empty.Wait(empty.Start({"exec", "-l", "--detect-event"}));
  EXPECT_EQ(none.status, 0) << none.err;
  // With no rows, each header is only as wide as its own name, so Events has no trailing blanks.
  EXPECT_EQ(none.out, "Stage  Job ID  Job name  Workflow name  Workflow file  Events\n");
}

TEST(ExecTest, EventChoice) {
  struct Case {
    std::vector<std::string> on;
    Args flags;
    std::string line;
    std::string ran;  // what the job printed; empty: no job of that event
    int status = 0;
  };
  // Each case pairs a workflow's events and flags with the line that names the chosen event, and
  // with what the job printed.
  const Case cases[] = {
      {{"pull_request"}, {}, "Using the only detected workflow event: pull_request", "event is pull_request"},
      {{"push", "pull_request"}, {}, "Using default workflow event: push", "event is push"},
      {{"push", "pull_request"},
       {"--detect-event"},
       "Using first detected workflow event: pull_request",
       "event is pull_request"},
      {{"push", "pull_request"},
       {"-E", "pull_request"},
       "Using chosed event for filtering: pull_request",
       "event is pull_request"},
      // An event that no workflow has runs nothing: an error lists the
      // events there are.
      {{"push", "pull_request"},
       {"-E", "workflow_dispatch"},
       "Error: No workflow is triggered by the event 'workflow_dispatch'. The workflows have the events: "
       "pull_request, push\n",
       "",
       1},
  };
  for (const auto& c : cases) {
    Repo repo;
    std::string on;
    // The events are joined with ", " into the workflow's on: list, in the order given.
    for (const auto& e : c.on) on += (on.empty() ? "" : ", ") + e;
    repo.Workflow("w.yml", "name: w\non: [" + on +
                               "]\njobs:\n  j:\n    runs-on: self-hosted\n"
                               "    steps: [{run: 'echo \"event is $GITHUB_EVENT_NAME\"'}]\n");
    auto r = repo.Exec(c.flags);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.line)) << c.line << "\n" << r.err;
    // An empty ran means no job may run at all.
    if (!c.ran.empty()) {
      EXPECT_TRUE(contains(r.out, c.ran)) << c.ran << "\n" << r.out;
    } else {
      EXPECT_FALSE(contains(r.out, "event is")) << r.out;
    }
  }
}

TEST(ExecTest, EnvFileEnvFlagsVarsAndSecrets) {
  Repo repo;
  // The file holds A, a comment, a quoted value, and an ACTIONS_CACHE_URL that the run must not
  // hand on.
  std::ofstream(repo.dir() / ".env") << "A=from-file\n# comment\nQUOTED=\"two words\"\nACTIONS_CACHE_URL=nope\n";
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    steps:
      - run: |
          echo "A=$A B=$B QUOTED=$QUOTED"
          echo "var ${{ vars.V1 }} ${{ vars.V2 }}|"
          echo "secret-len ${#S1}"
          case "$ACTIONS_CACHE_URL" in http://*/) echo cache-url-ok;; *) echo "cache-url-bad $ACTIONS_CACHE_URL";; esac
        env:
          S1: ${{ secrets.S1 }}
)"));
  auto r = repo.Exec(
      {"--env", "A=from-flag", "--env", "B=b,c", "--var", "V1=one", "--var", "V2", "-s", "s1=abcd", "-s", "S1=efghij"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A comes out as from-file although --env gave from-flag, so the file's value is the one kept. B
  // keeps its comma, as one flag gives one variable.
  EXPECT_TRUE(contains(r.out, "A=from-file B=b,c QUOTED=two words")) << r.out;
  // V2 given without = is empty.
  EXPECT_TRUE(contains(r.out, "var one |")) << r.out;
  // s1 and S1 name the same secret. The later value, efghij, is the one the step sees, six
  // characters long.
  EXPECT_TRUE(contains(r.out, "secret-len 6")) << r.out;
  // The run's own cache URL, http and ending in a slash, replaces the file's value.
  EXPECT_TRUE(contains(r.out, "cache-url-ok")) << r.out;
  EXPECT_TRUE(contains(r.err, "Secret S1 is already defined (secrets are case insensitive)")) << r.err;

  // An environment file that does not parse ends the run.
  std::ofstream(repo.dir() / "bad.env") << "A=\"never closed\n";
  // An unterminated quote in the file ends the run with a fatal message naming the file.
  auto bad = repo.Exec({"--env-file", "bad.env"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err, "level=fatal msg=\"Error loading from " + (repo.dir() / "bad.env").string()))
      << bad.err;
}

TEST(ExecTest, SecretsFromTheEnvironmentAPipeAndATerminal) {
  Repo repo;
  repo.Workflow("w.yml",
                "name: w\non: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n"
                "      - run: echo \"len ${#X} ${#Y}\"\n        env: {X: '${{ secrets.X }}', Y: '${{ secrets.Y }}'}\n");
  {
    // -s x without a value takes X from the run's environment: from-env is 8 characters. y=22
    // gives 2, and no prompt appears.
    auto r = repo.Wait(repo.Start({"exec", "-i", "-self-hosted", "--artifact-server-path=", "--artifact-server-port",
                                   "0", "-s", "x", "-s", "y=22"},
                                  {"X=from-env"}));
    EXPECT_TRUE(contains(r.out, "len 8 2")) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Provide value"));
  }
  {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The pipe holds one line, and its write end is closed, so input ends after it.
    ASSERT_EQ(::write(p[1], "piped\n", 6), 6);
    ::close(p[1]);
    // X is empty in the environment, so the run prompts for it and reads "piped" (5 characters)
    // from the pipe's read end.
    auto r = repo.Wait(repo.Start({"exec", "-i", "-self-hosted", "--artifact-server-path=", "--artifact-server-port",
                                   "0", "-s", "x", "-s", "y=22"},
                                  {"X="}, p[0]));
    ::close(p[0]);
    EXPECT_TRUE(contains(r.out, "Provide value for 'X': \n")) << r.out;
    EXPECT_TRUE(contains(r.out, "len 5 2")) << r.out << r.err;
  }
  {
    // End of input before any line: the read fails and the run ends.
    auto r = repo.Wait(repo.Start({"exec", "-i", "-self-hosted", "-s", "nothere"}));
    // The run has no line to read here, so the read fails and the run ends with status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "failed to read input: EOF")) << r.err;
  }
  {
    // On a terminal the typed text is not echoed.
    int master = -1, slave = -1;
    // A pseudo-terminal stands in for a user: the run reads from the slave side and the test types
    // on the master side.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = repo.Start({"exec", "-i", "-self-hosted", "--artifact-server-path=", "--artifact-server-port", "0",
                            "-s", "x", "-s", "y=22"},
                           {"X="}, slave);
    // Wait until the program has turned echo off, then type.
    bool hidden = false;
    // The test waits up to 3000 × 10 ms for the run to turn echo off on the slave, so the typed
    // text is never written while echo is still on.
    for (int i = 0; i < 3000 && !hidden; ++i) {
      termios t{};
      hidden = ::tcgetattr(slave, &t) == 0 && !(t.c_lflag & ECHO);
      if (!hidden) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(hidden);
    ASSERT_EQ(::write(master, "typed-secret\n", 13), 13);
    auto r = repo.Wait(pid);
    std::string echoed;
    char buf[4096];
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    // After the run, a non-blocking read collects whatever the terminal sent back; the loop ends
    // when nothing is left.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) echoed.append(buf, n);
    ::close(slave);
    ::close(master);
    EXPECT_TRUE(contains(r.out, "len 12 2")) << r.out << r.err;
    // The typed secret was used (12 characters) but never echoed back.
    EXPECT_FALSE(contains(echoed, "typed-secret")) << echoed;
  }
}

TEST(ExecTest, TakenArtifactPortFailsBeforeAnyJob) {
  Repo repo;
  const fs::path marker = repo.root() / "ran";
  repo.Workflow("w.yml", "name: w\non: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n      - run: touch " +
                             marker.string() + "\n");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 on the loopback lets the kernel choose a free port. getsockname reads it
  // back, and listening keeps it taken for the run.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  auto r = repo.Wait(repo.Start(
      {"exec", "-i", "-self-hosted", "--artifact-server-addr", "127.0.0.1", "--artifact-server-port", port}));
  ::close(fd);
  // The taken port ends the run before any job: the marker step never ran.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: start the artifact server: ")) << r.err;
  EXPECT_FALSE(fs::exists(marker));
  // A port that is not a number is refused.
  auto invalid = repo.Wait(repo.Start({"exec", "-i", "-self-hosted", "--artifact-server-port", "http"}));
  EXPECT_EQ(invalid.status, 1);
  EXPECT_TRUE(contains(invalid.err, ":http: invalid port")) << invalid.err;
}

TEST(ExecTest, ArtifactServerPathDefaultsToTheCurrentDirectory) {
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"W(    steps:
      - run: |
          echo "url=$ACTIONS_RUNTIME_URL"
          curl -sSf -X PUT -H "Authorization: Bearer $ACTIONS_RUNTIME_TOKEN" --data-binary stored \
            "${ACTIONS_RUNTIME_URL}upload/$GITHUB_RUN_ID?itemPath=art/file.txt"
)W"));
  // No --artifact-server-path is given, so the upload of run 7 lands under the repository folder
  // as 7/art/file.txt. The step appends upload/ right after ACTIONS_RUNTIME_URL, so the URL ends
  // with a slash.
  auto r = repo.Wait(repo.Start({"exec", "-i", "-self-hosted", "--artifact-server-addr", "127.0.0.1",
                                 "--artifact-server-port", "0", "--env", "GITHUB_RUN_ID=7"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "url=http://127.0.0.1:")) << r.out;
  EXPECT_EQ(slurp(repo.dir() / "7/art/file.txt"), "stored");
}

// The artifact server deletes nothing it did not write: files of any name
// under the artifact directory stay, however old, and the start looks only
// into the folder of the servers' own. An upload cut halfway leaves nothing
// in the tree; its temporary file goes when the server ends, or, when the
// runner was killed, at the next start.
TEST(ExecTest, ArtifactServerRemovesOnlyTheTemporaryFilesOfItsOwn) {
  Repo repo;
  // Both planted names end in .partial__, one with a hex run in it. They are made an hour old so
  // that neither name nor age alone gets them deleted.
  const fs::path planted[] = {repo.dir() / "notes.partial__", repo.dir() / "7/art/old.bin.0123456789abcdef.partial__"};
  for (const fs::path& p : planted) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "the user's";
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // The folder where the server keeps its temporary upload files; it must not outlive a server
  // that ended normally.
  const fs::path folders = repo.dir() / ".vellicor-uploads";
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"W(    steps:
      - run: |
          auth="Authorization: Bearer $ACTIONS_RUNTIME_TOKEN"
          run="${ACTIONS_RUNTIME_URL}upload/$GITHUB_RUN_ID"
          curl -sSf -X PUT -H "$auth" --data-binary stored "$run?itemPath=art/whole.txt"
          # Five bytes of ten, then the connection is given up.
          curl -s -m 1 -X PUT -H "$auth" -H "Content-Length: 10" --data-binary 01234 "$run?itemPath=art/cut.bin" || true
          if [ -n "$HOLD" ]; then echo $$ > "$HOLD.new"; mv "$HOLD.new" "$HOLD"; exec sleep 60; fi
)W"));
  const Args args = {"exec", "-i", "-self-hosted", "--artifact-server-addr", "127.0.0.1", "--artifact-server-port",
                     "0"};
  // Each run has a folder of its own, past the planted 7.
  auto r = repo.Wait(repo.Start(args));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Run 7's folder already exists, so this run's artifacts go to 8.
  EXPECT_EQ(slurp(repo.dir() / "8/art/whole.txt"), "stored");
  // The cut upload sent 5 of its 10 declared bytes, so nothing of it may appear in the tree.
  EXPECT_FALSE(fs::exists(repo.dir() / "8/art/cut.bin"));
  EXPECT_FALSE(fs::exists(folders)) << "the server's temporary files outlived it";
  for (const fs::path& p : planted) EXPECT_EQ(slurp(p), "the user's") << p;

  // Killed while the cut upload's file is held: the next start removes it.
  const fs::path hold = repo.root() / "hold.pid";
  Args holding = args;
  holding.insert(holding.end(), {"--env", "HOLD=" + hold.string()});
  // HOLD makes the step record its pid and exec a 60 s sleep. The run is kept going while the cut
  // upload's temporary file still exists.
  pid_t run = repo.Start(holding);
  // The test waits up to 1500 × 20 ms for the step to record its pid.
  for (int i = 0; i < 1500 && !fs::exists(hold); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(hold)) << slurp(repo.root() / "stderr");
  // The error_code overloads make a missing folder count as zero files instead of throwing.
  auto temps = [&] {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folders, ec); !ec && it != fs::end(it); it.increment(ec))
      n += it->is_regular_file() ? 1 : 0;
    return n;
  };
  // While the run is held, exactly one temporary file exists: the cut upload's.
  EXPECT_EQ(temps(), 1);
  ::kill(run, SIGKILL);
  repo.Wait(run);
  // Killing the runner does not end the held step here, so its sleep is ended through the pid it
  // wrote.
  if (pid_t held = std::atoi(slurp(hold).c_str()); held > 1) ::kill(held, SIGKILL);
  // After SIGKILL no cleanup ran, so the temporary file is still there, and run 9 got no cut.bin.
  EXPECT_EQ(temps(), 1);
  EXPECT_FALSE(fs::exists(repo.dir() / "9/art/cut.bin"));
  fs::remove(hold);
  Args dry = args;
  dry.push_back("-n");
  // A dry run's start removes the killed server's leftover folder and leaves the planted files as
  // they were.
  r = repo.Wait(repo.Start(dry));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(folders));
  for (const fs::path& p : planted) EXPECT_EQ(slurp(p), "the user's") << p;
}

// Runs beside other programs: a taken default port, any free port, and a
// runtime token and URL inherited from an outer CI job. Jobs reach both of
// the run's servers with the run's own token, at the port actually bound.
TEST(ExecTest, ArtifactPortAndTokenOfTheRunItself) {
  // The step prints the URL and token it was given, uploads an artifact, and looks up a cache key,
  // both with that token.
  const std::string workflow = OneJobWorkflow("w", "j", "self-hosted", R"W(    steps:
      - run: |
          echo "url=$ACTIONS_RUNTIME_URL"
          echo "token=$ACTIONS_RUNTIME_TOKEN"
          up=$(curl -s -o /dev/null -w '%{http_code}' -X PUT -H "Authorization: Bearer $ACTIONS_RUNTIME_TOKEN" \
            --data-binary stored "${ACTIONS_RUNTIME_URL}upload/$GITHUB_RUN_ID?itemPath=art/file.txt")
          look=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $ACTIONS_RUNTIME_TOKEN" \
            "${ACTIONS_CACHE_URL}_apis/artifactcache/cache?keys=k&version=v")
          echo "answers $up $look"
)W");
  // The default port, held here (or by someone else: taken either way).
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // 34567 is the port the run reports as taken, so holding it forces the fallback.
  a.sin_port = htons(34567);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::listen(holder, 1);
  // The first case forces the run off a taken default port. The second asks for any free port,
  // with an outer job's token and URL in the run's environment.
  struct Case {
    std::string name;
    Args args;
    std::vector<std::string> env;
    std::string log;
  } cases[] = {
      {"default port taken", {}, {}, "Port 34567 is taken, the artifact server listens on port "},
      {"any free port, inherited token",
       {"--artifact-server-port", "0"},
       {"ACTIONS_RUNTIME_TOKEN=token-of-the-outer-job", "ACTIONS_RUNTIME_URL=http://127.0.0.1:9/"},
       "Start server on http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.Workflow("w.yml", workflow);
    Args args = {"exec", "-i", "-self-hosted", "--artifact-server-addr", "127.0.0.1", "--env", "GITHUB_RUN_ID=7"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = repo.Wait(repo.Start(args, c.env));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string marker = "url=http://127.0.0.1:";
    size_t at = r.out.find(marker);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string port = std::to_string(std::atoi(r.out.c_str() + at + marker.size()));
    EXPECT_NE(port, "0");
    // The port actually bound is neither 0 nor the taken default.
    EXPECT_NE(port, "34567");
    EXPECT_TRUE(contains(r.err, c.log)) << r.err;
    // The start line on standard error names that same port, followed by a quote.
    EXPECT_TRUE(contains(r.err, "Start server on http://127.0.0.1:" + port + "\"")) << r.err;
    // The inherited token never reaches the step: the run's own token replaces it.
    EXPECT_FALSE(contains(r.out, "token=token-of-the-outer-job")) << r.out;
    // 200 for the upload and 204 for the cache miss show that both servers accepted the run's
    // token at that port.
    EXPECT_TRUE(contains(r.out, "answers 200 204")) << r.out;
    EXPECT_EQ(slurp(repo.dir() / "7/art/file.txt"), "stored");
  }
  ::close(holder);
}

TEST(ExecTest, JobsReachTheCacheServerOfTheRun) {
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"W(    steps:
      - run: |
          code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $ACTIONS_RUNTIME_TOKEN" \
            "${ACTIONS_CACHE_URL}_apis/artifactcache/cache?keys=nothing-yet&version=v1")
          echo "lookup answered $code"
)W"));
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A key never saved is a miss, answered 204 rather than with an error.
  EXPECT_TRUE(contains(r.out, "lookup answered 204")) << r.out;
  EXPECT_TRUE(contains(r.err, "cache handler listens on: http://")) << r.err;
}

// The status line's code of a GET without credentials on 127.0.0.1 (or
// another IPv4 address); -1 when nothing answers.
int getStatus(int port, const std::string& target, const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  int status = -1;
  // A refused connection, with nothing listening, leaves the result at -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      // Up to 63 bytes are read. In "HTTP/1.1 204 No Content" the code starts at offset 9, and
      // more than 12 bytes means all three digits arrived. atoi stops at the following blank.
      if (::read(fd, buf, sizeof buf - 1) > 12) status = std::atoi(buf + 9);
    }
  }
  ::close(fd);
  return status;
}

TEST(CacheServerTest, EndsOnInterruptAndOnTermination) {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    Repo repo;
    // -d names the server's data folder and -s the address it is given.
    pid_t pid = repo.Start({"cache-server", "-d", (repo.root() / "c").string(), "-s", "127.0.0.1"});
    bool listening = false;
    // stderr is polled for up to 1500 × 20 ms until the server says it listens.
    for (int i = 0; i < 1500 && !listening; ++i) {
      listening = contains(slurp(repo.root() / "stderr"), "cache server is listening on http://127.0.0.1:");
      if (!listening) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(listening) << slurp(repo.root() / "stderr");
    // On its own the server asks for no token: a miss is 204, not 401.
    const std::string err = slurp(repo.root() / "stderr");
    const std::string marker = "listening on http://127.0.0.1:";
    // The port follows the marker in the listening line and is read up to the first non-digit.
    const int port = std::atoi(err.c_str() + err.find(marker) + marker.size());
    EXPECT_EQ(getStatus(port, "/_apis/artifactcache/cache?keys=k&version=v"), 204) << err;
    ASSERT_EQ(::kill(pid, sig), 0);
    auto r = repo.Wait(pid);
    // Unlike exec, which exits 1 on a signal, the stand-alone server exits 0 on each of the four.
    EXPECT_EQ(r.status, 0) << sig << r.err;
    // The data file in the given folder is still there after the server ends.
    EXPECT_TRUE(fs::exists(repo.root() / "c/bolt.db")) << r.err;
  }
}

// The stand-alone server listens on the address it is given when that is
// one of this machine's, and says where it listens and what address it
// gives clients: another address of the loopback reaches it only when it
// listens on all interfaces.
TEST(CacheServerTest, ListensWhereItSays) {
  struct Case {
    std::string host, listening;
    bool everywhere;
  };
  for (const Case& c : {Case{"127.0.0.1", "cache server is listening on http://127.0.0.1:", false},
                        Case{"203.0.113.7", "cache server is listening on all interfaces, port ", true}}) {
    SCOPED_TRACE(c.host);
    Repo repo;
    pid_t pid = repo.Start({"cache-server", "-d", (repo.root() / "c").string(), "-s", c.host});
    for (int i = 0; i < 1500 && !contains(slurp(repo.root() / "stderr"), c.listening); ++i)
      std::this_thread::sleep_for(20ms);
    const std::string err = slurp(repo.root() / "stderr");
    ASSERT_TRUE(contains(err, c.listening)) << err;
    const int port = std::atoi(err.c_str() + err.find(c.listening) + c.listening.size());
    if (c.everywhere) {
      EXPECT_TRUE(contains(err, "; clients are told to use http://203.0.113.7:" + std::to_string(port))) << err;
    }
    const std::string lookup = "/_apis/artifactcache/cache?keys=k&version=v";
    EXPECT_EQ(getStatus(port, lookup), 204) << err;
    EXPECT_EQ(getStatus(port, lookup, "127.0.0.2"), c.everywhere ? 204 : -1) << err;
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    // SIGINT ends the server with status 0 in both cases.
    EXPECT_EQ(repo.Wait(pid).status, 0);
  }
}

}  // namespace
