/*
 * Checks UsableCPUs and its two quota parsers against fixed inputs: cpu.max texts, and version 1
 * hierarchies built as files in a scratch folder, with mount tables and group lists written to
 * point at them. The thread test changes only its own thread's affinity, so the mask that
 * UsableCPUs reads in that thread shrinks to one processor while the rest of the test process
 * keeps its mask.
 */
#include "support/process/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>
#include <thread>

#include "tests/fixtures/temp_dir.h"

namespace vellicor::support::process {
namespace {

TEST(CPUsTest, QuotaTexts) {
  struct Case {
    const char* text;
    std::optional<int> cpus;
  };
  // Counts round up: 150000 over 100000 is (150000 + 99999) / 100000 = 2. A minus sign fails
  // from_chars for an unsigned number, and a zero quota or zero period gives none.
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},       {"150000 100000\n", 2},
      {"50000 100000\n", 1},          {"100000 100000", 1},         {"1 100000\n", 1},
      {"400000 100000\n", 4},         {"", std::nullopt},           {"max\n", std::nullopt},
      {"x 100000\n", std::nullopt},   {"100000 0\n", std::nullopt}, {"100000 y\n", std::nullopt},
      {"-5 100000\n", std::nullopt},  {"0 100000\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::CPUsOfQuota(c.text), c.cpus) << '"' << c.text << '"';
}

// A version 1 cpu hierarchy made in a scratch folder: the quota that
// counts is the least on the way from the group to the root, found below
// the mount a container sees of its own group, and only the cpu
// controller's (not cpuset's) and only a version 1 mount's.
TEST(CPUsTest, VersionOneQuotasOnTheWayToTheRoot) {
  testfixtures::TempDir tree("cpus-v1");
  auto quota = [&](const std::string& dir, const char* q, const char* p = "100000\n") {
    tree.Write(dir + "/cpu.cfs_quota_us", q);
    tree.Write(dir + "/cpu.cfs_period_us", p);
  };
  // The root's -1 is no whole number, so the root never lowers a result; for /a/b the walk reads 3
  // at cpu/a/b and 2 at cpu/a, and keeps 2.
  quota("cpu", "-1\n");
  quota("cpu/a", "150000\n");
  quota("cpu/a/b", "300000\n");
  quota("cpu/free", "-1\n");
  quota("cpu/free/child", "-1\n");
  quota("cpu/half", "50000\n");
  quota("cpu/odd", "100000\n", "0\n");
  quota("with blank", "250000\n");
  quota("cpuset/a/b", "100000\n");
  const std::string at = tree.string();
  auto mount = [&](const std::string& root, const std::string& point, const std::string& super,
                   const std::string& type = "cgroup") {
    // Field 3 is the mount's root and field 4 its point; after the dash the type must be exactly
    // cgroup and the super-options must list cpu as a whole word, so the cpuset mount is passed
    // over.
    return "35 24 0:30 " + root + " " + point + " rw,nosuid shared:9 - " + type + " cgroup " + super + "\n";
  };
  const std::string hybrid = mount("/", at + "/cpuset", "rw,cpuset") + mount("/", at + "/cpu", "rw,cpu,cpuacct") +
                             mount("/", at + "/unified", "rw,nsdelegate", "cgroup2");
  struct Case {
    const char* name;
    std::string mountinfo;
    std::string cgroups;
    std::optional<int> cpus;
  };
  // Group /docker/x equals the mount root, so the walk starts at the mount point itself, cpu/half,
  // and reads 50000 as 1; the escaped blank becomes a real one, which reaches 250000, read as 3.
  const Case cases[] = {
      {"least on the way up", hybrid, "3:cpuset:/a/b\n2:cpu,cpuacct:/a/b\n0::/\n", 2},
      {"the group's own", hybrid, "2:cpu,cpuacct:/half\n", 1},
      {"no quota anywhere", hybrid, "2:cpu,cpuacct:/free/child\n", std::nullopt},
      {"a group the tree lacks", hybrid, "2:cpu,cpuacct:/gone\n", std::nullopt},
      {"a period of nothing", hybrid, "2:cpu,cpuacct:/odd\n", std::nullopt},
      {"a container's view of its group", mount("/docker/x", at + "/cpu/half", "rw,cpuacct,cpu"),
       "2:cpu,cpuacct:/docker/x\n", 1},
      {"a mount point with a blank", mount("/", at + "/with\\040blank", "rw,cpu"), "2:cpu:/\n", 3},
      {"only cpuset mounted", mount("/", at + "/cpuset", "rw,cpuset"), "3:cpuset:/a/b\n", std::nullopt},
      {"only the unified hierarchy", mount("/", at + "/cpu", "rw,cpu", "cgroup2"), "0::/a/b\n", std::nullopt},
      {"no cpu group listed", hybrid, "0::/a/b\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::CPUsOfV1Quota(c.mountinfo, c.cgroups), c.cpus) << c.name;
}

// A thread held to one processor counts one, whatever the machine has; let
// go, it counts what its mask allows again.
TEST(CPUsTest, TheAffinityMaskCounts) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const int allowed = CPU_COUNT(&all);
  EXPECT_LE(UsableCPUs(), allowed);
  EXPECT_GE(UsableCPUs(), 1);
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Keeps only the first processor the process's mask allows, so the thread stays runnable after
    // the change.
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &all)) {
        CPU_SET(i, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableCPUs(), 1);
  }).join();
}

}  // namespace
}  // namespace vellicor::support::process
