#include "support/mask/mask.h"

#include <gtest/gtest.h>

namespace vellicor::support::mask {
namespace {

TEST(Masker, ReplacesInOnePassLongestFirst) {
  struct Case {
    std::vector<std::string> masks;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {{"ab", "abcd"}, "abcd", "***"},            // the shorter one added first does not win
      {{"abcd", "ab"}, "abcd ab", "*** ***"},
      {{"abc", "bcd"}, "abcd", "***d"},           // overlapping: the leftmost wins, no re-scan
      {{"aa"}, "aaaaa", "******a"},
      {{"***"}, "x***y", "x***y"},
      {{"s3"}, "s3s3-s", "******-s"},
      {{""}, "nothing", "nothing"},
      {{}, "plain", "plain"},
      {{"tok"}, "", ""},
  };
  for (const auto& c : cases) {
    Masker m;
    for (const auto& s : c.masks) m.Add(s);
    EXPECT_EQ(m.Replace(c.in), c.want) << c.in;
  }
}

TEST(Masker, MultiLineSecretMasksEachLine) {
  Masker m;
  EXPECT_TRUE(m.Add("first-line\r\nsecond-line\n\n  \nthird"));
  EXPECT_EQ(m.Replace("a first-line b"), "a *** b");
  EXPECT_EQ(m.Replace("second-line"), "***");
  EXPECT_EQ(m.Replace("third"), "***");
  EXPECT_EQ(m.Replace("first-line\r\nsecond-line\n\n  \nthird!"), "***!");
  // Blank lines of the secret mask nothing.
  EXPECT_EQ(m.Replace("x  y"), "x  y");
  EXPECT_FALSE(m.Add(""));
  EXPECT_FALSE(m.Add("third"));  // already there
}

}  // namespace
}  // namespace vellicor::support::mask
