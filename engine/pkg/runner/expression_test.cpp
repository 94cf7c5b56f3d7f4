/*
 * Table tests of rewriteSubExpression and of the evaluator's Interpolate, evaluate and
 * EvaluateYamlNode, plus the EvalBool and InterpolateDisplay helpers, all against one small fixed
 * environment. Each test builds its own EvalFixture, so the log recorder starts empty and no
 * evaluator state carries over between tests. Expected errors are matched by message, often only
 * by how it begins, so these tests pin down the wording of parser and evaluator errors.
 */
#include "engine/pkg/runner/expression.h"

#include <gtest/gtest.h>

#include "engine/pkg/runner/expression_impl.h"
#include "engine/pkg/runner/runner_testing.h"

namespace vellicor::runner {
namespace {

using support::Value;
namespace yaml = support::yaml;

// An evaluator over a small environment, with a recording logger at trace
// level in its context.
struct EvalFixture {
  // Shared with the logger inside ctx; tests read its Lines() and Has() to check the warnings and
  // debug lines written during evaluation.
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  support::Context ctx = common::WithLogger(support::Context::Background(), testfixtures::RecordingLogger(hook));
  std::shared_ptr<expressionEvaluator> ee;

  EvalFixture() {
    auto env = std::make_unique<exprparser::EvaluationEnvironment>();
    // MASK holds an add-mask command followed by a second line, so the debug log of its value can
    // be checked for masking.
    env->Env = Value::Object{{"NAME", "world"}, {"MASK", "::add-mask::hidden\nnext"}};
    env->Matrix = Value::Object{{"v", 18}};
    env->Job = model::JobContext{.Status = "success"}.AsValue();
    // No Run is given, so only the env, matrix and job contexts set here hold values; names not
    // set here, such as broken and nope below, fail with "Unavailable context".
    ee = std::make_shared<expressionEvaluator>(std::move(env),
                                               exprparser::Config{.Run = nullptr, .WorkingDir = "", .Context = "step"});
  }
  yaml::Node node(std::string_view text) {
    auto doc = yaml::Parse(text);
    EXPECT_TRUE(doc.has_value());
    // Parse yields a document, and its first child is the node the text describes. On a parse
    // failure the EXPECT marks the test failed and an empty node is returned, so the test can go
    // on.
    return doc ? doc->Children()[0] : yaml::Node();
  }
};

// One whole ${{ }} is left as is unless forced. Mixed text becomes a format() call with {N}
// placeholders numbered in order, literal braces doubled and single quotes doubled: "{x} it's"
// gives '{{x}} it''s {0}'. A '}}' inside a quoted string does not close the expression.
TEST(RewriteTest, Table) {
  struct Case {
    std::string in;
    bool force;
    std::string want;
    std::string err;
  } cases[] = {
      {"no expression", false, "no expression", ""},
      {"only }} here", true, "only }} here", ""},
      {"${{ a }}", false, "${{ a }}", ""},
      {"${{ a }}", true, "format('{0}', a)", ""},
      {"Hello ${{ github.actor }}!", false, "format('Hello {0}!', github.actor)", ""},
      {"${{ a }}${{ b }}", false, "format('{0}{1}', a, b)", ""},
      {"${{ '}}' }}", false, "${{ '}}' }}", ""},
      {"{x} it's ${{ 'y''s' }}", false, "format('{{x}} it''s {0}', 'y''s')", ""},
      {"}} ${{", true, "", "unclosed expression."},
      {"a ${{ 'b }}", true, "", "unclosed string."},
  };
  for (const auto& c : cases) {
    auto got = rewriteSubExpression(support::Context::Background(), c.in, c.force);
    // A non-empty err marks a case that must fail with exactly that message.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Interpolate evaluates each ${{ }} and turns it into text: 1.50 comes out as 1.5 and a missing
// env key as the empty text. Literal braces outside expressions survive unchanged.
TEST(InterpolateTest, Table) {
  EvalFixture f;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"no expression here", "no expression here"},
      {"only }} here", "only }} here"},
      {"${{ 1 }}", "1"},
      {"${{ 1.50 }}", "1.5"},
      {"{x} ${{ 'y' }}", "{x} y"},
      {"Hello ${{ env.NAME }} on node ${{ matrix.v }}!", "Hello world on node 18!"},
      {"${{ env.MISSING }}", ""},
  };
  for (const auto& c : cases) {
    auto got = f.ee->Interpolate(f.ctx, c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// A text whose expression does not parse or evaluate is an error: a
// `run: rm -rf ${{ broken }}/` must not become `rm -rf /`.
TEST(InterpolateTest, FailuresAreErrors) {
  EvalFixture f;
  struct Case {
    std::string in, wantStart;
  } cases[] = {
      {"}} ${{", "Unable to interpolate expression '}} ${{': unclosed expression."},
      {"a ${{ 'b }}", "Unable to interpolate expression 'a ${{ 'b }}': unclosed string."},
      {"rm -rf ${{ broken }}/",
       "Unable to interpolate expression 'format('rm -rf {0}/', broken)': Unavailable context: broken"},
      {"${{ fromJSON('[') }}", "Unable to interpolate expression 'format('{0}', fromJSON('['))': Invalid JSON"},
      {"${{ 1 + }}", "Unable to interpolate expression 'format('{0}', 1 +)': Failed to parse"},
  };
  // The message quotes the text after rewriting, so an evaluation failure shows the format() call,
  // while a rewrite error quotes the original text.
  for (const auto& c : cases) {
    auto got = f.ee->Interpolate(f.ctx, c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    EXPECT_TRUE(got.error().Message().starts_with(c.wantStart)) << got.error().Message();
  }
  // Display texts keep the empty text and log a warning.
  EXPECT_EQ(InterpolateDisplay(f.ctx, *f.ee, "name ${{ broken }}"), "");
  EXPECT_EQ(InterpolateDisplay(f.ctx, *f.ee, "name ${{ env.NAME }}"), "name world");
  bool warned = false;
  // Any warning line that starts with the interpolation error counts; the exact wording is checked
  // above.
  for (const auto& l : f.hook->Lines()) {
    warned |= l.level == support::log::Level::Warning && l.message.starts_with("Unable to interpolate expression");
  }
  EXPECT_TRUE(warned);
}

// Text with ${{ }} is interpolated first, so 'x ${{ false }}' yields the non-empty text "x false"
// and is true. Bare text is evaluated as one expression with the status check applied, so the
// empty text under DefaultStatusCheckSuccess is true and failure() is false for a successful job.
// The 'WORLD' case shows that the comparison ignores letter case.
TEST(EvalBoolTest, Table) {
  EvalFixture f;
  struct Case {
    std::string in;
    exprparser::DefaultStatusCheck check;
    bool want;
  } cases[] = {
      {"${{ 1 }}", exprparser::DefaultStatusCheckNone, true},
      {"${{ 0 }}", exprparser::DefaultStatusCheckNone, false},
      {"x ${{ false }}", exprparser::DefaultStatusCheckNone, true},
      {"", exprparser::DefaultStatusCheckSuccess, true},
      {"failure()", exprparser::DefaultStatusCheckSuccess, false},
      {"env.NAME == 'world'", exprparser::DefaultStatusCheckSuccess, true},
      {"${{ env.NAME == 'WORLD' }}", exprparser::DefaultStatusCheckNone, true},
      {"always() && false", exprparser::DefaultStatusCheckSuccess, false},
  };
  for (const auto& c : cases) {
    auto got = EvalBool(f.ctx, *f.ee, c.in, c.check);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // A rewrite error and an unknown context both make EvalBool return an error, not false.
  EXPECT_FALSE(EvalBool(f.ctx, *f.ee, "a ${{ 'b }}", exprparser::DefaultStatusCheckNone).has_value());
  EXPECT_FALSE(EvalBool(f.ctx, *f.ee, "nope.x", exprparser::DefaultStatusCheckNone).has_value());
}

// A ${{ insert }} key merges the mapping its value evaluates to into the parent. A scalar that
// yields an array inside a sequence is spread into it: [0, '[1,2]', 3] gives four items. Keys are
// interpolated too, and a tree with no expressions comes back unchanged.
TEST(EvaluateYamlNodeTest, Table) {
  EvalFixture f;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"${{ fromJSON('[1,2]') }}", "[1, 2]"},
      {"[0, '${{ fromJSON(''[1,2]'') }}', 3]", "[0, 1, 2, 3]"},
      {"[[0], '${{ matrix.v }}']", "[[0], 18]"},
      {"{a: 'v${{ matrix.v }}', '${{ insert }}': '${{ fromJSON(''{\"b\": true}'') }}', c: 1}",
       "{a: v18, b: true, c: 1}"},
      {"{'${{ insert }}': {x: '${{ env.NAME }}'}}", "{x: world}"},
      {"{'k${{ matrix.v }}': x}", "{k18: x}"},
      {"abc", "abc"},
      {"{a: [b, {c: d}]}", "{a: [b, {c: d}]}"},
  };
  for (const auto& c : cases) {
    yaml::Node n = f.node(c.in);
    yaml::Node before = n;
    ASSERT_FALSE(f.ee->EvaluateYamlNode(f.ctx, n)) << c.in;
    EXPECT_EQ(n.String(), c.want) << c.in;
    // Besides equal text, SameAs must hold for an unchanged tree, so evaluation leaves such a tree
    // in place rather than rebuilding it.
    if (c.in == c.want) { EXPECT_TRUE(n.SameAs(before)) << "an unchanged tree is left alone: " << c.in; }
  }
}

// Inserting a sequence into a mapping fails, and the error leaves the node untouched even though
// the 'a' entry alone would have evaluated. Inside a sequence, the evaluator's own error is
// returned as it is.
TEST(EvaluateYamlNodeTest, ErrorsLeaveTheNode) {
  EvalFixture f;
  yaml::Node n = f.node("{a: '${{ matrix.v }}', '${{ insert }}': [1, 2]}");
  yaml::Node before = n;
  support::Error err = f.ee->EvaluateYamlNode(f.ctx, n);
  EXPECT_TRUE(err.Message().starts_with("failed to insert node [1, 2] into mapping")) << err.Message();
  EXPECT_NE(err.Message().find("unexpected type sequence expected MappingNode"), std::string::npos) << err.Message();
  EXPECT_TRUE(n.SameAs(before));
  n = f.node("[a, '${{ nope }}']");
  EXPECT_EQ(f.ee->EvaluateYamlNode(f.ctx, n).Message(), "Unavailable context: nope");
}

// The trace log shows the expression before and after evaluation. In the result, the text after
// ::add-mask:: up to the line end is shown as ***, while the next line stays readable.
TEST(EvaluateTest, DebugLineHidesMaskedValues) {
  EvalFixture f;
  ASSERT_TRUE(f.ee->evaluate(f.ctx, "env.MASK", exprparser::DefaultStatusCheckNone).has_value());
  EXPECT_TRUE(f.hook->Has("evaluating expression 'env.MASK'"));
  EXPECT_TRUE(f.hook->Has("expression 'env.MASK' evaluated to '::add-mask::***\nnext'"));
}

}  // namespace
}  // namespace vellicor::runner
