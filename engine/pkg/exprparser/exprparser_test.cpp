#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>
#include <fstream>

#include "engine/pkg/exprparser/interpreter.h"
#include "engine/pkg/exprparser/parser.h"
#include "engine/pkg/model/action.h"
#include "engine/pkg/model/planner.h"
#include "engine/pkg/model/workflow.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::support {
// Failed comparisons print the value's kind and text.
void PrintTo(const Value& v, std::ostream* os) {
  *os << Value::KindName(v.kind()) << " " << exprparser::CoerceToString(v);
}
}  // namespace vellicor::support

namespace vellicor::exprparser {
namespace {

using support::Value;

// The contexts most cases evaluate against.
EvaluationEnvironment testEnv() {
  EvaluationEnvironment env;
  env.Github = Value::Object{
      {"actor", "octo"},
      {"event_name", "push"},
      {"event", Value::Object{{"commits",
                               Value::Array{Value::Object{{"message", "a"}, {"author", Value::Object{{"name", "x"}}}},
                                            Value::Object{{"message", "b"}, {"author", Value::Object{{"name", "y"}}}}}},
                              {"ref", "refs/heads/main"}}},
  };
  env.Env = Value::Object{{"PATH", "/bin"}, {"Greeting", "hello"}};
  env.Job = Value::Object{{"status", "success"}};
  env.Steps = Value::Object{
      {"build",
       Value::Object{{"outcome", "success"}, {"conclusion", "success"}, {"outputs", Value::Object{{"x", "1"}}}}}};
  env.Matrix = Value::Object{{"os", "ubuntu-latest"}, {"node", 18}};
  env.Inputs = Value::Object{{"list", Value::Array{1, 2, 3}}};
  return env;
}

struct Case {
  std::string expr;
  Value want;            // when err is empty
  std::string err = "";  // the exact error text, or its beginning when it ends with "..."
  DefaultStatusCheck check = DefaultStatusCheckNone;
};

Value nan() { return Value(std::nan("")); }

void runCases(const std::vector<Case>& cases, const EvaluationEnvironment& env,
              const Config& config = Config{.Context = "step"}) {
  auto interp = NewInterpeter(env, config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto got = interp->Evaluate(c.expr, c.check);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << "value kind " << Value::KindName(got->kind());
      if (c.err.ends_with("...")) {
        EXPECT_TRUE(got.error().Message().starts_with(c.err.substr(0, c.err.size() - 3))) << got.error().Message();
      } else {
        EXPECT_EQ(got.error().Message(), c.err);
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (c.want.IsFloat() && std::isnan(c.want.AsFloat())) {
      EXPECT_TRUE(got->IsFloat() && std::isnan(got->AsFloat()));
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ExprEvaluate, LiteralsAndComparisons) {
  runCases(
      {
          {"${{ 1 }}", Value(1)},
          {"0x1F", Value(31)},
          {"-0x1F", Value(-31)},
          {"-2147483648", Value(-2147483648LL)},
          {"1.5e3", Value(1500.0)},
          {"1E-2", Value(0.01)},
          {"1e-400", Value(0.0)},
          {"'it''s'", Value("it's")},
          {"'}}'", Value("}}")},
          {"github.actor }} b", Value("octo")},
          {"nan", nan()},
          {"null == null", Value(true)},
          {"null >= null", Value(true)},
          {"null != null", Value(false)},
          {"null < null", Value(false)},
          {"'abc' < 'ABD'", Value(true)},
          {"'a' < 'ab'", Value(true)},
          {"'ÄBC' == 'äbc'", Value(true)},
          {"nan == nan", Value(false)},
          {"nan != nan", Value(true)},
          {"nan < 1", Value(false)},
          {"infinity > 1e300", Value(true)},
          {"' 5 ' == 5", Value(true)},
          {"'5}}' == 5", Value(false)},
          {"'(5)' == 5", Value(false)},
          {"'1+1' == 2", Value(false)},
          {"'Infinity' == infinity", Value(true)},
          {"'NaN' == nan", Value(false)},
          {"'1' == 1", Value(true)},
          {"'0x10' == 16", Value(true)},
          {"'' == 0", Value(true)},
          {"' ' == 0", Value(false)},
          {"null == ''", Value(true)},
          {"null == false", Value(true)},
          {"'ABC' == 'abc'", Value(true)},
          {"'true' == true", Value(false)},
          {"'abc' == 0", Value(false)},
          {"'abc' != 0", Value(true)},
          {"true > false", Value(true)},
          {"1 == 1.0", Value(true)},
          {"fromJSON('[]') == 0", Value(false)},
          {"fromJSON('[]') != fromJSON('{}')", Value(true)},
          // Integer texts wider than the literals still read as numbers.
          {"'3000000000' == fromJSON('3000000000')", Value(true)},
          {"'3000000000' == 3e9", Value(true)},
          {"'-9223372036854775808' < 0", Value(true)},
          {"'99999999999999999999' == 1e20", Value(true)},
          {"'0x100000000' == 4294967296.0", Value(true)},
          {"'1e999' == infinity", Value(false)},
          {"fromJSON('{}') == fromJSON('{}')", Value(),
           "Compare not implemented for types: left: object, right: object"},
          // Comparison operators group to the right.
          {"1 < 2 == true", Value(false)},
          {"'' || 'b'", Value("b")},
          {"'a' && ''", Value("")},
          {"0.0 || 0.0", Value(0)},
          {"0.0 && nope", Value(0)},
          {"1 && 2.5", Value(2.5)},
          {"!github", Value(false)},
          {"!github.nothing", Value(true)},
          {"!fromJSON('[]')", Value(false)},
      },
      testEnv());
}

TEST(ExprEvaluate, ContextsPropertiesAndFilters) {
  runCases(
      {
          {"github.actor", Value("octo")},
          {"GitHub.Actor", Value("octo")},
          {"tuvel.actor", Value("octo")},
          {"github['actor']", Value("octo")},
          {"env.path", Value("/bin")},
          {"env['GREETING']", Value("hello")},
          {"steps.build.outcome", Value("success")},
          {"steps.build.outputs.x", Value("1")},
          {"steps.nothing", Value()},
          {"steps.nothing.outcome", Value()},
          {"matrix.node", Value(18)},
          {"inputs.list[1]", Value(2)},
          {"inputs.list[3]", Value()},
          {"inputs.list[-1]", Value()},
          {"inputs.list[fromJSON('1')]", Value()},
          {"matrix[0]", Value()},
          {"github.actor[0]", Value()},
          {"github.event.commits.*.message", Value(Value::Array{"a", "b"})},
          {"github.event.commits.*.author.name", Value(Value::Array{"x", "y"})},
          {"github.event.commits.message", Value(Value::Array{"a", "b"})},
          {"github.event.commits['message']", Value(Value::Array{"a", "b"})},
          {"contains(github.event.commits.*.message, 'B')", Value(true)},
          {"fromJSON('[[{\"a\":1}],[{\"a\":2}]]').*.a", Value(Value::Array{Value::Array{1.0}, Value::Array{2.0}})},
          // The wildcard on a map gives its values in the map's order.
          {"fromJSON('{\"k\":{\"x\":1},\"j\":{\"x\":2}}').*.x", Value(Value::Array{2.0, 1.0})},
          {"fromJSON('{\"k\":{\"x\":1}}').*", Value(Value::Array{Value::Object{{"x", 1.0}}})},
          {"fromJSON('{\"k\":{\"x\":1}}').*.k.x", Value(Value::Array{Value()})},
          {"fromJSON('{}').*.x", Value(Value::Array{})},
          {"fromJSON('1').*", Value(1.0)},
          {"jobs", Value(), "Unavailable context: jobs"},
          {"nope.x", Value(), "Unavailable context: nope"},
          {"NULL", Value(), "Unavailable context: null"},
          {"True", Value(), "Unavailable context: true"},
      },
      testEnv());

  EvaluationEnvironment withJobs = testEnv();
  withJobs.Jobs = Value::Object{{"build", Value::Object{{"result", "success"}}}};
  runCases({{"jobs.build.result", Value("success")}}, withJobs);
}

// The contexts as the engine fills them: the run's records as records.
EvaluationEnvironment recordEnv() {
  using Record = Value::Record;
  EvaluationEnvironment env = testEnv();
  env.Github = Record{"GithubContext",
                      {{"Event", "event", Value::Object{{"ref", "refs/heads/main"}}},
                       {"RunID", "run_id", "7"},
                       {"Actor", "actor", "octo"}}};
  env.Job = model::JobContext{"failure", {"c1", "net"}, {{"db", {"s1"}}}}.AsValue();
  model::StepResult build{{{"x", "1"}}, model::StepStatusSuccess, model::StepStatusFailure};
  model::StepResult lint{{}, model::StepStatusSkipped, model::StepStatusSkipped};
  env.Steps = Value::Object{{"build", build.AsValue()}, {"lint", lint.AsValue()}};
  env.Jobs = Value::Object{{"call", model::WorkflowCallResult{{{"o", "v"}}}.AsValue()}};
  env.Needs = Value::Object{{"a", model::Needs{{{"out", "1"}}, "success"}.AsValue()}};
  env.Inputs = Value::Object{
      {"results", Value::Array{build.AsValue(), lint.AsValue()}},
      // A JSON key that is another field's name.
      {"crossed", Record{"Crossed", {{"Alpha", "beta", "A"}, {"Beta", "alpha", "B"}}}},
  };
  return env;
}

TEST(ExprEvaluate, Records) {
  runCases(
      {
          // A field by its exact JSON key, else by its name in any case.
          {"github.actor", Value("octo")},
          {"GitHub.Actor", Value("octo")},
          {"tuvel.actor", Value("octo")},
          {"github.run_id", Value("7")},
          {"github.RunID", Value("7")},
          {"github['runid']", Value("7")},
          {"github.event.ref", Value("refs/heads/main")},
          {"inputs.crossed.beta", Value("A")},
          {"inputs.crossed.alpha", Value("B")},
          // A property name reads in lower case; a text index keeps its case.
          {"inputs.crossed.Beta", Value("A")},
          {"inputs.crossed['Beta']", Value("B")},
          {"inputs.crossed['ALPHA']", Value("A")},
          {"steps.build.outcome", Value("failure")},
          {"steps.build.Conclusion", Value("success")},
          {"steps.lint['OUTCOME']", Value("skipped")},
          {"steps.build.outputs.x", Value("1")},
          {"steps.build.outcome == 'FAILURE'", Value(true)},
          // A missing field is the empty text; a missing map key is null.
          {"steps.build.nothing", Value("")},
          {"steps.nothing", Value()},
          {"steps.build[0]", Value()},
          {"job.status", Value("failure")},
          {"job.container.network", Value("net")},
          {"job.Container.ID", Value("c1")},
          {"job.services.db.id", Value("s1")},
          {"jobs.call.outputs.o", Value("v")},
          {"jobs.call.OUTPUTS.o", Value("v")},
          {"needs.a.result", Value("success")},
          {"needs.a.outputs.out", Value("1")},
          // The common gate of report jobs: every need's result.
          {"needs.*.result", Value(Value::Array{"success"})},
          {"contains(needs.*.result, 'success')", Value(true)},
          {"contains(needs.*.result, 'failure')", Value(false)},
          // A property of a list of records is the list of their fields.
          {"inputs.results.*.outcome", Value(Value::Array{"failure", "skipped"})},
          {"inputs.results.conclusion", Value(Value::Array{"success", "skipped"})},
          {"inputs.results.*.nothing", Value(Value::Array{"", ""})},
          {"github.*.actor", Value("octo")},
          // Records are true, like maps.
          {"!github", Value(false)},
          {"!steps.build", Value(false)},
          {"job && 'y'", Value("y")},
          {"failure()", Value(true)},
          {"success()", Value(false)},
          // Against anything else a record is NaN.
          {"steps.build == steps.build", Value(), "Compare not implemented for types: left: record, right: record"},
          {"job == fromJSON('{}')", Value(false)},
          {"job == 0", Value(false)},
          {"job != 0", Value(true)},
          {"contains(job, 'failure')", Value(false)},
          {"contains(inputs.results, 'x')", Value(false)},
          {"contains(inputs.results, inputs.results[0])", Value(),
           "Compare not implemented for types: left: record, right: record"},
          {"format('{0}|{1}', steps.build, jobs.call)", Value("StepResult|WorkflowCallResult")},
          {"join(inputs.results, ' ')", Value("StepResult StepResult")},
          {"fromJSON(job)", Value(), "Cannot parse non-string type record as JSON"},
          // toJSON writes the fields in order under their JSON keys.
          {"toJSON(steps.build)",
           Value("{\n  \"outputs\": {\n    \"x\": \"1\"\n  },\n  \"conclusion\": \"success\",\n  \"outcome\": "
                 "\"failure\"\n}")},
          {"toJSON(jobs.call)", Value("{\n  \"Outputs\": {\n    \"o\": \"v\"\n  }\n}")},
          {"toJSON(job)",
           Value("{\n  \"status\": \"failure\",\n  \"container\": {\n    \"id\": \"c1\",\n    \"network\": \"net\"\n  "
                 "},\n  \"services\": {\n    \"db\": {\n      \"id\": \"s1\"\n    }\n  }\n}")},
          {"toJSON(needs)", Value("{\n  \"a\": {\n    \"outputs\": {\n      \"out\": \"1\"\n    },\n    \"result\": "
                                  "\"success\"\n  }\n}")},
          {"fromJSON(toJSON(steps)).lint.outcome", Value("skipped")},
      },
      recordEnv());
}

TEST(ExprEvaluate, SeesLaterChangesOfTheEnvironment) {
  EvaluationEnvironment env = testEnv();
  auto interp = NewInterpeter(env, Config{.Context = "step"});
  env.Steps["test"]["outcome"] = "failure";
  auto got = interp->Evaluate("steps.test.outcome", DefaultStatusCheckNone);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Value("failure"));
}

// Contexts left to the maker are made when an expression first reads them,
// once per interpreter; the others come from their fields.
TEST(ExprEvaluate, ContextsAreMadeWhenFirstRead) {
  EvaluationEnvironment env = testEnv();
  std::vector<std::string> asked;
  env.MakeContext = [&asked](std::string_view name) -> std::optional<Value> {
    asked.emplace_back(name);
    if (name == "steps") return Value::Object{{"made", Value::Object{{"outcome", "skipped"}}}};
    if (name == "job") return Value::Object{{"status", "failure"}};
    return std::nullopt;
  };
  auto interp = NewInterpeter(env, Config{.Context = "step"});
  EXPECT_TRUE(asked.empty());
  runCases(
      {
          {"1 == 1", Value(true)},
          {"steps.made.outcome", Value("skipped")},
          {"steps.build.outcome", Value()},
          {"github.actor", Value("octo")},
          {"tuvel.actor", Value("octo")},
      },
      env);
  EXPECT_EQ(asked, (std::vector<std::string>{"steps", "github", "github"}));
  // The status functions read the job context through the maker too.
  asked.clear();
  EXPECT_EQ(*interp->Evaluate("", DefaultStatusCheckSuccess), Value(false));
  EXPECT_EQ(*interp->Evaluate("failure()", DefaultStatusCheckNone), Value(true));
  EXPECT_EQ(asked, (std::vector<std::string>{"job"}));
}

// Parsed trees are kept per text and status check, shared by interpreters,
// and the cache stays bounded without giving wrong trees.
TEST(ExprEvaluate, ParsedTreesAreReused) {
  EvaluationEnvironment env = testEnv();
  env.Job = Value::Object{{"status", "failure"}};
  auto a = NewInterpeter(env, Config{.Context = "step"});
  auto b = NewInterpeter(env, Config{.Context = "step"});
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(*a->Evaluate("1", DefaultStatusCheckNone), Value(1));
    EXPECT_EQ(*a->Evaluate("1", DefaultStatusCheckSuccess), Value(false));
    EXPECT_EQ(*b->Evaluate("${{ 1", DefaultStatusCheckFailure), Value(1));
    EXPECT_EQ(*b->Evaluate("1", DefaultStatusCheckNone), Value(1));
  }
  for (int i = 0; i < 5000; ++i) {
    auto v = a->Evaluate(std::to_string(i) + " == " + std::to_string(i), DefaultStatusCheckNone);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(*v, Value(true));
  }
  EXPECT_EQ(*b->Evaluate("1 == 2", DefaultStatusCheckNone), Value(false));
  // A text that does not parse is not kept, and fails each time.
  EXPECT_FALSE(a->Evaluate("1 +", DefaultStatusCheckNone).has_value());
  EXPECT_FALSE(a->Evaluate("1 +", DefaultStatusCheckNone).has_value());
}

TEST(ExprEvaluate, StatusChecks) {
  std::vector<Case> cases = {
      {"", Value(true), "", DefaultStatusCheckAlways},
      {"", Value(),
       "Failed to parse: unexpected end of input while parsing variable access, function call, null, "
       "bool, int, float or string. expecting \"IDENT\", \"(\", \"INTEGER\", \"FLOAT\", \"STRING\""},
      {"github.event_name == 'push'", Value(true), "", DefaultStatusCheckSuccess},
      {"always() || nope", Value(true), "", DefaultStatusCheckSuccess},
      {"always(nope)", Value(), "Unavailable context: nope"},
      {"Failure()", Value(false), "", DefaultStatusCheckSuccess},
      {"cancelled()", Value(false)},
      {"1", Value(false), "", DefaultStatusCheckCanceled},
  };
  runCases(cases, testEnv());

  EvaluationEnvironment failed = testEnv();
  failed.Job = Value::Object{{"status", "failure"}};
  runCases(
      {
          // success() decides first, so the unknown context is never read.
          {"nope", Value(false), "", DefaultStatusCheckSuccess},
          {"1", Value(1), "", DefaultStatusCheckFailure},
          {"success()", Value(false)},
          {"failure()", Value(true)},
      },
      failed);
  runCases({{"success()", Value(), "Context 'run' must be one of 'job' or 'step'"}}, testEnv(),
           Config{.Context = "run"});

  EXPECT_EQ(String(DefaultStatusCheckCanceled), "cancelled");
  EXPECT_EQ(String(DefaultStatusCheckNone), "");
  EXPECT_EQ(String(static_cast<DefaultStatusCheck>(9)), "");
}

TEST(ExprFunctions, JobStatusJudgesTheNeededJobs) {
  // d needs b and c, which both need a.
  auto w = model::ReadWorkflow(std::string_view(R"(
on: push
jobs:
  a: {runs-on: x, steps: [{run: echo}]}
  b: {runs-on: x, needs: a, steps: [{run: echo}]}
  c: {runs-on: x, needs: a, steps: [{run: echo}]}
  d: {runs-on: x, needs: [b, c, gone], steps: [{run: echo}]}
  loop1: {runs-on: x, needs: loop2, steps: [{run: echo}]}
  loop2: {runs-on: x, needs: loop1, steps: [{run: echo}]}
)"));
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  std::shared_ptr<model::Workflow> wf = *w;
  for (auto id : {"a", "b", "c"}) wf->Jobs[id]->Result = "success";
  EvaluationEnvironment env = testEnv();
  auto job = [&](std::string id) {
    return Config{.Run = std::make_shared<model::Run>(model::Run{wf, std::move(id)}), .Context = "job"};
  };
  const Case succeeded = {"success()", Value(true)};
  const Case notFailed = {"failure()", Value(false)};
  runCases({succeeded, notFailed, {"x", Value(), "Unavailable context: x", DefaultStatusCheckSuccess}}, env, job("d"));
  runCases({succeeded, notFailed}, env, job("a"));
  runCases({succeeded}, env, job("nothing"));
  runCases({{"success()", Value(false)}, notFailed}, env, job("loop1"));

  wf->Jobs["a"]->Result = "failure";
  runCases(
      {{"success()", Value(false)}, {"failure()", Value(true)}, {"1", Value(false), "", DefaultStatusCheckSuccess}},
      env, job("d"));
  wf->Jobs["a"]->Result = "skipped";
  runCases({{"success()", Value(false)}, notFailed}, env, job("d"));
  // Judging reads the job records and never fills their defaults.
  EXPECT_EQ(wf->Jobs["a"]->Name, "");

  runCases({{"success()", Value(), "The job status functions need the workflow of the run"}}, env,
           Config{.Context = "job"});
}

TEST(ExprFunctions, HashFilesHashesTheSelectedFilesInOrder) {
  testfixtures::TempDir dir("exprparser-hashfiles");
  for (auto [name, body] : {std::pair{"a.txt", "A"}, {"sub/b.txt", "B"}, {"node_modules/c.txt", "C"}, {"d.md", "D"}})
    dir.Write(name, body);
  runCases(
      {
          {"hashFiles('**/*.txt')", Value("f105bee10611412efb5b2a21a1ffa07a1bfd2a2132d224b64d159d03a9ca862b")},
          {"hashFiles('**/*.txt', '!node_modules/**')",
           Value("63956f0ce48edc48a0d528cb0b5d58e4d625afb14d63ca1bb9950eb657d61f40")},
          {"hashFiles('./sub/b.txt')", Value("0b55b03bde4e82068f869f4f7f9560fb987f14c15b45b19eff352957ea7a5101")},
          {"hashFiles('sub')", Value("0b55b03bde4e82068f869f4f7f9560fb987f14c15b45b19eff352957ea7a5101")},
          {"hashFiles('*.none')", Value("")},
      },
      testEnv(), Config{.WorkingDir = dir.string(), .Context = "step"});
  runCases({{"hashFiles('*')", Value(), "Unable to walk ..."}}, testEnv(),
           Config{.WorkingDir = (dir / "missing").string(), .Context = "step"});
}

// The figure GitHub gives for these two files: each file's SHA-256 digest
// goes into one overall SHA-256 (their contents hashed one after another
// would give c3f9c8c2...).
TEST(ExprFunctions, HashFilesGivesGitHubsValue) {
  testfixtures::TempDir dir("exprparser-hashfiles");
  dir.Write("src/a.txt", "one\n");
  dir.Write("src/b.txt", "two\n");
  runCases({{"hashFiles('src/*.txt')", Value("b3e00007a221fb65fa01a1d9b968f4b3f290fe1f8a53061187adb40118314e5f")}},
           testEnv(), Config{.WorkingDir = dir.string(), .Context = "step"});
}

TEST(ExprFunctions, TextFunctionsAndFormat) {
  runCases(
      {
          {"ToJSON(1)", Value("1")},
          {"TOJSON(1)", Value("1")},
          {"length(github)", Value(), "TODO: 'length' not implemented"},
          {"contains('Hello', 'ELL')", Value(true)},
          {"contains('abc', '')", Value(true)},
          {"contains(1.5, '.5')", Value(true)},
          {"contains(fromJSON('[1, 2]'), '2')", Value(true)},
          {"contains(fromJSON('[1, 2]'), 3)", Value(false)},
          {"contains(github, 'a')", Value(false)},
          {"contains(fromJSON('[{}]'), fromJSON('{}'))", Value(),
           "Compare not implemented for types: left: object, right: object"},
          {"startsWith('Abc', 'a')", Value(true)},
          {"endsWith('abc', '')", Value(true)},
          {"endsWith('abc', 'AB')", Value(false)},
          {"contains('a')", Value(), "Invalid number of arguments for contains(): expected at least 2, got 1"},
          {"format()", Value(), "Invalid number of arguments for format(): expected at least 1, got 0"},
          {"join()", Value(), "Invalid number of arguments for join(): expected at least 1, got 0"},
          {"format('{0} {{x}} {1}', 'a', 1.5)", Value("a {x} 1.5")},
          {"format('{0}|{0}|{+0}', 'é')", Value("é|é|é")},
          {"format('{1}', 'a')", Value(),
           "The following format string references more arguments than were supplied: '{1}'"},
          {"format('{-1}', 'a')", Value(),
           "The following format string references more arguments than were supplied: '{-1}'"},
          {"format('{}', 'a')", Value(), "The following format string is invalid: '{}'"},
          {"format('{a}', 'a')", Value(), "The following format string is invalid: '{a}'"},
          {"format('{99999999999}', 'a')", Value(), "The following format string is invalid: '{99999999999}'"},
          {"format('{0', 'a')", Value(), "Unclosed brackets. The following format string is invalid: '{0'"},
          {"format('a}b')", Value(),
           "Closing bracket without opening one. The following format string is invalid: 'a}b'"},
          {"format('a}')", Value(),
           "Closing bracket without opening one. The following format string is invalid: 'a}'"},
          {"format('{0{', 'x')", Value("{")},
          {"format('}}{{')", Value("}{")},
          {"format(null)", Value("")},
          {"format(true)", Value("true")},
          {"format('{0} {1} {2} {3} {4}', 3.0, 0.1, 1e15, 0.00001, -2.5e-10)", Value("3 0.1 1E+15 1E-05 -2.5E-10")},
          {"format('{0} {1} {2} {3}', nan, infinity, fromJSON('{}'), fromJSON('[]'))",
           Value("NaN Infinity Object Array")},
          {"format('{0}', 123456789012345678.0)", Value("1.23456789012346E+17")},
          {"join(fromJSON('[1, \"a\", null, true]'))", Value("1,a,,true")},
          {"join(fromJSON('[1, 2]'), ' + ')", Value("1 + 2")},
          {"join('abc', '-')", Value("abc")},
          {"join(fromJSON('[]'), '-')", Value("")},
          {"hashFiles(1)", Value(), "Non-string path passed to hashFiles"},
      },
      testEnv());

  EvaluationEnvironment env = testEnv();
  std::vector<Value> seen;
  env.HashFiles = [&](const std::vector<Value>& args) -> support::Result<Value> {
    seen = args;
    return Value("digest");
  };
  runCases({{"hashFiles('**/go.sum', 'x')", Value("digest")}}, env);
  EXPECT_EQ(seen, (std::vector<Value>{"**/go.sum", "x"}));
}

TEST(ExprFunctions, JSON) {
  EvaluationEnvironment deep = testEnv();
  Value nested = Value::Array{};
  for (int i = 0; i < 600; ++i) nested = Value::Array{nested};
  deep.Inputs = Value::Object{{"deep", nested}};
  runCases({{"toJSON(inputs.deep)", Value(),
             "Cannot convert value to JSON. Cause: json: value nested deeper than 512 levels"}},
           deep);
  runCases(
      {
          {"toJSON(null)", Value("null")},
          {"toJSON('a<b>&c')", Value("\"a\\u003cb\\u003e\\u0026c\"")},
          {"toJSON(fromJSON('\"\\u2028\\u0001\\n\\\"\"'))", Value("\"\\u2028\\u0001\\n\\\"\"")},
          {"toJSON(fromJSON('{}'))", Value("{}")},
          {"toJSON(fromJSON('[]'))", Value("[]")},
          {"toJSON(matrix)", Value("{\n  \"node\": 18,\n  \"os\": \"ubuntu-latest\"\n}")},
          {"toJSON(fromJSON('{\"b\":[1,{}],\"a\":{\"c\":null}}'))",
           Value("{\n  \"a\": {\n    \"c\": null\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}")},
          {"toJSON(fromJSON('[1e21, 1e-7, 0.000001, 0.5, 100, -0.0, 1.7976931348623157e308]'))",
           Value("[\n  1e+21,\n  1e-7,\n  0.000001,\n  0.5,\n  100,\n  -0,\n  1.7976931348623157e+308\n]")},
          {"toJSON(nan)", Value(), "Cannot convert value to JSON. Cause: json: unsupported value: NaN"},
          {"toJSON(fromJSON('[1]')[0] < infinity)", Value("true")},
          {"toJSON(infinity)", Value(), "Cannot convert value to JSON. Cause: json: unsupported value: +Inf"},
          {"fromJSON(toJSON(github)) == github", Value(),
           "Compare not implemented for types: left: object, right: object"},
          {"fromJSON(toJSON(github)).event.commits[1].author.name", Value("y")},
          {"fromJSON('1')", Value(1.0)},
          {"fromJSON('1') == 1", Value(true)},
          {"fromJSON('{\"a\":1,\"a\":2}').a", Value(2.0)},
          {"fromJSON(' \"x\" ')", Value("x")},
          {"fromJSON(1)", Value(), "Cannot parse non-string type int as JSON"},
          {"fromJSON(null)", Value(), "Cannot parse non-string type null as JSON"},
          {"fromJSON('')", Value(), "Invalid JSON: ..."},
          {"fromJSON('{')", Value(), "Invalid JSON: ..."},
          {"fromJSON('" + std::string(600, '[') + std::string(600, ']') + "')", Value(),
           "Invalid JSON: nested deeper than 512 levels"},
      },
      testEnv());
}

// A text that is not JSON may be a secret: the error names the fault and
// where it lies, never a piece of the text.
TEST(ExprFunctions, FromJSONErrorsQuoteNoPieceOfTheInput) {
  EvaluationEnvironment env = testEnv();
  const std::string secret = "s3cr3t";
  const std::vector<std::string> inputs = {
      secret, "{\"a\": " + secret + "}", "[1, " + secret, "\"" + secret, "'; expected " + secret, "tru" + secret,
  };
  for (const auto& text : inputs) {
    env.Env = Value::Object{{"V", Value(text)}};
    auto interp = NewInterpeter(env, Config{.Context = "step"});
    auto got = interp->Evaluate("fromJSON(env.V)", DefaultStatusCheckNone);
    ASSERT_FALSE(got.has_value()) << text;
    const std::string& msg = got.error().Message();
    EXPECT_TRUE(msg.starts_with("Invalid JSON: parse error at line 1, column ")) << msg;
    EXPECT_EQ(msg.find("s3c"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("last read"), std::string::npos) << msg;
  }
}

// Expressions that do not parse, with the message the user sees.
TEST(ExprParse, Errors) {
  const std::string afterNumber =
      "expecting ''', '}', '(', ')', '[', ']', '.', '!', '<', '>', '=', '&', '|', '*', ',', ' '";
  const std::string anyToken =
      "expecting 'a'..'z', 'A'..'Z', '_', '0'..'9', ''', '}', '(', ')', '[', ']', '.', '!', '<', '>', '=', '&', '|', "
      "'*', ',', ' '";
  const std::string primary =
      "while parsing variable access, function call, null, bool, int, float or string. expecting \"IDENT\", \"(\", "
      "\"INTEGER\", \"FLOAT\", \"STRING\"";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"- 5", "got unexpected character ' ' while lexing integer part of number, expecting '0'..'9'"},
      {"0X1F", "got unexpected character 'X' while lexing character following number 0, " + afterNumber},
      {"0x01", "got unexpected character '1' while lexing character following hex integer 0x0, " + afterNumber},
      {"0x1g", "got unexpected character 'g' while lexing character following hex integer 0x1, " + afterNumber},
      {"-12a", "got unexpected character 'a' while lexing character following number -12, " + afterNumber},
      {"0x", "got unexpected character '}' while lexing hex integer, expecting '0'..'9', 'a'..'f', 'A'..'F'"},
      {"010", "got unexpected character '1' while lexing character following number 0, " + afterNumber},
      {"1e01", "got unexpected character '1' while lexing character following number 1e0, " + afterNumber},
      {"1e+2", "got unexpected character '+' while lexing exponent part of float number, expecting '0'..'9'"},
      {"1.", "got unexpected character '}' while lexing fraction part of float number, expecting '0'..'9'"},
      {"2147483648", "parsing invalid integer literal \"2147483648\": value out of range"},
      {"0x80000000", "parsing invalid integer literal \"0x80000000\": value out of range"},
      {"1e999", "parsing invalid float literal \"1e999\": value out of range"},
      {"\"a\"", "got unexpected character '\"' while lexing expression, " + anyToken +
                    ". do you mean string literals? only single quotes are available for string delimiter"},
      {"#", "got unexpected character '#' while lexing expression, " + anyToken},
      {"é", "got unexpected character 'é' while lexing expression, " + anyToken},
      {"\x01", "got unexpected character '\\x01' while lexing expression, " + anyToken},
      {"\\", "got unexpected character '\\\\' while lexing expression, " + anyToken},
      {std::string("a\0", 2), "scan error while lexing expression: invalid character NUL"},
      {"'\xff'", "scan error while lexing expression: invalid UTF-8 encoding"},
      {"'abc", "got unexpected EOF while lexing end of string literal, expecting '''"},
      {"a = b", "got unexpected character ' ' while lexing == operator, expecting '='"},
      {"a & b", "got unexpected character ' ' while lexing && operator, expecting '&'"},
      {"a | b", "got unexpected character ' ' while lexing || operator, expecting '|'"},
      {"} a", "got unexpected character ' ' while lexing end marker }}, expecting '}'"},
      {"f(a,)", "unexpected token \")\" " + primary},
      {"!", "unexpected end of input " + primary},
      {"f(a b)", "unexpected token \"IDENT\" while parsing arguments of function call. expecting \",\", \")\""},
      {"(a", "unexpected end of input while parsing closing ')' of nexted expression (...). expecting \")\""},
      {"a[1", "unexpected end of input while parsing closing bracket ']' for index access. expecting \"]\""},
      {"a.1", "unexpected token \"INTEGER\" while parsing object property dereference like 'a.b' or array element "
              "dereference like 'a.*'. expecting \"IDENT\", \"*\""},
      {"a b c", "parser did not reach end of input after parsing the expression. 3 remaining token(s) in the input: "
                "\"IDENT\", \"IDENT\", \"END\""},
      {"1-2", "parser did not reach end of input after parsing the expression. 2 remaining token(s) in the input: "
              "\"INTEGER\", \"END\""},
      // A lexing error wins over the parser's.
      {"a b #", "got unexpected character '#' while lexing expression, " + anyToken},
  };
  EvaluationEnvironment env;
  auto interp = NewInterpeter(env, Config{});
  for (const auto& [expr, want] : cases) {
    SCOPED_TRACE(expr);
    auto got = interp->Evaluate(expr, DefaultStatusCheckNone);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "Failed to parse: " + want);
  }

  // Without its end marker the text runs out where a token should start.
  auto eof = Parse("a");
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().Message, "unexpected EOF while lexing expression");
}

TEST(ExprParse, DeepNestingIsAnErrorNotACrash) {
  const std::string tooDeep = "expression is nested too deeply: more than 256 levels";
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  for (const std::string& expr : {
           repeat("(", 100000) + "1" + repeat(")", 100000) + "}}",
           repeat("!", 100000) + "a}}",
           "a" + repeat("[0]", 100000) + "}}",
           "a" + repeat(".b", 100000) + "}}",
           repeat("a || ", 100000) + "b}}",
           repeat("a == ", 100000) + "b}}",
           repeat("f(", 100000) + "}}",
       }) {
    auto got = Parse(expr);
    ASSERT_FALSE(got.has_value()) << expr.substr(0, 20);
    EXPECT_EQ(got.error().Message, tooDeep) << expr.substr(0, 20);
  }
  EXPECT_TRUE(Parse(repeat("(", 200) + "1" + repeat(")", 200) + "}}").has_value());
  EXPECT_TRUE(Parse("a" + repeat(".b", 200) + "}}").has_value());
}

TEST(ExprParse, TreeShapeAndCase) {
  auto tree = Parse("a.B || b['B'] || toJSON(x)}}");
  ASSERT_TRUE(tree.has_value());
  const Node& root = **tree;
  ASSERT_EQ(root.Kind, NodeKind::Logical);
  EXPECT_EQ(root.Left->Kind, NodeKind::Property);
  EXPECT_EQ(root.Left->Name, "b");
  ASSERT_EQ(root.Right->Kind, NodeKind::Logical);  // grouped to the right
  EXPECT_EQ(root.Right->Left->Kind, NodeKind::Index);
  EXPECT_EQ(root.Right->Left->Right->Text, "B");
  EXPECT_EQ(root.Right->Right->Kind, NodeKind::FuncCall);
  EXPECT_EQ(root.Right->Right->Name, "toJSON");

  // The walk enters the index before the operand, arguments in order.
  auto call = Parse("f(a[0], !b)}}");
  ASSERT_TRUE(call.has_value());
  std::vector<std::string> order;
  Walk(**call, [&](const Node& n, bool entering) {
    if (entering) order.push_back(n.Kind == NodeKind::Variable ? n.Name : std::string(n.Tok.Text));
  });
  EXPECT_EQ(order, (std::vector<std::string>{"f", "a", "0", "a", "!", "b"}));
}

TEST(ExprLexer, TokensCarryTheirPositions) {
  constexpr std::string_view src = "a ==\n 'x''y' }} never read";
  Lexer lex(src);
  struct Want {
    TokenKind kind;
    std::string text;
    size_t offset;
    int line, column;
  };
  std::vector<Want> want = {
      {TokenKind::Ident, "a", 0, 1, 1},
      {TokenKind::Eq, "==", 2, 1, 3},
      {TokenKind::String, "'x''y'", 6, 2, 2},
      {TokenKind::End, "}}", 13, 2, 9},
  };
  for (const auto& w : want) {
    Token t = lex.Next();
    EXPECT_EQ(t.Kind, w.kind);
    EXPECT_EQ(TokenKindName(t.Kind), TokenKindName(w.kind));
    EXPECT_EQ(t.Text, w.text);
    EXPECT_EQ(t.Pos.Offset, w.offset);
    // Line and column are worked out from the offset when needed.
    EXPECT_EQ(PositionIn(src, t.Pos.Offset).Line, w.line);
    EXPECT_EQ(PositionIn(src, t.Pos.Offset).Column, w.column);
  }
  EXPECT_EQ(lex.Next().Kind, TokenKind::End);
  EXPECT_FALSE(lex.Err().has_value());

  auto bad = Parse("a ==\n  é}}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Pos.Offset, 7u);
  EXPECT_EQ(bad.error().Pos.Line, 2);
  EXPECT_EQ(bad.error().Pos.Column, 3);
}

}  // namespace
}  // namespace vellicor::exprparser
