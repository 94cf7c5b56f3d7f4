#include "engine/pkg/runner/run_context.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/pkg/runner/runner_testing.h"

namespace vellicor::runner {
namespace {

// A run context for one job of the workflow, made as the plan executor
// makes it (evaluator, interpolated name).
struct Fixture {
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  jobParts parts = testing::standInParts(hook);
  std::shared_ptr<model::Workflow> workflow;
  std::shared_ptr<runnerImpl> engine = std::make_shared<runnerImpl>();
  support::Context ctx = common::WithLogger(support::Context::Background(), testfixtures::RecordingLogger(hook));

  Fixture(std::string_view yaml, Config config = {}) {
    auto w = model::ReadWorkflow(yaml);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
    workflow = *w;
    engine->config = std::make_shared<const Config>(std::move(config));
    engine->parts = std::make_shared<const jobParts>(parts);
  }
  std::shared_ptr<RunContext> rc(const std::string& jobID, model::Combination matrix = {}) {
    auto run = std::make_shared<model::Run>(model::Run{workflow, jobID});
    return engine->newRunContext(ctx, run, matrix);
  }
};

TEST(RunContextTest, EnvironmentMergesWorkflowJobAndConfig) {
  const char* yaml = R"(
name: w
on: push
env: {A: "1", B: "1"}
jobs:
  j:
    runs-on: ubuntu-latest
    env: {B: "2", C: "2"}
    steps: [{run: "true"}]
)";
  // With NoSkipCheckout off, OXA_SKIP_CHECKOUT=true is added; with it on, the key is absent.
  for (bool noSkip : {false, true}) {
    Config config;
    config.Env = {{"C", "3"}};
    config.NoSkipCheckout = noSkip;
    Fixture f(yaml, config);
    auto rc = f.rc("j");
    // The job's B overrides the workflow's B, Config's C overrides the job's C, and OXA=true is
    // added.
    StringMap want{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"OXA", "true"}};
    if (!noSkip) want["OXA_SKIP_CHECKOUT"] = "true";
    EXPECT_EQ(rc->GetEnv(), want);
    // The same map on every call; OXA written again.
    rc->GetEnv()["STEP"] = "x";
    rc->GetEnv().erase("OXA");
    EXPECT_EQ(rc->GetEnv().at("STEP"), "x");
    EXPECT_EQ(rc->GetEnv().at("OXA"), "true");
  }
}

TEST(RunContextTest, NamesOfMatrixCombinations) {
  Fixture f(R"(
name: CI / test
on: push
jobs:
  build:
    name: build (${{ matrix.os }})
    runs-on: ubuntu-latest
    strategy:
      matrix:
        os: [linux, mac]
    env:
      OS: ${{ matrix.os }}
    steps: [{run: "true"}]
)",
            [] {
              Config c;
              c.ContainerNamePrefix = "pre";
              return c;
            }());
  auto rc = f.rc("build", {{"os", support::Value("linux")}});
  EXPECT_EQ(rc->Name, "build (linux)");
  // String joins the workflow name and the job name with "/".
  EXPECT_EQ(rc->String(), "CI / test/build (linux)");
  // Spaces, slashes and parentheses collapse into single dashes: "CI / test" becomes CI-test and
  // "build (linux)" becomes build-linux.
  EXPECT_EQ(rc->jobContainerName(), "pre_WORKFLOW-CI-test_JOB-build-linux");
  EXPECT_EQ(rc->Matrix.at("os"), support::Value("linux"));

  // Without a prefix the empty part is dropped.
  auto bare = std::make_shared<RunContext>(*rc);
  bare->Config = std::make_shared<const Config>();
  EXPECT_EQ(bare->jobContainerName(), "WORKFLOW-CI-test_JOB-build-linux");

  // A job of a called workflow.
  auto callerRC = std::make_shared<RunContext>();
  callerRC->Name = "call-2";
  callerRC->JobName = "call";
  rc->caller = std::make_shared<caller>();
  rc->caller->runContext = callerRC;
  // The caller's combination is part of the name: two combinations of the
  // calling job never share containers.
  EXPECT_EQ(rc->jobContainerName(), "pre_WORKFLOW-CI-test_JOB-build-linux_CALLED-BY-call-2");
  callerRC->Name = "outer";
  // String is prefixed with the caller's Name, read at call time, so the rename shows up.
  EXPECT_EQ(rc->String(), "outer/CI / test/build (linux)");
}

TEST(RunContextTest, ContainerNames) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  } simple[] = {
      {{"pre", "WORKFLOW-CI / test", "JOB-build (x)"}, "pre_WORKFLOW-CI-test_JOB-build-x"},
      {{"", "--a---b--", "###", "c"}, "a-b_c"},
      {{}, ""},
  };
  for (const auto& c : simple) EXPECT_EQ(createSimpleContainerName(c.parts), c.want);

  // A one-pass "--" collapse, and the digest over the whole cleaned text.
  EXPECT_EQ(createContainerName({"a", "", "b"}),
            "a-b-d44362d67d921091c7b9674d752e9e23c1f9ec8a4f0b82741bf01364eb97c830");
  EXPECT_EQ(createContainerName({"a", "/", "b"}),
            "a--b-90827a2e56361a8fd77208d8b32b17de27b7a816400b20966812473e76b697e8");
  std::string longName(100, 'x');
  longName[0] = '-';
  longName[62] = '-';
  std::string name = createContainerName({longName});
  ASSERT_EQ(name.size(), 61u + 1 + 64);  // 63 characters less the "-" at both ends
  // The leading dash is dropped, the 61 x characters are kept, and a dash separates them from the
  // digest.
  EXPECT_EQ(name.substr(0, 62), std::string(61, 'x') + "-");
  EXPECT_EQ(name.substr(62).find_first_not_of("0123456789abcdef"), std::string::npos);
  // The digest covers the characters beyond the cut.
  std::string other = longName;
  other[99] = 'y';
  EXPECT_NE(createContainerName({other}), name);
  // Short parts stay readable, joined with dashes ahead of the digest.
  EXPECT_EQ(createContainerName({"job", "svc"}).substr(0, 8), "job-svc-");

  // Long job container names are shortened with a digest of the whole
  // name: two names that differ only past the cut stay apart.
  EXPECT_EQ(limitName("short"), "short");
  EXPECT_EQ(limitName(std::string(maxNameLength, 'a')), std::string(maxNameLength, 'a'));
  std::string a = std::string(300, 'a') + "1", b = std::string(300, 'a') + "2";
  EXPECT_EQ(limitName(a).size(), maxNameLength);
  EXPECT_NE(limitName(a), limitName(b));
  // Over the bound, the kept head is maxNameLength - 65 characters, which leaves 65 for the digest
  // part.
  EXPECT_EQ(limitName(a).substr(0, maxNameLength - 65), std::string(maxNameLength - 65, 'a'));
}

TEST(RunContextTest, ImageForRunsOn) {
  const char* yaml = R"(
name: w
on: push
jobs:
  container:
    runs-on: ubuntu-latest
    container: node:${{ matrix.v }}
    steps: [{run: "true"}]
  upper:
    runs-on: UBUNTU-LATEST
    steps: [{run: "true"}]
  unknown:
    runs-on: [weird, "${{ matrix.v }}"]
    steps: [{run: "true"}]
  none:
    steps: [{run: "true"}]
)";
  Config config;
  // Platforms maps a runs-on label to an image.
  config.Platforms = {{"ubuntu-latest", "img:ubuntu"}};
  Fixture f(yaml, config);
  support::Context ctx = f.ctx;

  auto c = f.rc("container", {{"v", support::Value(18)}});
  // The container image is interpolated with the combination's matrix, and platformImage returns
  // it in preference to runs-on.
  EXPECT_EQ(c->containerImage(ctx), "node:18");
  EXPECT_EQ(c->platformImage(ctx), "node:18");
  EXPECT_FALSE(c->IsHostEnv(ctx));

  auto upper = f.rc("upper");
  // runs-on is matched to Platforms without regard to letter case.
  EXPECT_EQ(upper->runsOnImage(ctx), "img:ubuntu");
  EXPECT_EQ(upper->isEnabled(ctx), true);

  auto unknown = f.rc("unknown", {{"v", support::Value("other")}});
  // Each label is interpolated for the combination.
  EXPECT_EQ(unknown->runsOnPlatformNames(ctx), (std::vector<std::string>{"weird", "other"}));
  // Labels without a platform image disable the job and log one hint per label.
  EXPECT_EQ(unknown->isEnabled(ctx), false);
  EXPECT_TRUE(f.hook->Has("🚧  Skipping unsupported platform -- Try running with `-P weird=...`"));
  EXPECT_TRUE(f.hook->Has("🚧  Skipping unsupported platform -- Try running with `-P other=...`"));
  // The shared record keeps its expression for the other combinations.
  EXPECT_EQ(f.workflow->GetJob("unknown")->RawRunsOn.Children()[1].Value(), "${{ matrix.v }}");

  auto none = f.rc("none");
  EXPECT_EQ(none->runsOnImage(ctx), "");
  // With no runs-on the image is empty, and the log names the workflow/job path.
  EXPECT_TRUE(f.hook->Has("'runs-on' key not defined in w/none"));
}

TEST(RunContextTest, PlatformPickerAndHostJobs) {
  const char* yaml = R"(
name: w
on: push
jobs:
  host:
    runs-on: self
    steps: [{run: "true"}]
  boxed:
    runs-on: self
    container: {image: alpine, options: --cpus 1}
    steps: [{run: "true"}]
)";
  // Both spellings of the picker's answer make the job a host job.
  for (std::string answer : {"-self-hosted", "-SELF-HOSTED"}) {
    Config config;
    std::vector<std::string> seen;
    config.PlatformPicker = [&seen, answer](const std::vector<std::string>& labels) {
      seen = labels;
      return answer;
    };
    // The picker's answer wins over the Platforms entry for this label.
    config.Platforms = {{"self", "ignored"}};
    config.ContainerOptions = "--privileged";
    Fixture f(yaml, config);
    auto host = f.rc("host");
    EXPECT_TRUE(host->IsHostEnv(f.ctx)) << answer;
    // The picker receives the job's runs-on labels.
    EXPECT_EQ(seen, std::vector<std::string>{"self"});
    EXPECT_EQ(host->options(f.ctx), "--privileged");
    auto boxed = f.rc("boxed");
    EXPECT_FALSE(boxed->IsHostEnv(f.ctx));
    // Config's ContainerOptions come first, followed by the job container's own options after a
    // space.
    EXPECT_EQ(boxed->options(f.ctx), "--privileged --cpus 1");
  }
}

TEST(RunContextTest, IfGate) {
  const char* yaml = R"(
name: w
on: push
jobs:
  off:
    runs-on: ubuntu-latest
    if: ${{ false }}
    steps: [{run: "true"}]
  broken:
    runs-on: ubuntu-latest
    if: ${{ fromJSON('[') }}
    steps: [{run: "true"}]
)";
  Config config;
  config.Platforms = {{"ubuntu-latest", "img"}};
  Fixture f(yaml, config);

  auto off = f.rc("off");
  EXPECT_EQ(off->isEnabled(f.ctx), false);
  {
    auto lines = f.hook->Lines();
    ASSERT_FALSE(lines.empty());
    // The skip is logged at debug level with the raw if text and a jobResult field.
    EXPECT_EQ(lines.back().message, "Skipping job 'off' due to '${{ false }}'");
    EXPECT_EQ(lines.back().Field("jobResult"), "skipped");
    EXPECT_EQ(lines.back().level, support::log::Level::Debug);
  }

  // In a called workflow the caller records the skip instead.
  off->caller = std::make_shared<caller>();
  off->JobName = "off";
  EXPECT_EQ(off->isEnabled(f.ctx), false);
  EXPECT_EQ(off->caller->reusedWorkflowJobResults.at("off"), "skipped");

  auto broken = f.rc("broken");
  auto r = broken->isEnabled(f.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("  ❌  Error in if-expression: \"if: ${{ fromJSON('[') }}\" ("))
      << r.error().Message();

  // The job executor records the failure with the caller and as the
  // job's cause, and fails the job alone: no error leaves it.
  broken->caller = std::make_shared<caller>();
  broken->JobName = "broken";
  jobParts parts = f.parts;
  // Replaced so that reaching the job executor would surface as an error.
  parts.newJobExecutor = [](std::shared_ptr<RunContext>) {
    return common::NewErrorExecutor(support::Error::New("must not run"));
  };
  broken->Parts = std::make_shared<const jobParts>(parts);
  auto exec = broken->Executor();
  ASSERT_TRUE(exec.has_value());
  support::Error err = (*exec)(f.ctx);
  // The if failure is absorbed and the executor returns no error.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(broken->caller->reusedWorkflowJobResults.at("broken"), "failure");
  EXPECT_TRUE(broken->job()->FailedCause.starts_with("  ❌  Error in if-expression")) << broken->job()->FailedCause;
}

TEST(RunContextTest, InvalidUsesHasNoExecutor) {
  Fixture f(R"(
name: w
on: push
jobs:
  bad:
    uses: not-a-workflow
)");
  // An invalid uses path fails before any executor is built.
  auto r = f.rc("bad")->Executor();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("`uses` key references invalid workflow path 'not-a-workflow'"))
      << r.error().Message();
}

TEST(RunContextTest, ActionCacheDir) {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto xdg = env("XDG_CACHE_HOME"), home = env("HOME");
  RunContext rc;
  rc.Config = std::make_shared<const Config>();

  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", "/home/u", 1);
  // Without XDG_CACHE_HOME the cache is HOME/.cache/oxa.
  EXPECT_EQ(rc.ActionCacheDir(), "/home/u/.cache/oxa");
  ::setenv("XDG_CACHE_HOME", "/var/cache//x/", 1);
  // The XDG path is normalised: double and trailing slashes go.
  EXPECT_EQ(rc.ActionCacheDir(), "/var/cache/x/oxa");
  Config set;
  set.ActionCacheDir = "/given/as/is/";
  rc.Config = std::make_shared<const Config>(set);
  // A configured ActionCacheDir is returned unchanged, trailing slash included.
  EXPECT_EQ(rc.ActionCacheDir(), "/given/as/is/");

  if (xdg) ::setenv("XDG_CACHE_HOME", xdg->c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
  if (home) ::setenv("HOME", home->c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(RunContextTest, JobInfoOfTheRecord) {
  Fixture f(R"(
name: w
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    outputs:
      plain: text
      os: ${{ matrix.os }}
    steps: [{run: "a"}, {run: "b"}]
)");
  auto rc = f.rc("j", {{"os", support::Value("linux")}});
  EXPECT_EQ(rc->steps().size(), 2u);
  EXPECT_EQ(rc->matrix().at("os"), support::Value("linux"));
  // result writes into the shared workflow record.
  rc->result("failure");
  EXPECT_EQ(f.workflow->Jobs.at("j")->Result, "failure");
  EXPECT_FALSE(rc->interpolateOutputs()(f.ctx));
  // Outputs are interpolated in place against the combination's matrix.
  EXPECT_EQ(f.workflow->Jobs.at("j")->Outputs, (StringMap{{"os", "linux"}, {"plain", "text"}}));

  // No environment yet: stopping and closing do nothing.
  EXPECT_FALSE(rc->stopContainer()(f.ctx));
  EXPECT_FALSE(rc->closeContainer()(f.ctx));
  int cleaned = 0;
  rc->cleanUpJobContainer = [&cleaned](const support::Context&) -> support::Error {
    ++cleaned;
    return support::Error::New("gone");
  };
  // stopContainer runs cleanUpJobContainer once and returns its error.
  EXPECT_EQ(rc->stopContainer()(f.ctx).Message(), "gone");
  EXPECT_EQ(cleaned, 1);

  rc->AddMask("s3cret");
  rc->AddMask("");
  // Empty values are kept as well, in the order they were added.
  EXPECT_EQ(rc->Masks.Values(), (std::vector<std::string>{"s3cret", ""}));
}

// The combinations of one job write one record: its result is their
// combination in whatever order they end, the first that failed names the
// failure, and a calling job sees what the record holds.
TEST(RunContextTest, ResultsOfCombinationsCombine) {
  struct Case {
    std::vector<std::string> results;  // of legs 1, 2, ... in the order they end
    std::string job;
    std::string failedRun;
  } cases[] = {
      {{"success", "failure"}, "failure", "w/j-2"},               // a failure after a success
      {{"failure", "success"}, "failure", "w/j-1"},               // and before one
      {{"failure", "failure"}, "failure", "w/j-1"},               // the first failure names the job
      {{"skipped", "success"}, "success", ""},                    // a skipped leg leaves the others' result
      {{"success", "skipped"}, "success", ""},                    // in either order
      {{"skipped", "skipped"}, "skipped", ""},                    // all skipped
      {{"cancelled", "success"}, "cancelled", ""},                // a cancel outweighs a success
      {{"failure", "cancelled", "skipped"}, "failure", "w/j-1"},  // and a failure a cancel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.results));
    Fixture f("name: w\non: push\njobs:\n  j:\n    runs-on: ubuntu-latest\n    steps: [{run: a}]\n");
    auto calling = std::make_shared<runner::caller>();
    for (size_t i = 0; i < c.results.size(); ++i) {
      // A distinct n per leg gives each leg a context of its own over the same job record.
      auto leg = f.rc("j", {{"n", support::Value(static_cast<int64_t>(i))}});
      // JobName keeps the job id, and Name gets -1, -2 and so on, which reappears as w/j-N in
      // FailedRun.
      leg->JobName = leg->Name;
      leg->Name += "-" + std::to_string(i + 1);
      leg->caller = calling;
      leg->result(c.results[i]);
    }
    const auto& job = *f.workflow->Jobs.at("j");
    EXPECT_EQ(job.Result, c.job);
    EXPECT_EQ(job.FailedRun, c.failedRun);
    EXPECT_EQ(calling->reusedWorkflowJobResults.at("j"), c.job);
  }
}

}  // namespace
}  // namespace vellicor::runner
