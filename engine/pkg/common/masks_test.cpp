#include "engine/pkg/common/masks.h"

#include <gtest/gtest.h>

#include <thread>

namespace vellicor::common {
namespace {

std::string hide(const JobMasker& j, std::string_view text) {
  auto m = j.Current();
  return m ? m->Replace(text) : std::string(text);
}

TEST(RunMasksTest, HidesItsValuesAndNothingWhenInsecure) {
  RunMasks run({"s3cret", "", "tok-1"}, false);
  EXPECT_EQ(run.Replace("a s3cret b tok-1 c"), "a *** b *** c");
  ASSERT_TRUE(run.Masker());
  EXPECT_FALSE(RunMasks({"", ""}, false).Masker());
  EXPECT_EQ(RunMasks({"", ""}, false).Replace("plain"), "plain");

  auto insecure = std::make_shared<const RunMasks>(std::vector<std::string>{"s3cret"}, true);
  EXPECT_EQ(insecure->Replace("a s3cret"), "a s3cret");
  MaskList list;
  list.Add("added");
  JobMasker job(insecure, &list);
  EXPECT_FALSE(job.Current());
  EXPECT_TRUE(job.Plain());
  EXPECT_EQ(hide(job, "s3cret added"), "s3cret added");
}

// A job's masker holds the run's values and its list's as the list stands
// at each look; a list replaced whole starts over; another list over the
// same run shares the run's values, not the first list's.
TEST(JobMaskerTest, FollowsItsListOverTheRunsValues) {
  auto run = std::make_shared<const RunMasks>(std::vector<std::string>{"s3cret"}, false);
  MaskList list;
  JobMasker job(run, &list);
  EXPECT_EQ(hide(job, "s3cret m1"), "*** m1");
  uint64_t at = 0;
  auto before = job.Current(&at);
  EXPECT_EQ(at, list.Version());
  list.Add("m1");
  list.Add("");
  EXPECT_NE(job.Version(), at);
  EXPECT_EQ(hide(job, "s3cret m1 m2"), "*** *** m2");
  list.Add("m2");
  EXPECT_EQ(hide(job, "s3cret m1 m2"), "*** *** ***");

  MaskList other;
  other.Add("o1");
  auto composite = job.WithList(&other);
  EXPECT_EQ(hide(*composite, "s3cret m1 o1"), "*** m1 ***");

  list = other;  // replaced whole: m1 and m2 are gone
  EXPECT_EQ(hide(job, "s3cret m1 m2 o1"), "*** m1 m2 ***");

  MaskList empty;
  JobMasker plain(std::make_shared<const RunMasks>(std::vector<std::string>{}, false), &empty);
  EXPECT_FALSE(plain.Plain());  // not yet known
  EXPECT_FALSE(plain.Current());
  EXPECT_TRUE(plain.Plain());
  empty.Add("late");
  EXPECT_FALSE(plain.Plain());
  EXPECT_EQ(hide(plain, "a late b"), "a *** b");
  EXPECT_EQ(hide(JobMasker(nullptr, nullptr), "text"), "text");
}

// Steps add to the list while other threads mask with it: every value is
// hidden once it was added before the look.
TEST(JobMaskerTest, AddsWhileOthersMask) {
  auto run = std::make_shared<const RunMasks>(std::vector<std::string>{"s3cret"}, false);
  MaskList list;
  JobMasker job(run, &list);
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(hide(job, "s3cret"), "***");
    });
  }
  for (int i = 0; i < 100; ++i) {
    const std::string value = "value-" + std::to_string(i) + "-z";
    list.Add(value);
    EXPECT_EQ(hide(job, "x " + value + " y"), "x *** y");
  }
  for (auto& r : readers) r.join();
}

}  // namespace
}  // namespace vellicor::common
