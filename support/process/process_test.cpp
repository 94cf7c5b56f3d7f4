#include "support/process/process.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/process/orphans.h"
#include "tests/fixtures/processes.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::support::process {
namespace {

namespace fs = std::filesystem;

using testfixtures::TempDir;

using testfixtures::RunChild;

TEST(Process, ChildSeesExactlyTheGivenEnvironment) {
  Command c{.Path = "/usr/bin/env", .Env = std::vector<std::string>{"A=1", "B=two words"}};
  EXPECT_EQ(RunChild(c), "A=1\nB=two words\n");
}

// With its own limit of open descriptors raised, the process starts its
// children with the limit it had before, as they would have had it.
TEST(Process, ChildrenKeepTheDescriptorLimitThatWasRaised) {
  rlimit had{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &had), 0);
  if (had.rlim_max == RLIM_INFINITY || had.rlim_max < 64) GTEST_SKIP() << "no hard limit to raise to";
  const rlim_t before = had.rlim_cur < had.rlim_max ? had.rlim_cur : had.rlim_max - 1;
  rlimit lowered{before, had.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RaiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, had.rlim_max);
  Command c{.Path = "/bin/sh", .Args = {"sh", "-c", "ulimit -Sn; ulimit -Hn"}};
  EXPECT_EQ(RunChild(c), std::to_string(before) + "\n" + std::to_string(had.rlim_max) + "\n");
  Command searched{.Path = "sh", .SearchPath = true};
  searched.Args = {"sh", "-c", "ulimit -Sn"};
  EXPECT_EQ(RunChild(searched), std::to_string(before) + "\n");
}

TEST(Process, WorkingDirectoryAndCombinedOutput) {
  TempDir d("process_test");
  Command c{.Path = "/bin/sh", .Args = {"sh", "-c", "pwd; echo err >&2"}, .Dir = d.path().string()};
  EXPECT_EQ(RunChild(c), d.path().string() + "\nerr\n");
  Command bad{.Path = "/bin/true", .Dir = (d.path() / "missing").string()};
  Error err;
  RunChild(bad, &err);
  EXPECT_TRUE(Is(err, StartError));
  EXPECT_EQ(err.Message(), "chdir " + (d.path() / "missing").string() + ": no such file or directory");
}

TEST(Process, ExitStatusAndStartErrors) {
  Error err;
  RunChild(Command{.Path = "/bin/sh", .Args = {"sh", "-c", "exit 3"}}, &err);
  ASSERT_TRUE(Is(err, ExitError));
  EXPECT_EQ(err.Message(), "exit status 3");
  ASSERT_NE(As<ExitStatus>(err), nullptr);
  EXPECT_EQ(As<ExitStatus>(err)->Code, 3);

  RunChild(Command{.Path = "/bin/sh", .Args = {"sh", "-c", "kill -TERM $$"}}, &err);
  EXPECT_EQ(err.Message(), "signal: terminated");

  RunChild(Command{.Path = "/nonexistent/prog"}, &err);
  EXPECT_TRUE(Is(err, StartError));
  EXPECT_EQ(err.Message(), "fork/exec /nonexistent/prog: no such file or directory");

  RunChild(Command{.Path = "no-such-program-here", .SearchPath = true}, &err);
  EXPECT_EQ(err.Message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(Process, StandardInputIsNullAndDescriptorsAreClosed) {
  TempDir d("process_test");
  // A descriptor the runner holds without close-on-exec must not reach the child.
  int opened = ::open((d.path() / "f").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(opened, 0);
  int fd = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(fd, 57);
  std::string out = RunChild(Command{.Path = "/bin/sh", .Args = {"sh", "-c", "cat; ls /proc/self/fd"}});
  ::close(fd);
  EXPECT_EQ(out.find(std::to_string(fd) + "\n"), std::string::npos) << out;
}

TEST(Process, CaptureFeedsStdinAndSplitsStreams) {
  std::string big(300000, 'x');
  Captured c = Capture(
      Context::Background(),
      Command{.Path = "sh", .SearchPath = true, .Args = {"sh", "-c", "cat; echo oops >&2; exit 1"}, .Stdin = big});
  EXPECT_EQ(c.Stdout, big);
  EXPECT_EQ(c.Stderr, "oops\n");
  EXPECT_EQ(c.Err.Message(), "exit status 1");
  // A child that never reads its input does not block the runner.
  Captured q = Capture(Context::Background(), Command{.Path = "/bin/true", .Stdin = big});
  EXPECT_FALSE(q.Err);
}

// A writer that refuses every block.
class RefusingWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view) override {
    ++calls;
    return Fail(Error::New("disk full"));
  }
  int calls = 0;
};

TEST(Process, FirstWriterErrorStandsUnlessTheChildFails) {
  RefusingWriter w;
  Command c{.Path = "/bin/sh", .Args = {"sh", "-c", "echo a; sleep 0.05; echo b"}, .Stdout = &w};
  EXPECT_EQ(process::Run(Context::Background(), c).Message(), "disk full");
  EXPECT_EQ(w.calls, 1);  // the rest is read and dropped, so the child is not blocked
  c.Args = {"sh", "-c", "echo a; exit 2"};
  EXPECT_EQ(process::Run(Context::Background(), c).Message(), "exit status 2");
}

TEST(Process, BackgroundJobHoldingThePipeDoesNotBlock) {
  TempDir d("process_test");
  std::string pidFile = (d.path() / "pid").string();
  StringWriter out;
  Command c{.Path = "/bin/sh",
            .Args = {"sh", "-c", "sleep 30 & echo $! > " + pidFile + "; echo done"},
            .Stdout = &out,
            .WaitDelay = std::chrono::milliseconds(100)};
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(process::Run(Context::Background(), c));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(out.str(), "done\n");
  std::ifstream in(pidFile);
  pid_t bg = 0;
  in >> bg;
  if (bg > 0) ::kill(bg, SIGKILL);
}

TEST(Process, CancelKillsTheWholeGroup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::latch started(1);
  std::mutex mu;
  std::string seen;
  bool counted = false;
  FuncWriter w([&](std::string_view data) {
    std::lock_guard lock(mu);
    seen.append(data);
    if (!counted && std::count(seen.begin(), seen.end(), '\n') >= 2) {
      counted = true;
      started.count_down();
    }
  });
  Error result;
  std::thread t([&, ctx = ctx] {
    result = process::Run(
        ctx, Command{.Path = "/bin/sh", .Args = {"sh", "-c", "sleep 100 & echo $!; echo $$; sleep 100"}, .Stdout = &w});
  });
  started.wait();
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(result.Message(), "signal: killed");
  EXPECT_TRUE(Is(result, Canceled));
  std::istringstream pids(seen);
  pid_t bg = 0, shell = 0;
  pids >> bg >> shell;
  ASSERT_GT(bg, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!testfixtures::Ended(bg) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(testfixtures::Ended(bg));
  EXPECT_TRUE(testfixtures::Ended(shell));
}

// What a child leaves in its group is handed over before the child is
// reaped, and ended through the descriptors: the process left, and one it
// started in the group later; a process that left the group before the
// child ended is no part of it. A child that leaves nothing hands nothing.
TEST(Process, WhatAChildLeavesInItsGroupIsHeldAndEnded) {
  std::vector<GroupLeftovers> left;
  Command c{.Path = "/bin/sh",
            .Args = {"sh", "-c",
                     "setsid sleep 301 > /dev/null 2>&1 & echo $!; "
                     "sh -c 'sleep 0.3; sleep 302' > /dev/null 2>&1 & echo $! $$; sleep 0.1"},
            .Left = [&left](GroupLeftovers l) { left.push_back(std::move(l)); }};
  std::istringstream out(RunChild(c));
  pid_t outside = 0, member = 0, group = 0;
  out >> outside >> member >> group;
  ASSERT_GT(outside, 0);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Group(), group);
  EXPECT_EQ(left[0].Size(), 2u);  // the second sh and its first sleep; the setsid sleep has a group of its own
  EXPECT_FALSE(left[0].Ended());
  EXPECT_EQ(::kill(member, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // its first sleep has ended, sleep 302 started
  EXPECT_EQ(left[0].Kill(), 2);
  for (int i = 0; i < 200 && !left[0].Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(left[0].Ended());
  EXPECT_EQ(left[0].Kill(), 0);
  EXPECT_EQ(::kill(outside, 0), 0) << "the process outside the group runs on";
  ::kill(outside, SIGKILL);
  ReapOrphans();

  left.clear();
  RunChild(Command{.Path = "/bin/true", .Left = [&left](GroupLeftovers l) { left.push_back(std::move(l)); }});
  EXPECT_TRUE(left.empty());
}

// A member is found by the group its /proc entry names after the process's
// name, which may hold blanks and parentheses that look like fields.
TEST(Process, AMemberWhoseNameLooksLikeFieldsIsHeld) {
  ASSERT_FALSE(BecomeSubreaper());  // the member, ended, waits here to be reaped
  TempDir dir;
  const fs::path odd = dir.path() / ") S 1 1 (";
  fs::copy_file("/bin/sleep", odd);
  std::vector<GroupLeftovers> left;
  Command c{.Path = "/bin/sh",
            .Args = {"sh", "-c", "\"$0\" 303 > /dev/null 2>&1 & echo $!; sleep 0.1", odd.string()},
            .Left = [&left](GroupLeftovers l) { left.push_back(std::move(l)); }};
  std::istringstream out(RunChild(c));
  pid_t member = 0;
  out >> member;
  ASSERT_GT(member, 0);
  // Ends the member also when the test fails; not reaped before, its pid
  // is not another's yet.
  struct ender {
    pid_t pid;
    ~ender() {
      ::kill(pid, SIGKILL);
      ReapOrphans();
    }
  } end{member};
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Size(), 1u);
  EXPECT_EQ(left[0].Kill(), 1);
  for (int i = 0; i < 200 && !left[0].Ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(left[0].Ended());
}

TEST(Process, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(process::Run(ctx, Command{.Path = "/bin/true"}), Canceled));
}

// Reaping inherited orphans on one thread never takes the exit status of a
// child that Run waits for on another.
TEST(Orphans, ReapingOrphansLeavesTheWaitsOfOwnChildren) {
  ASSERT_FALSE(BecomeSubreaper());
  std::atomic<bool> done{false};
  std::thread reaper([&] {
    while (!done.load()) ReapOrphans();
  });
  for (int i = 0; i < 30; ++i) {
    Error err;
    RunChild(Command{.Path = "/bin/sh", .Args = {"sh", "-c", "(exit 0) & exit 3"}}, &err);
    ASSERT_TRUE(Is(err, ExitError)) << i << ": " << err.Message();
    EXPECT_EQ(err.Message(), "exit status 3");
  }
  done.store(true);
  reaper.join();
}

// Gone and reaped within three seconds.
bool goneSoon(int pid) {
  for (int i = 0; i < 300; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Children that left their session for a new one, and their own children,
// are found by the entry of their environment; others are left alone.
TEST(Orphans, EndsTheMarkedDescendantsOnly) {
  ASSERT_FALSE(BecomeSubreaper());
  TempDir d("process_test");
  auto start = [&](const std::string& mark, const std::string& name) {
    // A new session, and a child of that which ignores SIGTERM and dropped
    // its environment.
    std::string script = "setsid sh -c 'trap \"\" TERM; env -i /bin/sleep 300 & echo $! > " + name +
                         ".inner; echo $$ > " + name + ".outer; wait' > /dev/null 2>&1 &";
    Command c{.Path = "/bin/sh",
              .Args = {"sh", "-c", script},
              .Env = std::vector<std::string>{mark},
              .Dir = d.path().string()};
    RunChild(c);
  };
  start("MARK=a", "a");
  start("MARK=b", "b");
  // The shell makes each file before it writes the pid into it: wait for
  // the pid, not only the file.
  auto pidOf = [&](const std::string& file) {
    int pid = 0;
    for (int i = 0; i < 300 && pid <= 0; ++i) {
      std::ifstream in(d.path() / file);
      if (!(in >> pid)) pid = 0;
      if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
  };
  int aOuter = pidOf("a.outer"), aInner = pidOf("a.inner"), bOuter = pidOf("b.outer"), bInner = pidOf("b.inner");
  ASSERT_GT(aOuter, 0);
  ASSERT_GT(aInner, 0);
  ASSERT_GT(bOuter, 0);
  ASSERT_GT(bInner, 0);

  auto began = std::chrono::steady_clock::now();
  MarkedEnded ended = EndMarkedDescendants("MARK=a", std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_NE(std::find(ended.Ended.begin(), ended.Ended.end(), aOuter), ended.Ended.end());
  EXPECT_TRUE(ended.Living.empty());
  EXPECT_TRUE(goneSoon(aOuter));
  EXPECT_TRUE(goneSoon(aInner));
  EXPECT_EQ(::kill(bOuter, 0), 0);
  EXPECT_EQ(::kill(bInner, 0), 0);
  // The ended orphans were reaped: none is left a zombie of this process.
  EXPECT_EQ(::waitpid(aOuter, nullptr, WNOHANG), -1);

  (void)EndMarkedDescendants("MARK=b", std::chrono::milliseconds(200));
  EXPECT_TRUE(goneSoon(bOuter));
  EXPECT_TRUE(goneSoon(bInner));
}

}  // namespace
}  // namespace vellicor::support::process
