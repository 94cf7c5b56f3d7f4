#include "support/process/cgroup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "support/process/cgroup_testing.h"
#include "support/process/orphans.h"
#include "support/process/process.h"
#include "tests/fixtures/processes.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::support::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testfixtures::ProcessesRunning;
using testfixtures::StartOutsider;
using testfixtures::RunChild;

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

// The group of the unified hierarchy that `pid` is in, as a path below
// the hierarchy's root.
std::string groupOf(const std::string& pid) {
  std::string text = testfixtures::ReadProcFile("/proc/" + pid + "/cgroup");
  const auto at = text.find("0::");
  if (at == std::string::npos) return "";
  return text.substr(at + 3, text.find('\n', at) - at - 3);
}

// The ways a child may start: outside any group, born in its group, and
// entering it itself (as on kernels before 5.7).
struct startWay {
  const char* name;
  bool inGroup;
  bool byMigration;
};
constexpr startWay kGroupWays[] = {{"born in the group", true, false}, {"entering the group", true, true}};

// A child started in a group runs as one started elsewhere: the same
// environment, directory, descriptors, signals and start errors; only its
// group differs.
TEST(CgroupTest, AChildInAGroupStartsAsAnyOther) {
  testGroup g;
  if (!g.group) GTEST_SKIP() << "no control group can be made here";
  testfixtures::TempDir d("cgroup_test");
  const std::string own = groupOf("self");
  const std::string groupPath = g.group->Path().substr(UnifiedHierarchy()->size());
  for (const startWay& way : {startWay{"without a group", false, false}, kGroupWays[0], kGroupWays[1]}) {
    SCOPED_TRACE(way.name);
    const Cgroup* group = way.inGroup ? g.group.get() : nullptr;
    std::optional<CgroupTesting::StartByMigration> migration;
    if (way.byMigration) migration.emplace();
    EXPECT_EQ(RunChild(Command{.Path = "/bin/cat", .Args = {"cat", "/proc/self/cgroup"}, .Cgroup = group})
                  .ends_with("0::" + (group ? groupPath : own) + "\n"),
              true);
    Command c{.Path = "/bin/sh",
              .Args = {"sh", "-c", "pwd; echo $A; grep -E '^SigBlk' /proc/self/status; ls /proc/self/fd"},
              .Env = std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin"},
              .Dir = d.path().string(),
              .Cgroup = group};
    EXPECT_EQ(RunChild(c), d.path().string() + "\n1\nSigBlk:\t0000000000000000\n0\n1\n2\n3\n");
    Captured fed =
        Capture(Context::Background(), Command{.Path = "cat", .SearchPath = true, .Stdin = "input", .Cgroup = group});
    EXPECT_EQ(fed.Stdout, "input");
    EXPECT_FALSE(fed.Err);
    Error err;
    RunChild(Command{.Path = "/nonexistent/prog", .Cgroup = group}, &err);
    EXPECT_TRUE(Is(err, StartError));
    EXPECT_EQ(err.Message(), "fork/exec /nonexistent/prog: no such file or directory");
    RunChild(Command{.Path = "no-such-program-here", .SearchPath = true, .Cgroup = group}, &err);
    EXPECT_EQ(err.Message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
    RunChild(Command{.Path = d.path().string(), .Cgroup = group}, &err);
    EXPECT_EQ(err.Message(), "fork/exec " + d.path().string() + ": permission denied");
    RunChild(Command{.Path = "/bin/sh", .Args = {"sh", "-c", "exit 4"}, .Cgroup = group}, &err);
    EXPECT_EQ(err.Message(), "exit status 4");
  }
}

// A group killed through cgroup.kill (where one kernel then kills every
// child born in it) or removed refuses a start with an error of kind
// GroupRefused that names the group, never a start that seems to succeed;
// made afresh, it starts children again, at the same path.
TEST(CgroupTest, AGroupThatTakesNoProcessIsToldAndMadeAfresh) {
  for (const char* how : {"killed", "removed"}) {
    SCOPED_TRACE(how);
    testGroup g;
    if (!g.group) GTEST_SKIP() << "no control group can be made here";
    const std::string path = g.group->Path();
    if (std::string(how) == "killed") {
      if (!fs::exists(path + "/cgroup.kill")) GTEST_SKIP() << "no cgroup.kill here";
      Error err;
      RunChild(Command{.Path = "/bin/sh",
                       .Args = {"sh", "-c", "echo 1 > " + path + "/cgroup.kill; sleep 10"},
                       .Cgroup = g.group.get()},
               &err);
      EXPECT_EQ(err.Message(), "signal: killed");
    } else {
      ASSERT_EQ(::rmdir(path.c_str()), 0);
    }
    Error err;
    const std::string out =
        RunChild(Command{.Path = "/bin/echo", .Args = {"echo", "runs"}, .Cgroup = g.group.get()}, &err);
    // A kernel that lets the killed group take children again starts this one.
    if (err || std::string(how) == "removed") {
      EXPECT_TRUE(Is(err, StartError)) << err.Message();
      EXPECT_TRUE(Is(err, GroupRefused)) << err.Message();
      EXPECT_TRUE(err.Message().starts_with("fork/exec /bin/echo: the control group " + path + " ")) << err.Message();
    } else {
      EXPECT_EQ(out, "runs\n");
    }
    ASSERT_FALSE(g.group->Renew(10s));
    EXPECT_EQ(g.group->Path(), path);
    EXPECT_EQ(RunChild(Command{.Path = "/bin/echo", .Args = {"echo", "runs"}, .Cgroup = g.group.get()}), "runs\n");
    EXPECT_FALSE(g.group->Populated());
  }
}

// Freezes the group and waits until it is frozen.
void freeze(const Cgroup& group) {
  std::ofstream(group.Path() + "/cgroup.freeze") << "1";
  // A loaded machine (a sanitizer build beside other tests) may take seconds.
  for (int i = 0; i < 2000 && !group.Frozen(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(group.Frozen());
}

// A child started in a frozen group runs nothing: the start ends once its
// wait is over, or when its context ends, with the child killed and
// reaped; once thawed, the group starts children again.
TEST(CgroupTest, AStartInAFrozenGroupEndsInTime) {
  for (const startWay& way : kGroupWays) {
    SCOPED_TRACE(way.name);
    testGroup g;
    if (!g.group) GTEST_SKIP() << "no control group can be made here";
    std::optional<CgroupTesting::StartByMigration> migration;
    if (way.byMigration) migration.emplace();
    freeze(*g.group);
    Error err;
    RunChild(Command{.Path = "/bin/true", .Cgroup = g.group.get(), .StartWait = 200ms}, &err);
    EXPECT_TRUE(Is(err, StartError)) << err.Message();
    EXPECT_EQ(err.Message(), "fork/exec /bin/true: the program did not start within 200 ms: its control group " +
                                 g.group->Path() + " is frozen");
    EXPECT_FALSE(g.group->Populated());

    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      for (int i = 0; i < 1000 && g.group->Processes().empty(); ++i) std::this_thread::sleep_for(10ms);
      cancel();
    });
    err = process::Run(ctx, Command{.Path = "/bin/true", .Cgroup = g.group.get(), .StartWait = 10min});
    canceller.join();
    EXPECT_TRUE(Is(err, StartError)) << err.Message();
    EXPECT_TRUE(Is(err, Canceled)) << err.Message();
    EXPECT_FALSE(g.group->Populated());

    EXPECT_FALSE(g.group->Thaw());
    EXPECT_FALSE(g.group->Frozen());
    EXPECT_EQ(RunChild(Command{.Path = "/bin/echo", .Args = {"echo", "runs"}, .Cgroup = g.group.get()}), "runs\n");
  }
}

// The end of a group gives each of its processes, and those of the groups
// below it, SIGTERM once, a frozen group thawed for it, and SIGKILL to
// those still there after the grace time.
TEST(CgroupTest, EndingAGroupTermsFirstThenKills) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "running");
    testGroup g;
    if (!g.group) GTEST_SKIP() << "no control group can be made here";
    testfixtures::TempDir d("cgroup_test");
    const std::string termed = (d.path() / "termed").string();
    const std::string tag = "43" + std::to_string(::getpid()) + (frozen ? "1" : "0");
    killer cleanUp{"sleep " + tag};
    // One that outlives SIGTERM, noting each it gets, and one that ends on it.
    RunChild(Command{.Path = "/bin/sh",
                     .Args = {"sh", "-c",
                              "sh -c 'trap \"echo term >> " + termed + "\" TERM; echo > " + termed +
                                  ".ready; while :; do sleep 0.05; done' "
                                  "> /dev/null 2>&1 &"},
                     .Cgroup = g.group.get()});
    auto below = Cgroup::Make(g.group->Path() + "/below");
    ASSERT_TRUE(below) << below.error().Message();
    RunChild(Command{
        .Path = "/bin/sh", .Args = {"sh", "-c", "sleep " + tag + " > /dev/null 2>&1 &"}, .Cgroup = below->get()});
    for (int i = 0; i < 500 && (!fs::exists(termed + ".ready") || ProcessesRunning("sleep " + tag).empty()); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ProcessesRunning("sleep " + tag).size(), 1u);
    if (frozen) freeze(*g.group);
    EXPECT_FALSE(g.group->End(2s, 10s));
    EXPECT_FALSE(g.group->Populated());
    EXPECT_TRUE(ProcessesRunning("sleep " + tag).empty());
    std::ifstream in(termed);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "term\n") << "signalled once, and killed after the grace time";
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
    pid_t outsider = StartOutsider(tag);
    const std::string script = "setsid sleep " + tag + " > /dev/null 2>&1 & (env -i sleep " + tag +
                               " > /dev/null 2>&1 &); ( set -m; sleep " + tag +
                               " > /dev/null 2>&1 & ); "
                               "setsid sh -c '(sleep 0.5; env -i sleep " +
                               tag + " &) &' > /dev/null 2>&1";
    RunChild(Command{.Path = "/bin/sh", .Args = {"sh", "-c", script}, .Cgroup = g.group.get()});
    // And one in a group below, which goes with it.
    auto below = Cgroup::Make(g.parent + "/g/below");
    ASSERT_TRUE(below) << below.error().Message();
    RunChild(Command{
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
  pid_t outsider = StartOutsider(tag);
  std::vector<GroupLeftovers> left;
  RunChild(Command{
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
