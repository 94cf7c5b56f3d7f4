/*
 * Table-driven checks of Split: each case pairs an input with the words it must give, or with the
 * failure message it must give.
 */
#include "support/shellwords/shellwords.h"

#include <gtest/gtest.h>

namespace vellicor::support::shellwords {
namespace {

TEST(Split, Words) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"-e A=1  --rm\t-v\n/a:/b", {"-e", "A=1", "--rm", "-v", "/a:/b"}},
      {"a\\ b c", {"a b", "c"}},
      {"a\\\nb", {"ab"}},
      {"'a \"b\" \\c' d", {"a \"b\" \\c", "d"}},
      {"\"a \\$x \\` \\\" \\\\ \\n\"", {"a $x ` \" \\ \\n"}},
      {"\"a\\\nb\"", {"ab"}},
      {"x'y'\"z\"w", {"xyzw"}},
      {"'' \"\" a", {"", "", "a"}},
      {"$HOME `id` *", {"$HOME", "`id`", "*"}},
      {"--label=\"a b=c d\"", {"--label=a b=c d"}},
  };
  // ASSERT leaves the test at the first failing input, since a failed result has no words to
  // compare.
  for (const auto& c : cases) {
    auto got = Split(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Split, Unterminated) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The second input ends in an escaped quote, so its double quote never closes.
  const std::vector<Case> cases = {
      {"a 'b", "Unterminated single-quoted string"},
      {"a \"b\\\"", "Unterminated double-quoted string"},
      {"a b\\", "Unterminated backslash-escape"},
  };
  for (const auto& c : cases) {
    auto got = Split(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vellicor::support::shellwords
