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

TEST(ToValidUTF8, ReplacesEachInvalidRunByOneMark) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"h\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x90\xb3", "h\xc3\xa9 \xe2\x9c\x85 \xf0\x9f\x90\xb3"},
      {"a\xff\xfe b", "a? b"},
      {"\xc3", "?"},                  // cut short at the end
      {"\xc0\xaf", "?"},              // overlong
      {"\xed\xa0\x80x", "?x"},        // surrogate
      {"\xf4\x90\x80\x80", "?"},      // beyond U+10FFFF
      {"\x80z\x80", "?z?"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToValidUTF8(in), want);
}

}  // namespace
}  // namespace vellicor::support::mask
