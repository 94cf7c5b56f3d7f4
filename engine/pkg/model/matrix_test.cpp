/*
 * Tests the matrix expansion of a job. Each table case writes a strategy block under a one-job
 * workflow, expands it first by look ahead and then by GetMatrixes, and compares each
 * combination's %v text with the expected list, in order. The other tests check refusals by their
 * exact messages, the bound on the combination count, a dimension made by an expression, and that
 * only GetMatrixes writes FailFast and MaxParallel back into the job.
 */
#include "engine/pkg/model/matrix.h"

#include <gtest/gtest.h>

#include "support/gofmt/gofmt.h"

namespace vellicor::model {
namespace {

std::shared_ptr<Job> jobOf(const std::string& yaml) {
  // The case text is appended after a fixed head, so its keys must be indented four spaces to sit
  // under job "j"; "m.yml" only labels the workflow.
  auto wf = ReadWorkflow("on: push\njobs:\n  j:\n    runs-on: x\n" + yaml, "m.yml");
  EXPECT_TRUE(wf) << wf.error().Message();
  return (*wf)->Jobs.at("j");
}

// Each combination as %v text, in order.
std::vector<std::string> texts(const std::vector<Combination>& combos) {
  std::vector<std::string> out;
  // Combination is a std::map, so %v prints its keys in order, as "map[os:a v:1]", and the
  // expected texts follow that key order.
  for (const auto& c : combos) out.push_back(support::gofmt::Sprintf("%v", c));
  return out;
}

// Worked cases: in "partial exclude", {os: a} shares only the os key with each row, so both os:a
// rows go and two remain. In "empty exclude drops all", {} shares no key and matches every row,
// yet the empty result still yields one map[]. In "quoted text", '1' is text and does not equal
// the number 1.
TEST(GetMatrixes, Table) {
  const std::string s = "    strategy:\n      matrix:\n";
  // In the include case, {os: a, extra: x} matches both os:a rows and adds extra to them. {os: c}
  // matches no row and {only: y} names no dimension, so both are appended, and the expected list
  // puts map[only:y] before map[os:c].
  struct Case {
    std::string name, yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"no strategy", "", {"map[]"}},
      {"no matrix", "    strategy:\n      fail-fast: false\n", {"map[]"}},
      {"product",
       s + "        os: [a, b]\n        v: [1, 2]\n",
       {"map[os:a v:1]", "map[os:a v:2]", "map[os:b v:1]", "map[os:b v:2]"}},
      {"full exclude",
       s + "        os: [a, b]\n        v: [1, 2]\n        exclude:\n          - {os: a, v: 1}\n",
       {"map[os:a v:2]", "map[os:b v:1]", "map[os:b v:2]"}},
      {"partial exclude",
       s + "        os: [a, b]\n        v: [1, 2]\n        exclude:\n          - {os: a}\n",
       {"map[os:b v:1]", "map[os:b v:2]"}},
      {"empty exclude drops all", s + "        os: [a, b]\n        exclude:\n          - {}\n", {"map[]"}},
      {"empty exclude, includes stay",
       s + "        os: [a, b]\n        exclude:\n          - {}\n        include:\n          - {x: 1}\n",
       {"map[x:1]"}},
      {"quoted text does not match a number",
       s + "        v: [1, 2]\n        exclude:\n          - {v: '1'}\n",
       {"map[v:1]", "map[v:2]"}},
      {"include merged into every match, unmatched appended",
       s + "        os: [a, b]\n        v: [1, 2]\n        include:\n          - {os: a, extra: x}\n          - {os: "
           "c}\n"
           "          - {only: y}\n",
       {"map[extra:x os:a v:1]", "map[extra:x os:a v:2]", "map[os:b v:1]", "map[os:b v:2]", "map[only:y]",
        "map[os:c]"}},
      {"later include wins",
       s + "        os: [a]\n        include:\n          - {os: a, k: 1}\n          - {os: a, k: 2}\n",
       {"map[k:2 os:a]"}},
      {"include only",
       s + "        include:\n          - {n: one}\n          - {n: two}\n",
       {"map[n:one]", "map[n:two]"}},
      {"nested include list and null",
       s + "        os: [a]\n        include:\n          - ~\n          - [{os: a, k: 1}, {z: 2}]\n",
       {"map[k:1 os:a]", "map[z:2]"}},
      {"empty dimension", s + "        os: []\n", {"map[]"}},
      {"empty dimension with include", s + "        os: []\n        include:\n          - {os: q}\n", {"map[os:q]"}},
  };
  for (const auto& c : cases) {
    // The look ahead runs first, on the job exactly as read, before GetMatrixes has had the chance
    // to settle anything on it.
    auto job = jobOf(c.yaml);
    // A look ahead finds the same combinations.
    auto ahead = LookAheadMatrixes(*job);
    ASSERT_TRUE(ahead) << c.name << ": " << ahead.error().Message();
    EXPECT_EQ(texts(*ahead), c.want) << c.name;
    // Both calls must give the same list, so the look ahead and the full expansion cannot drift
    // apart on any case.
    auto got = GetMatrixes(*job);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(texts(*got), c.want) << c.name;
  }
}

// A null include entry is passed over in the table above, but a null exclude entry is refused. A
// nested include list is taken apart, and its scalar item 1 is refused.
TEST(GetMatrixes, Errors) {
  const std::string s = "    strategy:\n      matrix:\n        os: [a, b]\n";
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {s + "        exclude:\n          - {arch: x}\n",
       "the workflow is not valid. Matrix exclude key \"arch\" does not match any key within the matrix"},
      {s + "        include:\n          - text\n",
       "the workflow is not valid. Matrix include entry text must be a mapping"},
      {s + "        exclude:\n          - ~\n",
       "the workflow is not valid. Matrix exclude entry <nil> must be a mapping"},
      {s + "        include:\n          - [1]\n",
       "the workflow is not valid. Matrix include entry 1 must be a mapping"},
  };
  for (const auto& c : cases) {
    auto got = GetMatrixes(*jobOf(c.yaml));
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(GetMatrixes, HugeProductIsRefusedBeforeExpansion) {
  std::string dims;
  // Eight dimensions of ten values would make 10^8 combinations, far past 4096; the test name
  // holds that the count is refused without building them.
  for (int d = 0; d < 8; d++) dims += "        d" + std::to_string(d) + ": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n";
  auto got = GetMatrixes(*jobOf("    strategy:\n      matrix:\n" + dims));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the workflow is not valid. Matrix expands to more than 4096 combinations");
}

// A dimension that an expression makes is not a list until the job's turn
// comes: a look ahead counts the matrix as one combination and reports no
// decoding error for it.
TEST(GetMatrixes, ALookAheadTakesADimensionMadeByAnExpressionAsOne) {
  int reported = 0;
  // The hook counts decoding errors. The previous hook is put back before any ASSERT, so a failing
  // assertion cannot return and leave the counter installed.
  auto previous = SetOnDecodeNodeError([&reported](const auto&...) { ++reported; });
  auto job = jobOf("    strategy:\n      matrix:\n        x: [1, 2]\n        y: ${{ fromJSON('[1, 2]') }}\n");
  auto ahead = LookAheadMatrixes(*job);
  SetOnDecodeNodeError(previous);
  ASSERT_TRUE(ahead);
  // With y not yet a list, the look ahead gives the single empty combination, not a product with
  // x.
  EXPECT_EQ(texts(*ahead), std::vector<std::string>{"map[]"});
  EXPECT_EQ(reported, 0);
}

TEST(GetMatrixes, SettlesStrategy) {
  auto job = jobOf("    strategy:\n      fail-fast: false\n      max-parallel: 2\n");
  ASSERT_TRUE(LookAheadMatrixes(*job));  // leaves the strategy as it is
  // The look ahead leaves MaxParallel at 0; only GetMatrixes writes fail-fast false and
  // max-parallel 2 into the strategy.
  EXPECT_EQ(job->Strategy->MaxParallel, 0);
  ASSERT_TRUE(GetMatrixes(*job));
  EXPECT_FALSE(job->Strategy->FailFast);
  EXPECT_EQ(job->Strategy->MaxParallel, 2);
}

}  // namespace
}  // namespace vellicor::model
