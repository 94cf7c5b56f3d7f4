#include "support/process/cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/process/cgroup_testing.h"
#include "support/process/orphans.h"
#include "support/process/process.h"
#include "tests/fixtures/processes.h"
#include "tests/fixtures/temp_dir.h"

extern char** environ;

namespace vellicor::support::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testfixtures::ProcessesRunning;

// Kills what the test left when it fails.
struct killer {
  std::string args;
  ~killer() {
    for (int pid : ProcessesRunning(args)) ::kill(pid, SIGKILL);
    ReapOrphans();
  }
};

// A group of the test's own below the unified hierarchy; none where this
// process may make none.
struct testGroup {
  std::string parent;
  std::unique_ptr<Cgroup> group;
  testGroup() {
    auto root = UnifiedHierarchy();
    if (!root) return;
    parent = *root + "/vellicor-process-test-" + std::to_string(::getpid());
    auto p = Cgroup::Make(parent);
    if (!p) return;
    auto g = Cgroup::Make(parent + "/g");
    if (g) group = std::move(*g);
  }
  ~testGroup() {
    if (group) {
      (void)group->Kill(10s);
      (void)group->Remove();
    }
    if (!parent.empty()) ::rmdir(parent.c_str());
  }
};

std::string run(const Command& c, Error* err = nullptr) {
  StringWriter out;
  Command cmd = c;
  cmd.Stdout = &out;
  Error e = process::Run(Context::Background(), cmd);
  if (err) *err = e;
  else EXPECT_FALSE(e) << e.Message();
  return out.str();
}

pid_t spawnOutsider(const std::string& arg) {
  std::string a = arg;
  char* argv[] = {const_cast<char*>("sleep"), a.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

// A child started in a group runs as one started elsewhere: the same
// environment, directory, descriptors, signals and start errors.
TEST(CgroupTest, AChildInAGroupStartsAsAnyOther) {
  testGroup g;
  if (!g.group) GTEST_SKIP() << "no control group can be made here";
  testfixtures::TempDir d("cgroup_test");
  for (const Cgroup* group : {static_cast<const Cgroup*>(nullptr), static_cast<const Cgroup*>(g.group.get())}) {
    SCOPED_TRACE(group ? "in a group" : "without a group");
    Command c{.Path = "/bin/sh",
              .Args = {"sh", "-c", "pwd; echo $A; grep -E '^SigBlk' /proc/self/status; ls /proc/self/fd"},
              .Env = std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin"},
              .Dir = d.path().string(),
              .Cgroup = group};
    EXPECT_EQ(run(c), d.path().string() + "\n1\nSigBlk:\t0000000000000000\n0\n1\n2\n3\n");
    Captured fed =
        Capture(Context::Background(), Command{.Path = "cat", .SearchPath = true, .Stdin = "input", .Cgroup = group});
    EXPECT_EQ(fed.Stdout, "input");
    EXPECT_FALSE(fed.Err);
    Error err;
    run(Command{.Path = "/nonexistent/prog", .Cgroup = group}, &err);
    EXPECT_TRUE(Is(err, StartError));
    EXPECT_EQ(err.Message(), "fork/exec /nonexistent/prog: no such file or directory");
    run(Command{.Path = "no-such-program-here", .SearchPath = true, .Cgroup = group}, &err);
    EXPECT_EQ(err.Message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
    run(Command{.Path = d.path().string(), .Cgroup = group}, &err);
    EXPECT_EQ(err.Message(), "fork/exec " + d.path().string() + ": permission denied");
    run(Command{.Path = "/bin/sh", .Args = {"sh", "-c", "exit 4"}, .Cgroup = group}, &err);
    EXPECT_EQ(err.Message(), "exit status 4");
  }
}

using killWay = std::function<Error(Cgroup&)>;

// Whatever a child in a group starts stays in it, by a new session, a
// double fork or an emptied environment; ending the group ends all of
// them, and nothing outside it.
TEST(CgroupTest, NothingLeavesTheGroupAndEndingItEndsAll) {
  const std::vector<std::pair<std::string, killWay>> ways{
      {"cgroup.kill", [](Cgroup& g) { return g.Kill(10s); }},
      {"freezing", [](Cgroup& g) { return CgroupTesting::KillFrozen(g); }},
  };
  int n = 0;
  for (const auto& [name, kill] : ways) {
    SCOPED_TRACE(name);
    testGroup g;
    if (!g.group) GTEST_SKIP() << "no control group can be made here";
    const std::string tag = "41" + std::to_string(::getpid()) + std::to_string(n++);
    killer cleanUp{"sleep " + tag};
    pid_t outsider = spawnOutsider(tag);
    const std::string script = "setsid sleep " + tag + " > /dev/null 2>&1 & (env -i sleep " + tag +
                               " > /dev/null 2>&1 &); ( set -m; sleep " + tag +
                               " > /dev/null 2>&1 & ); "
                               "setsid sh -c '(sleep 0.5; env -i sleep " +
                               tag + " &) &' > /dev/null 2>&1";
    run(Command{.Path = "/bin/sh", .Args = {"sh", "-c", script}, .Cgroup = g.group.get()});
    // And one in a group below, which goes with it.
    auto below = Cgroup::Make(g.parent + "/g/below");
    ASSERT_TRUE(below) << below.error().Message();
    run(Command{
        .Path = "/bin/sh", .Args = {"sh", "-c", "sleep " + tag + " > /dev/null 2>&1 &"}, .Cgroup = below->get()});
    // The last one starts half a second later, after its parent has gone.
    for (int i = 0; i < 500 && (ProcessesRunning("sleep " + tag).size() < 6 || g.group->Processes().size() != 4); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ProcessesRunning("sleep " + tag).size(), 6u);  // four in the group, one below, and the outsider
    EXPECT_EQ(g.group->Processes().size(), 4u);
    EXPECT_TRUE(g.group->Populated());
    EXPECT_FALSE(kill(*g.group));
    if (name == "freezing") {
      EXPECT_FALSE(g.group->Kill(10s));  // waits until the group is empty
    }
    EXPECT_FALSE(g.group->Populated());
    EXPECT_EQ(ProcessesRunning("sleep " + tag), std::vector<int>{outsider});
    EXPECT_FALSE((*below)->Populated());
    EXPECT_FALSE(g.group->Remove());
    EXPECT_FALSE(fs::exists(g.parent + "/g"));
    EXPECT_FALSE(g.group->Remove()) << "a group already gone is fine";
    ::kill(outsider, SIGKILL);
    ::waitpid(outsider, nullptr, 0);
  }
}

// What a child leaves in its process group is ended, however many more
// processes than the few it holds that is.
TEST(GroupLeftoversTest, EndsEveryMemberOfALargeGroup) {
  // As in the runner, the orphans come here: a group whose members' parent
  // is the machine's init may get SIGHUP from the kernel once one of them
  // is stopped, which would end some before they are counted.
  ASSERT_FALSE(BecomeSubreaper());
  const std::string tag = "42" + std::to_string(::getpid());
  killer cleanUp{"sleep " + tag};
  pid_t outsider = spawnOutsider(tag);
  std::vector<GroupLeftovers> left;
  run(Command{
      .Path = "/bin/sh",
      .Args = {"sh", "-c", "i=0; while [ $i -lt 60 ]; do env -i sleep " + tag + " > /dev/null 2>&1 & i=$((i+1)); done"},
      .Left = [&left](GroupLeftovers l) { left.push_back(std::move(l)); }});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Size(), GroupLeftovers::kHeld);
  for (int i = 0; i < 1000 && ProcessesRunning("sleep " + tag).size() < 61; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ProcessesRunning("sleep " + tag).size(), 61u);
  EXPECT_EQ(left[0].Kill(), 60);
  for (int i = 0; i < 500 && ProcessesRunning("sleep " + tag).size() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ProcessesRunning("sleep " + tag), std::vector<int>{outsider});
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);
  ReapOrphans();
}

}  // namespace
}  // namespace vellicor::support::process
