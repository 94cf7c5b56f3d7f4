// The sweep of dead host jobs' control groups: the group a dead job's lock
// names goes with its directory, and only a group that the job may have
// been given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/pkg/runner/host_job_dir.h"
#include "support/process/cgroup.h"
#include "tests/fixtures/processes.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

namespace fs = std::filesystem;
using support::process::Cgroup;
using namespace std::chrono_literals;

// The groups a case makes, ended and removed when it goes.
struct madeGroups {
  std::vector<std::unique_ptr<Cgroup>> groups;
  ~madeGroups() {
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      (void)(*it)->Kill(10s);
      (void)(*it)->Remove();
    }
  }
};

// A dead job's directory whose lock records `record`, and the group at
// `groupPath` with a process in it: the sweep ends the process and removes
// the group only where the record names the job's own group.
TEST(HostJobGroupsTest, TheSweepEndsTheGroupADeadJobsLockNamesAndNoOther) {
  auto root = support::process::UnifiedHierarchy();
  if (::geteuid() != 0 || !root || ::access(root->c_str(), W_OK) != 0)
    GTEST_SKIP() << "no control group can be made here";
  const std::string base = "/vellicor-job-groups-test-" + std::to_string(::getpid());
  struct testCase {
    const char* name;
    std::string id;
    std::string record;     // what the lock holds
    std::string groupPath;  // where the process runs, below the hierarchy's root
    bool ended;
  };
  const std::string id1 = "00000000000000a1", id2 = "00000000000000a2", id3 = "00000000000000a3",
                    id4 = "00000000000000a4";
  const std::vector<testCase> cases{
      {"the job's own group", id1, base + "/job-" + id1, base + "/job-" + id1, true},
      {"a group of another name", id2, base + "/victim", base + "/victim", false},
      {"a path that is no plain one", id3, base + "/elsewhere/../job-" + id3, base + "/job-" + id3, false},
      {"no record: the place of groups before records", id4, "", "/vellicor-runner/" + id4, true},
  };
  testfixtures::TempDir cache("host_job_groups_test");
  madeGroups made;
  auto parent = Cgroup::Make(*root + base);
  ASSERT_TRUE(parent) << parent.error().Message();
  made.groups.push_back(std::move(*parent));
  ASSERT_EQ(::mkdir((*root + "/vellicor-runner").c_str(), 0755) == 0 || errno == EEXIST, true);
  const std::string tag = "61" + std::to_string(::getpid());
  testfixtures::KillAtEnd cleanUp{
      {"sleep " + tag + "1", "sleep " + tag + "2", "sleep " + tag + "3", "sleep " + tag + "4"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const testCase& c = cases[i];
    auto group = Cgroup::Make(*root + c.groupPath);
    ASSERT_TRUE(group) << group.error().Message();
    testfixtures::RunChild(
        support::process::Command{.Path = "/bin/sh",
                                  .Args = {"sh", "-c", "sleep " + tag + std::to_string(i + 1) + " > /dev/null 2>&1 &"},
                                  .Cgroup = group->get()});
    made.groups.push_back(std::move(*group));
    fs::create_directories(cache.path() / c.id);
    std::ofstream(cache.path() / c.id / ".lock") << c.record;
  }
  RemoveDeadHostJobDirs(cache.path().string());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const testCase& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(fs::exists(cache.path() / c.id)) << "the dead job's directory goes in every case";
    EXPECT_EQ(testfixtures::ProcessesRunning("sleep " + tag + std::to_string(i + 1)).empty(), c.ended);
    EXPECT_EQ(fs::exists(*root + c.groupPath), !c.ended);
  }
}

}  // namespace
}  // namespace vellicor::runner
