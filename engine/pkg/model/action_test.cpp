/*
 * Tests ReadAction on full and composite metadata, the accepted runs.using values and their
 * lower-casing, and the error texts of malformed files. It also checks the step status texts and
 * the JSON and Value forms of the expression records. Error messages are compared exactly or by
 * prefix or suffix, depending on the case.
 */
#include "engine/pkg/model/action.h"

#include <gtest/gtest.h>

#include "support/gofmt/gofmt.h"

namespace vellicor::model {
namespace {

using support::Value;

// The input covers a number read as text (n's default 3), an unknown top-level key that is
// ignored, a mixed-case using that is lowered, a missing pre-if that is defaulted and a post-if
// that is kept.
TEST(Action, ReadsMetadata) {
  auto a = ReadAction(std::string_view(R"(name: Hello
author: me
description: says hello
inputs:
  who: {description: Who, required: true, default: world}
  n: {default: 3}
outputs:
  said: {description: what, value: '${{ steps.s.outputs.x }}'}
runs:
  using: Node20
  main: dist/index.js
  pre: pre.js
  post: post.js
  post-if: success()
  env: {A: 1}
  args: [a, '1']
branding: {color: blue, icon: sun}
extra: ignored
)"));
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->Name, "Hello");
  EXPECT_EQ(a->Author, "me");
  EXPECT_TRUE(a->Inputs["who"].Required);
  EXPECT_EQ(a->Inputs["who"].Default, "world");
  EXPECT_EQ(a->Inputs["n"].Default, "3");
  EXPECT_FALSE(a->Inputs["n"].Required);
  EXPECT_EQ(a->Outputs["said"].Value, "${{ steps.s.outputs.x }}");
  EXPECT_EQ(a->Runs.Using, ActionRunsUsingNode20);
  EXPECT_EQ(a->Runs.Using.String(), "node20");
  EXPECT_TRUE(a->Runs.Using.IsNode());
  EXPECT_EQ(a->Runs.PreIf, "always()");
  EXPECT_EQ(a->Runs.PostIf, "success()");
  EXPECT_EQ(a->Runs.Env, (StringMap{{"A", "1"}}));
  EXPECT_EQ(a->Runs.Args, (std::vector<std::string>{"a", "1"}));
  EXPECT_EQ(a->Branding.Color, "blue");
  EXPECT_EQ(a->Branding.Icon, "sun");

  // Sets neither pre-if nor post-if, so both must come back as "always()".
  auto composite = ReadAction(std::string_view(
      "runs:\n  using: composite\n  steps:\n    - run: echo hi\n      shell: bash\n    - uses: ./x\n"));
  ASSERT_TRUE(composite.has_value());
  EXPECT_TRUE(composite->Runs.Using.IsComposite());
  ASSERT_EQ(composite->Runs.Steps.size(), 2u);
  EXPECT_EQ(composite->Runs.Steps[0].Type(), StepTypeRun);
  EXPECT_EQ(composite->Runs.Steps[1].Type(), StepTypeUsesActionLocal);
  EXPECT_EQ(composite->Runs.PreIf, "always()");
  EXPECT_EQ(composite->Runs.PostIf, "always()");
}

TEST(Action, UsingValues) {
  struct Case {
    const char* using_;
    // The null stored value marks a case that must fail.
    const char* stored;  // null: the read fails
    bool node, docker, composite;
  };
  const Case cases[] = {
      {"node12", "node12", true, false, false},       {"node16", "node16", true, false, false},
      {"NODE24", "node24", true, false, false},       {"DOCKER", "docker", false, true, false},
      {"Composite", "composite", false, false, true}, {"Go", "go", false, false, false},
      {"node14", nullptr, false, false, false},       {"'%d%s'", nullptr, false, false, false},
  };
  for (const auto& c : cases) {
    auto a = ReadAction(std::string_view(std::string("runs:\n  using: ") + c.using_ + "\n"), "action.yml");
    if (!c.stored) {
      ASSERT_FALSE(a.has_value()) << c.using_;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.using_ << ": " << a.error().Message();
    EXPECT_EQ(a->Runs.Using.String(), c.stored);
    EXPECT_EQ(a->Runs.Using.IsNode(), c.node) << c.using_;
    EXPECT_EQ(a->Runs.Using.IsDocker(), c.docker) << c.using_;
    EXPECT_EQ(a->Runs.Using.IsComposite(), c.composite) << c.using_;
  }
  // With no file name given, the message still names action.yml, since that text is fixed.
  auto bad = ReadAction(std::string_view("runs:\n  using: Node14\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "The runs.using key in action.yml must be one of: [composite docker node12 node16 node20 node24 go], got "
            "node14");
  auto pct = ReadAction(std::string_view("runs:\n  using: '%d%s'\n"), "action.yml");
  ASSERT_FALSE(pct.has_value());
  EXPECT_TRUE(pct.error().Message().ends_with(", got %d%s")) << pct.error().Message();
  ASSERT_NE(support::As<support::yaml::Mark>(pct.error()), nullptr);
  // using sits on the second line of the text, so the mark's line is 2.
  EXPECT_EQ(support::As<support::yaml::Mark>(pct.error())->line, 2);
}

TEST(Action, ReadErrors) {
  // Cases: a map where a list of strings is expected, broken YAML syntax, a non-boolean for
  // required, and empty input, which fails with "EOF".
  const std::pair<const char*, const char*> cases[] = {
      {"runs:\n  using: docker\n  args: {a: b}\n",
       "action.yml: line 3, column 9: cannot unmarshal !!map into []string"},
      {"name: [x\n", "action.yml: line 2, column 1: did not find expected ',' or ']'"},
      {"inputs:\n  a: {required: maybe}\n", "action.yml: line 2, column 17: cannot unmarshal !!str `maybe` into bool"},
      {"", "EOF"},
  };
  for (const auto& [text, want] : cases) {
    auto a = ReadAction(std::string_view(text), "action.yml");
    ASSERT_FALSE(a.has_value()) << text;
    EXPECT_TRUE(a.error().Message().starts_with(want)) << a.error().Message();
  }
}

TEST(StepStatus, TextsAndJSON) {
  EXPECT_EQ(StepStatusSuccess.String(), "success");
  EXPECT_EQ(StepStatusFailure.String(), "failure");
  EXPECT_EQ(StepStatusSkipped.String(), "skipped");
  // 7 is out of range, so both texts are empty.
  EXPECT_EQ(stepStatus{7}.String(), "");
  EXPECT_EQ(stepStatus{7}.MarshalText(), "");
  // Formatted with %s, a status prints as its text.
  EXPECT_EQ(support::gofmt::Sprintf("%s", StepStatusFailure), "failure");

  stepStatus s = StepStatusFailure;
  EXPECT_FALSE(s.UnmarshalText("skipped"));
  EXPECT_EQ(s, StepStatusSkipped);
  // The match is case-sensitive, so "Success" fails and s keeps its earlier value.
  auto err = s.UnmarshalText("Success");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid step status \"Success\"");
  EXPECT_EQ(s, StepStatusSkipped);

  // Aggregate order is Outputs, Conclusion, Outcome, so the outcome here is failure.
  StepResult r{{{"x", "1"}}, StepStatusSuccess, StepStatusFailure};
  EXPECT_EQ(r.MarshalJSON(), R"({"outputs":{"x":"1"},"conclusion":"success","outcome":"failure"})");
  EXPECT_EQ(r.AsValue(), Value(Value::Record{"StepResult",
                                             {{"Outputs", "outputs", Value::Object{{"x", "1"}}},
                                              {"Conclusion", "conclusion", "success"},
                                              {"Outcome", "outcome", "failure"}}}));

  // Aggregate order: status, container {ID, Network}, then services by name.
  JobContext jc{"success", {"c1", "net"}, {{"db", {"s1"}}}};
  EXPECT_EQ(jc.MarshalJSON(),
            R"({"status":"success","container":{"id":"c1","network":"net"},"services":{"db":{"id":"s1"}}})");
  EXPECT_EQ(jc.AsValue().Find("services")->Find("db")->Find("id")->AsString(), "s1");
  WorkflowCallResult wr{{{"o", "v"}}};
  EXPECT_EQ(wr.MarshalJSON(), R"({"Outputs":{"o":"v"}})");
  // The field's JSON key is empty, matching AsValue's record.
  EXPECT_EQ(wr.AsValue(), Value(Value::Record{"WorkflowCallResult", {{"Outputs", "", Value::Object{{"o", "v"}}}}}));
  EXPECT_EQ((Needs{{{"o", "v"}}, "skipped"}.AsValue()),
            Value(Value::Record{"Needs",
                                {{"Outputs", "outputs", Value::Object{{"o", "v"}}}, {"Result", "result", "skipped"}}}));
}

}  // namespace
}  // namespace vellicor::model
