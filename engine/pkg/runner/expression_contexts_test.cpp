/*
 * Tests the contexts and the hashFiles function seen through the job-level and step-level
 * evaluators of run contexts. Each fixture reads a workflow, gives a runnerImpl its Config and job
 * parts, and builds run contexts for a named job. The tests then check the evaluated values of
 * needs, strategy, matrix, vars, env, inputs, secrets, jobs and job.status. Called-workflow tests
 * join two fixtures: the inner engine's caller points at the outer job's run context, whose
 * evaluator interpolates `with` and secrets. The hashFiles tests point a run context at a host
 * environment over a temporary workspace and compare digests with a helper, the expression
 * package's own hashFiles and fixed figures.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/runner/expression_impl.h"
#include "engine/pkg/runner/runner_testing.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

using support::Value;
using exprparser::DefaultStatusCheckNone;

// The run contexts of one workflow, made as the plan executor makes them.
struct ContextsFixture {
  // The recorder is shared with the logger placed in `ctx`, so log lines written while a run
  // context is built or an expression is evaluated are kept.
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  support::Context ctx = common::WithLogger(support::Context::Background(), testfixtures::RecordingLogger(hook));
  std::shared_ptr<model::Workflow> workflow;
  std::shared_ptr<runnerImpl> engine = std::make_shared<runnerImpl>();

  // Defaults GITHUB_REPOSITORY and SHA_REF only when the test's Config lacks them, so a test's own
  // values win; the Config is moved into a shared const, so it is fixed once run contexts are
  // built.
  ContextsFixture(std::string_view yaml, Config config = {}) {
    auto w = model::ReadWorkflow(yaml);
    // The workflow must parse; the message shows the parser's error.
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
    workflow = *w;
    if (!config.Env.contains("GITHUB_REPOSITORY")) config.Env["GITHUB_REPOSITORY"] = "o/r";
    if (!config.Env.contains("SHA_REF")) config.Env["SHA_REF"] = "s";
    engine->config = std::make_shared<const Config>(std::move(config));
    engine->parts = std::make_shared<const jobParts>(defaultJobParts());
  }
  // Each call builds a new Run and a new run context for `jobID` with the given matrix
  // combination, so state put on one run context, such as StepResults, is not seen by another.
  std::shared_ptr<RunContext> rc(const std::string& jobID, model::Combination matrix = {}) {
    auto run = std::make_shared<model::Run>(model::Run{workflow, jobID});
    return engine->newRunContext(ctx, run, matrix);
  }
  // Passes DefaultStatusCheckNone so no status check is added around the expression; on an error
  // it marks the test failed and returns a null Value, so the test's later checks still run.
  Value eval(ExpressionEvaluator& ee, const std::string& expr) {
    auto v = ee.evaluate(ctx, expr, DefaultStatusCheckNone);
    EXPECT_TRUE(v.has_value()) << expr << ": " << v.error().Message();
    return v ? *v : Value();
  }
};

// A step with its own environment and github context.
class standInStep final : public step {
 public:
  // The step shares the run context it is given; only its environment and github context are its
  // own.
  explicit standInStep(std::shared_ptr<RunContext> rc) : rc_(std::move(rc)) {}
  std::map<std::string, std::string>* getEnv() override { return &env; }
  // Takes the run context's github context and changes ActionRepository, so a test can tell that
  // the step evaluator asked the step rather than the run.
  model::GithubContext getGithubContext(const support::Context& ctx) override {
    auto g = rc_->getGithubContext(ctx);
    g.ActionRepository = "act/ion";
    return g;
  }
  std::string getIfExpression(const support::Context&, stepStage) override { return ""; }
  std::shared_ptr<RunContext> getRunContext() override { return rc_; }
  std::shared_ptr<model::Step> getStepModel() override { return nullptr; }
  common::Executor main() override { return {}; }
  common::Executor post() override { return {}; }
  common::Executor pre() override { return {}; }
  // Public so a test can put INPUT_ variables into the step's environment directly.
  StringMap env;

 private:
  std::shared_ptr<RunContext> rc_;
};

// Job c needs a, b and "ghost", which is no job; LEVEL is set at both the workflow and job level
// to show which wins; c's strategy gives the strategy context its fail-fast and max-parallel
// values.
constexpr const char* needsWorkflow = R"(
name: w
on: push
env: {LEVEL: workflow, W: w}
jobs:
  a:
    runs-on: ubuntu-latest
    outputs: {out: x}
    steps: [{run: x}]
  b:
    runs-on: ubuntu-latest
    steps: [{run: x}]
  c:
    needs: [a, b, ghost]
    runs-on: ubuntu-latest
    env: {LEVEL: job}
    strategy:
      fail-fast: false
      max-parallel: 3
      matrix:
        os: [linux]
    steps: [{run: x}]
)";

TEST(ExpressionContextsTest, NeedsStrategyMatrixEnvAndVars) {
  Config config;
  config.Vars = {{"V", "var"}};
  config.Env = {{"FROM_CONFIG", "1"}};
  ContextsFixture f(needsWorkflow, config);
  // The needs context is read from the needed jobs' models, so results and outputs are put
  // straight on them.
  f.workflow->Jobs.at("a")->Result = "success";
  f.workflow->Jobs.at("a")->Outputs = {{"out", "1"}};
  f.workflow->Jobs.at("b")->Result = "failure";
  // The strategy as the matrix expansion leaves it.
  ASSERT_TRUE(model::GetMatrixes(*f.workflow->Jobs.at("c")).has_value());
  // The combination passed matches the one job c's single-entry matrix expands to.
  auto rc = f.rc("c", {{"os", Value("linux")}});
  auto ee = rc->NewExpressionEvaluator(f.ctx);
  EXPECT_EQ(f.eval(*ee, "needs.a.result"), Value("success"));
  EXPECT_EQ(f.eval(*ee, "needs.a.outputs.out"), Value("1"));
  EXPECT_EQ(f.eval(*ee, "needs.b.result"), Value("failure"));
  EXPECT_EQ(f.eval(*ee, "needs.ghost"), Value());
  // needs.* collects each needed job's result, so b's failure is found.
  EXPECT_EQ(f.eval(*ee, "contains(needs.*.result, 'failure')"), Value(true));
  EXPECT_EQ(f.eval(*ee, "strategy['fail-fast']"), Value(false));
  EXPECT_EQ(f.eval(*ee, "strategy['max-parallel']"), Value(3));
  EXPECT_EQ(f.eval(*ee, "matrix.os"), Value("linux"));
  EXPECT_EQ(f.eval(*ee, "vars.V"), Value("var"));
  // The job's env wins over the workflow's, the Config's over both.
  EXPECT_EQ(f.eval(*ee, "env.LEVEL"), Value("job"));
  EXPECT_EQ(f.eval(*ee, "env.W"), Value("w"));
  EXPECT_EQ(f.eval(*ee, "env.FROM_CONFIG"), Value("1"));
  EXPECT_EQ(f.eval(*ee, "github.job"), Value("c"));
  EXPECT_EQ(f.eval(*ee, "jobs.a"), Value());     // not a called workflow
  EXPECT_EQ(f.eval(*ee, "runner.os"), Value());  // no job environment yet
  // A job without a strategy has an empty one.
  EXPECT_EQ(f.eval(*f.rc("a")->NewExpressionEvaluator(f.ctx), "strategy['fail-fast']"), Value());
  // The job-level status functions judge the needed jobs.
  auto failed = EvalBool(f.ctx, *ee, "", exprparser::DefaultStatusCheckSuccess);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(*failed);
}

// job.status follows the StepResults of the run context: one successful step gives success, and
// after a failed one is added, evaluators built afterwards report failure.
TEST(ExpressionContextsTest, JobStatusAfterAFailureInBothEvaluators) {
  ContextsFixture f(needsWorkflow);
  auto rc = f.rc("a");
  auto ok = std::make_shared<model::StepResult>();
  ok->Outputs = {{"o", "v"}};
  // A step result with outputs and no failure, to be read back through the steps context.
  rc->StepResults["first"] = ok;
  auto step = std::make_shared<standInStep>(rc);
  EXPECT_EQ(f.eval(*rc->NewExpressionEvaluator(f.ctx), "job.status"), Value("success"));
  EXPECT_EQ(f.eval(*rc->NewStepExpressionEvaluator(f.ctx, step), "job.status"), Value("success"));
  auto bad = std::make_shared<model::StepResult>();
  // Both Conclusion and Outcome are set to failure; steps.second.outcome reads the latter.
  bad->Conclusion = model::StepStatusFailure;
  bad->Outcome = model::StepStatusFailure;
  rc->StepResults["second"] = bad;
  auto job = rc->NewExpressionEvaluator(f.ctx);
  auto stepEval = rc->NewStepExpressionEvaluator(f.ctx, step);
  EXPECT_EQ(f.eval(*job, "job.status"), Value("failure"));
  EXPECT_EQ(f.eval(*stepEval, "job.status"), Value("failure"));
  EXPECT_EQ(f.eval(*stepEval, "steps.first.outputs.o"), Value("v"));
  EXPECT_EQ(f.eval(*stepEval, "steps.second.outcome"), Value("failure"));
  // failure() in the step evaluator sees the failed step of the same run context.
  auto stepFailure = EvalBool(f.ctx, *stepEval, "failure()", DefaultStatusCheckNone);
  ASSERT_TRUE(stepFailure.has_value());
  EXPECT_TRUE(*stepFailure);
  EXPECT_EQ(f.eval(*stepEval, "github.action_repository"), Value("act/ion"));
  // The step evaluator rejects the jobs context with an error, whereas the job evaluator gives
  // null for it outside a called workflow.
  auto jobs = stepEval->evaluate(f.ctx, "jobs", DefaultStatusCheckNone);
  ASSERT_FALSE(jobs.has_value());
  EXPECT_EQ(jobs.error().Message(), "Unavailable context: jobs");
}

TEST(ExpressionContextsTest, InputsOfDispatchAndOfTheEnvironment) {
  constexpr const char* yaml = R"(
name: w
on:
  workflow_dispatch:
    inputs:
      flag: {type: boolean, default: "true"}
      upper: {type: boolean}
      json: {type: boolean}
      name: {default: dflt}
      my-input: {default: declared}
jobs:
  j:
    runs-on: ubuntu-latest
    steps: [{run: x}]
)";
  Config config;
  // With the dispatch event, inputs come from the event's JSON and the declared defaults, over the
  // INPUT_ variables of the environment.
  config.EventName = "workflow_dispatch";
  // INPUT_ variables become inputs with the prefix removed and the name lowercased: INPUT_OTHER is
  // read as inputs.other.
  config.Env = {{"INPUT_MY-INPUT", "from-env"}, {"INPUT_OTHER", "o"}};
  ContextsFixture f(yaml, config);
  auto rc = f.rc("j");
  // "upper" is the string "TRUE" and "json" a JSON true, to show how boolean inputs are read.
  rc->EventJSON = R"({"inputs":{"upper":"TRUE","json":true,"my-input":"event"}})";
  auto ee = rc->NewExpressionEvaluator(f.ctx);
  EXPECT_EQ(f.eval(*ee, "inputs.flag"), Value(true));    // the default "true"
  EXPECT_EQ(f.eval(*ee, "inputs.upper"), Value(false));  // only "true" is true
  EXPECT_EQ(f.eval(*ee, "inputs.json"), Value(true));    // a JSON true too
  EXPECT_EQ(f.eval(*ee, "inputs.name"), Value("dflt"));
  EXPECT_EQ(f.eval(*ee, "inputs.my-input"), Value("event"));  // the declared input wins over INPUT_
  EXPECT_EQ(f.eval(*ee, "inputs.other"), Value("o"));

  // Without the dispatch event only the environment counts; a step's own
  // environment replaces the run's.
  Config push = config;
  // The same Config with only the event changed, so the difference in inputs comes from the event
  // alone.
  push.EventName = "push";
  ContextsFixture g(yaml, push);
  auto prc = g.rc("j");
  EXPECT_EQ(g.eval(*prc->NewExpressionEvaluator(g.ctx), "inputs.my-input"), Value("from-env"));
  auto s = std::make_shared<standInStep>(prc);
  s->env = {{"INPUT_STEP", "st"}};
  auto se = prc->NewStepExpressionEvaluator(g.ctx, s);
  // The step's INPUT_STEP is seen, and the run's INPUT_OTHER is not, because the step's
  // environment replaces the run's.
  EXPECT_EQ(g.eval(*se, "inputs.step"), Value("st"));
  EXPECT_EQ(g.eval(*se, "inputs.other"), Value());
}

// A called workflow's job, its caller the job "call" of another workflow.
struct CalledFixture {
  // Both fixtures share the same Config; the outer one holds the calling job, the inner one the
  // called workflow.
  ContextsFixture outer;
  ContextsFixture inner;
  std::shared_ptr<RunContext> callerRC;

  // `callerJob` is appended after "jobs:", so it must be YAML indented by two spaces and name its
  // job "call".
  CalledFixture(const std::string& callerJob, Config config = {})
      : outer("name: outer\non: push\njobs:\n" + callerJob, config),
        inner(R"(
name: inner
on:
  workflow_call:
    inputs:
      given: {type: string}
      number: {type: number}
      defaulted: {type: string, default: "d-${{ 1 == 1 }}"}
jobs:
  j:
    runs-on: ubuntu-latest
    outputs: {o: v}
    steps: [{run: x}]
)",
              config) {
    callerRC = outer.rc("call");
    // The caller's env gets CALLER_ENV, so expressions in `with` and in secrets that are
    // interpolated by the caller resolve to "ce".
    callerRC->GetEnv()["CALLER_ENV"] = "ce";
    // The caller's evaluator is built after CALLER_ENV is set and stored as ExprEval.
    callerRC->ExprEval = callerRC->NewExpressionEvaluator(outer.ctx);
    // Giving the inner engine a caller whose run context is the outer job makes the inner jobs
    // those of a called workflow.
    inner.engine->caller = std::make_shared<caller>();
    inner.engine->caller->runContext = callerRC;
  }
};

TEST(ExpressionContextsTest, InputsAndSecretsOfACalledWorkflow) {
  Config config;
  // OTHER holds an expression, to show inherited secrets are interpolated in the caller's context.
  config.Secrets = {{"TOKEN", "t0ken"}, {"OTHER", "x-${{ env.CALLER_ENV }}"}};
  CalledFixture f(R"(
  call:
    uses: ./.github/workflows/inner.yml
    with:
      given: "g-${{ env.CALLER_ENV }}"
      number: 5
    secrets: inherit
)",
                  config);
  auto rc = f.inner.rc("j");
  // newRunContext already leaves an evaluator on the run context.
  ASSERT_TRUE(rc->ExprEval);
  auto ee = rc->NewExpressionEvaluator(f.inner.ctx);
  EXPECT_EQ(f.inner.eval(*ee, "inputs.given"), Value("g-ce"));
  // The number input given as 5 comes back as a number, not text.
  EXPECT_EQ(f.inner.eval(*ee, "inputs.number"), Value(5));
  // The default's expression is evaluated, giving "d-true".
  EXPECT_EQ(f.inner.eval(*ee, "inputs.defaulted"), Value("d-true"));
  // Inherited secrets, each interpolated by the caller; the caller's map
  // stays as it was.
  EXPECT_EQ(f.inner.eval(*ee, "secrets.TOKEN"), Value("t0ken"));
  EXPECT_EQ(f.inner.eval(*ee, "secrets.OTHER"), Value("x-ce"));
  // Interpolating the inherited secret does not write back into the caller's Config.
  EXPECT_EQ(f.callerRC->Config->Secrets.at("OTHER"), "x-${{ env.CALLER_ENV }}");
  // The jobs context of a called workflow.
  EXPECT_EQ(f.inner.eval(*ee, "jobs.j.outputs.o"), Value("v"));
}

TEST(ExpressionContextsTest, CalledWorkflowSecretsNamedOrNone) {
  Config config;
  config.Secrets = {{"TOKEN", "t0ken"}};
  CalledFixture named(
      "  call:\n    uses: ./.github/workflows/inner.yml\n    secrets: {MINE: \"m-${{ env.CALLER_ENV }}\"}\n", config);
  auto ee = named.inner.rc("j")->NewExpressionEvaluator(named.inner.ctx);
  EXPECT_EQ(named.inner.eval(*ee, "secrets.MINE"), Value("m-ce"));
  EXPECT_EQ(named.inner.eval(*ee, "secrets.TOKEN"), Value());
  // Without a secrets key the called job gets none of the caller's secrets.
  CalledFixture none("  call:\n    uses: ./.github/workflows/inner.yml\n", config);
  EXPECT_EQ(none.inner.eval(*none.inner.rc("j")->NewExpressionEvaluator(none.inner.ctx), "secrets.TOKEN"), Value());
}

TEST(ExpressionContextsTest, ABrokenInputFailsEveryEvaluation) {
  // The input refers to a context that does not exist, so interpolating it fails.
  CalledFixture f("  call:\n    uses: ./.github/workflows/inner.yml\n    with: {given: \"${{ nope.x }}\"}\n");
  auto ee = f.inner.rc("j")->NewExpressionEvaluator(f.inner.ctx);
  // Even an expression that uses no input fails, and the error names the input.
  auto v = ee->evaluate(f.inner.ctx, "1", DefaultStatusCheckNone);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Message().find("input given: Unable to interpolate expression"), std::string::npos)
      << v.error().Message();
}

// A job that runs on the host, over a workspace of a few files.
struct HashFilesFixture {
  // The workspace is `work`; the script directory lives beside it under the same temporary root.
  testfixtures::TempDir tmp{"vellicor-hashfiles"};
  std::filesystem::path root = tmp.path();
  std::filesystem::path work = root / "work";
  ContextsFixture f{needsWorkflow};
  std::shared_ptr<RunContext> rc;

  HashFilesFixture() {
    std::filesystem::create_directories(work / "src" / "deep");
    std::filesystem::create_directories(root / "oxa");
    write("package-lock.json", "{\"lock\": 1}\n");
    write("src/a.txt", "alpha\n");
    write("src/deep/b.txt", "beta\n");
    write("src/deep/c.log", "gamma\n");
    // The file name is not UTF-8; hashFiles('raw*') must still find and hash it.
    write("raw\xff\xfe.bin", "raw\n");  // a name that is not UTF-8
    rc = f.rc("a");
    auto host = std::make_shared<container::HostEnvironment>();
    host->Path = work.string();
    host->Workdir = work.string();
    // OxaPath is where the hashFiles script is written, as checked at the end of the next test.
    host->OxaPath = (root / "oxa").string();
    host->TmpDir = root.string();
    rc->useHostEnvironment(host);
    // node is looked up on PATH, so the process's PATH is copied in, with a fallback when none is
    // set.
    rc->GetEnv()["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  }
  void write(const std::string& name, const std::string& body) { testfixtures::WriteFile(work / name, body); }
};

TEST(HashFilesTest, OnTheHostMatchesAnIndependentDigestAndTheBuiltIn) {
  HashFilesFixture h;
  auto ee = h.rc->NewExpressionEvaluator(h.f.ctx);
  struct Case {
    std::string expr, want;
  } cases[] = {
      {"hashFiles('**/*.txt')", testing::filesDigest({"alpha\n", "beta\n"})},
      {"hashFiles('**/*.txt', '!src/deep/b.txt')", testing::filesDigest({"alpha\n"})},
      {"hashFiles('src/**', '!**/*.log')", testing::filesDigest({"alpha\n", "beta\n"})},
      {"hashFiles('./package-lock.json')", testing::filesDigest({"{\"lock\": 1}\n"})},
      {"hashFiles('src')", testing::filesDigest({"alpha\n", "beta\n", "gamma\n"})},
      {"hashFiles('**/*.none')", ""},
      {"hashFiles('**/*.txt', '--y')", testing::filesDigest({"alpha\n", "beta\n"})},
      {"hashFiles('--FOLLOW-symbolic-links', '**/*.log')", testing::filesDigest({"gamma\n"})},
      {"hashFiles('raw*')", testing::filesDigest({"raw\n"})},
  };
  // The digest is computed GitHub's way: this pair gives GitHub's figure.
  ASSERT_EQ(testing::filesDigest({"one\n", "two\n"}),
            "b3e00007a221fb65fa01a1d9b968f4b3f290fe1f8a53061187adb40118314e5f");
  // The expression package's own hashFiles over the same tree.
  exprparser::EvaluationEnvironment plain;
  // The built-in interpreter has no Run and works from the workspace directory, so it reads the
  // same files.
  auto builtIn = exprparser::NewInterpeter(
      plain, exprparser::Config{.Run = nullptr, .WorkingDir = h.work.string(), .Context = "job"});
  for (const auto& c : cases) {
    EXPECT_EQ(h.f.eval(*ee, c.expr).AsString(), c.want) << c.expr;
    // The built-in one takes options as patterns, and, as a gitignore file
    // does, never takes back what lies below a selected directory.
    if (c.expr.find("--") == std::string::npos && c.expr.find("!**") == std::string::npos) {
      auto own = builtIn->Evaluate(c.expr, DefaultStatusCheckNone);
      ASSERT_TRUE(own.has_value()) << own.error().Message();
      EXPECT_EQ(own->AsString(), c.want) << c.expr;
    }
  }
  // The script run by node is written under OxaPath.
  EXPECT_TRUE(std::filesystem::exists(h.root / "oxa" / "workflow" / "hashfiles" / "index.js"));
}

// The patterns are GitHub's globs: each figure below was computed once with
// GitHub's own glob package (@actions/glob 0.4.0, its hashFiles over this
// tree with the workspace its root; followSymbolicLinks true only where
// the expression asks for it), by a script of a few lines run by node.
TEST(HashFilesTest, PatternsAreGitHubsGlobs) {
  // A second tree under work/globs; the host environment is pointed at it, so it is the workspace.
  HashFilesFixture h;
  std::filesystem::path t = h.work / "globs";
  for (auto [name, body] :
       std::initializer_list<std::pair<const char*, const char*>>{{"package-lock.json", "root-lock\n"},
                                                                  {"sub/package-lock.json", "sub-lock\n"},
                                                                  {"a.txt", "a-root\n"},
                                                                  {"sub/a.txt", "a-sub\n"},
                                                                  {"b/x.txt", "bx\n"},
                                                                  {"a/y.txt", "ay\n"},
                                                                  {"caf\xc3\xa9.txt", "cafe\n"},
                                                                  {".hidden.md", "hidden\n"},
                                                                  {"readme.md", "readme\n"},
                                                                  {"*.txt", "star\n"},
                                                                  {"deep/deeper/z.txt", "z\n"}})
    testfixtures::WriteFile(t / name, body);
  // linkdir points at sub and alink.txt at a.txt: symbolic links whose targets are hashed only
  // when followed.
  std::filesystem::create_symlink("sub", t / "linkdir");
  std::filesystem::create_symlink("a.txt", t / "alink.txt");
  auto host = std::make_shared<container::HostEnvironment>();
  host->Path = host->Workdir = t.string();
  host->OxaPath = (h.root / "oxa").string();
  host->TmpDir = h.root.string();
  h.rc->useHostEnvironment(host);
  auto ee = h.rc->NewExpressionEvaluator(h.f.ctx);
  struct Case {
    std::string expr, want;
  } cases[] = {
      {"hashFiles('package-lock.json')", "e8a68ed59dd6ad4770186996c0e4bce0ddca455d38c6e50ad9a6a86df0410d96"},
      {"hashFiles('**/package-lock.json')", "f07d136381f6e6e554500dce1633f48aa552aaa2d57b072b043cfd0b97cfa729"},
      {"hashFiles('**/a.txt', '!a.txt')", "d2c7c980b505f134b34dfa2a399079588ac2fd484e6c01a4f0d7598b77d42968"},
      {"hashFiles('**/a.txt')", "076175118277c380b9518613cee190b2c8426771a4afe3f06fc26e15109f12ee"},
      {"hashFiles('a/**', 'b/**')", "8ba151c281f24c14340cfca2c0f7998647302608076f1a0b822ce6ffeaba85c8"},
      {"hashFiles('b/**', 'a/**')", "6838f9b8018b04567b6b423c648004df0ae746eef34e2ccf195b1a1fab46db64"},
      {"hashFiles('caf?.txt')", "3689c841bd813cd13ef9de203c13fe711f3fba956f5b88f2c099e8f953baff1d"},
      {"hashFiles('*.md')", "3ef7436c96bee5410ee388e485ba56b6c95a0708d62b769113b551948d76dc91"},
      {"hashFiles('sub')", "e1eb26e6290e5926399f60a1a1dc04027e38720e35a5ff64a160e1d62fbca5da"},
      {"hashFiles('sub/')", "e1eb26e6290e5926399f60a1a1dc04027e38720e35a5ff64a160e1d62fbca5da"},
      {"hashFiles('!a.txt', 'a.txt')", "a17675b5d5d174e7ef131aa746b2f29701605f3113ea9c0dfcca4929674827a1"},
      {"hashFiles('a.txt', '!a.txt')", ""},
      {"hashFiles('!!a.txt')", "a17675b5d5d174e7ef131aa746b2f29701605f3113ea9c0dfcca4929674827a1"},
      {"hashFiles('[ab]/*.txt')", "8ba151c281f24c14340cfca2c0f7998647302608076f1a0b822ce6ffeaba85c8"},
      {"hashFiles('[!a]/*.txt')", "72abb964e3cf6bc7ed36bbe9f5e16401b05a445c18008cfa3474421154646530"},
      {"hashFiles('\\*.txt')", "682f26dc0adc7a3d1dac545946f037d7e775f09bd357e6837d7e83d79612564f"},
      {"hashFiles('*.txt')", "041abe306fefd792937dbe77d27d15191341c77328867422abf184f49abc5aa3"},
      {"hashFiles('**')", "453f0b323c88932749a3692986adf615de49f4f568caa9aabc789ffd2f08a14c"},
      {"hashFiles('./deep/**/z.txt')", "0ffab106c89e845798d2603e7f9a8193f5f8282eab18a21654d0ab348b8b02ae"},
      {"hashFiles('**/deeper')", "0ffab106c89e845798d2603e7f9a8193f5f8282eab18a21654d0ab348b8b02ae"},
      {"hashFiles('b/*', '**/x.txt')", "72abb964e3cf6bc7ed36bbe9f5e16401b05a445c18008cfa3474421154646530"},
      {"hashFiles('alink.txt')", "a17675b5d5d174e7ef131aa746b2f29701605f3113ea9c0dfcca4929674827a1"},
      {"hashFiles('linkdir/**')", ""},
      {"hashFiles('--follow-symbolic-links', 'linkdir/**')",
       "e1eb26e6290e5926399f60a1a1dc04027e38720e35a5ff64a160e1d62fbca5da"},
      {"hashFiles('--follow-symbolic-links', '**/a.txt')",
       "9bf090422504cd6d30777446fe8f614ed308368351e29b9a59fa0acac2144248"},
      {"hashFiles('none/**', '*.none')", ""},
      {"hashFiles('/etc/hostname')", ""},
      {"hashFiles('# comment', '  a.txt  ')", "a17675b5d5d174e7ef131aa746b2f29701605f3113ea9c0dfcca4929674827a1"},
      {"hashFiles('**/*')", "453f0b323c88932749a3692986adf615de49f4f568caa9aabc789ffd2f08a14c"},
      {"hashFiles('*/')", "c1999bd1a20141469c804a8b0cf1f014a56675464adafef337995dc4d972fe73"},
      {"hashFiles('*/*.txt', '!**/y.txt')", "c9b1f34372327675b672664f0e513710b20e1a843b7df71c1a8c53396e2703e8"},
      {"hashFiles('sub/**/*.json')", "8e316f9de5e0e6ebe573fe7022de13070ba293fa75a7916c134b0461d1181d21"},
      {"hashFiles('**/sub/**')", "e1eb26e6290e5926399f60a1a1dc04027e38720e35a5ff64a160e1d62fbca5da"},
      {"hashFiles('deep/*')", "0ffab106c89e845798d2603e7f9a8193f5f8282eab18a21654d0ab348b8b02ae"},
      {"hashFiles('a*')", "0bc66809cd4c058001315136b613f6a1e5849a1d533a30ec69356decb33e3e4c"},
      {"hashFiles('[a-b]/?.txt')", "8ba151c281f24c14340cfca2c0f7998647302608076f1a0b822ce6ffeaba85c8"},
      {"hashFiles('sub\\')", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(h.f.eval(*ee, c.expr).AsString(), c.want) << c.expr;
  // A pattern with '..' segments is an error, and the message ends with the script's own text.
  auto bad = ee->evaluate(h.f.ctx, "hashFiles('./sub/../a.txt')", DefaultStatusCheckNone);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().ends_with(
      "Invalid pattern './sub/../a.txt'. Relative pathing '.' and '..' is not allowed."))
      << bad.error().Message();
}

TEST(HashFilesTest, FailuresAndTheEmptyTextWithoutAJobEnvironment) {
  HashFilesFixture h;
  auto ee = h.rc->NewExpressionEvaluator(h.f.ctx);
  // An unknown option is rejected and the message lists the one option accepted.
  auto bad = ee->evaluate(h.f.ctx, "hashFiles('--bad')", DefaultStatusCheckNone);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Invalid glob option --bad, available option: '--follow-symbolic-links'");
  // Without node the expression fails instead of giving "".
  h.rc->GetEnv()["PATH"] = (h.root / "nowhere").string();
  auto noNode = h.rc->NewExpressionEvaluator(h.f.ctx)->evaluate(h.f.ctx, "hashFiles('**')", DefaultStatusCheckNone);
  ASSERT_FALSE(noNode.has_value());
  EXPECT_TRUE(noNode.error().Message().starts_with("hashFiles failed: ")) << noNode.error().Message();
  EXPECT_FALSE(noNode.error().Message().ends_with(": ")) << noNode.error().Message();
  // A dry run runs nothing and gives the empty text, also without node.
  support::Context dry = common::WithDryrun(h.f.ctx, true);
  // The dry-run context makes the evaluator return the empty text without running the script,
  // while PATH still has no node.
  EXPECT_EQ(h.f.eval(*h.rc->NewExpressionEvaluator(dry), "hashFiles('**')"), Value(""));
  // The script's own error is the reason.
  h.rc->GetEnv()["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // A symbolic link with no target makes the script fail on stat; the error ends with the script's
  // message quoting that path.
  std::filesystem::create_symlink("nowhere", h.work / "dangling");
  auto failed =
      h.rc->NewExpressionEvaluator(h.f.ctx)->evaluate(h.f.ctx, "hashFiles('dangling')", DefaultStatusCheckNone);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("hashFiles failed: ")) << failed.error().Message();
  EXPECT_TRUE(failed.error().Message().ends_with("ENOENT: no such file or directory, stat '" +
                                                 (h.work / "dangling").string() + "'"))
      << failed.error().Message();
  // A "node" that succeeds without the digest's markers: its last line.
  testfixtures::WriteFile(h.root / "fake" / "node", "#!/bin/sh\necho progress\necho '  not the script  '\n");
  std::filesystem::permissions(h.root / "fake" / "node", std::filesystem::perms(0755));
  h.rc->GetEnv()["PATH"] = (h.root / "fake").string();
  auto unmarked = h.rc->NewExpressionEvaluator(h.f.ctx)->evaluate(h.f.ctx, "hashFiles('**')", DefaultStatusCheckNone);
  ASSERT_FALSE(unmarked.has_value());
  EXPECT_EQ(unmarked.error().Message(), "hashFiles gave no result: the script's last line was \"not the script\"");
  // No job environment: the empty text.
  h.rc->JobContainer = nullptr;
  EXPECT_EQ(h.f.eval(*h.rc->NewExpressionEvaluator(h.f.ctx), "hashFiles('**')"), Value(""));
}

}  // namespace
}  // namespace vellicor::runner
