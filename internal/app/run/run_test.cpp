/*
 * Checks how a task from the instance becomes engine input and how NewRunner sets up a Runner. The
 * engine-input tests cover the single-job rule, the payload size bound, needs turned into finished
 * placeholder jobs, event JSON encoding and context reads. The runner tests cover the environment
 * NewRunner builds, where log rows spool, refusing a task already running, and the default actions
 * mirror. The Runner tests read and change its private state only through RunnerTesting.
 * LogSpoolPlacesAndShare repoints HOME and clears XDG_STATE_HOME, and puts HOME back when its
 * cases end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

// The protocol headers name ::runner::v1 from inside namespace vellicor,
// so they come before the engine's namespace vellicor::runner.
// clang-format off
#include "internal/pkg/client/client.h"
// clang-format on
#include "engine/pkg/model/workflow.h"
#include "internal/app/run/run_testing.h"
#include "internal/app/run/runner.h"
#include "internal/app/run/task.h"
#include "protocol/runner/v1/messages.pb.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::run {
namespace {

::runner::v1::Task taskOf(const std::string& payload) {
  ::runner::v1::Task t;
  // Id 5 is the id RefusesATaskThatIsRunning marks as running and expects in the error text.
  t.set_id(5);
  t.set_workflow_payload(payload);
  return t;
}

// The payload's own "needs: [old]" is there so the tests can show that generateWorkflow replaces
// it with the task's needs.
constexpr const char* kOneJob = "on: push\njobs:\n  build:\n    runs-on: x\n    needs: [old]\n    steps: [{run: a}]\n";

// Zero jobs gives the same "multiple jobs found" text, because any count other than one fails with
// that message. For two jobs, either order of the ids is accepted.
TEST(GenerateWorkflow, JobCountOtherThanOneFails) {
  struct Case {
    std::string payload;
    std::vector<std::string> texts;
  } cases[] = {
      {"on: push\njobs:\n  build:\n    runs-on: x\n  test:\n    runs-on: x\n",
       {"multiple jobs found: [build test]", "multiple jobs found: [test build]"}},
      {"on: push\n", {"multiple jobs found: []"}},
  };
  for (const auto& c : cases) {
    auto got = generateWorkflow(taskOf(c.payload));
    ASSERT_FALSE(got) << c.payload;
    EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), got.error().Message()), c.texts.end()) << got.error().Message();
  }
}

// The "#" opens a YAML comment, so the padding does not change the workflow.
TEST(GenerateWorkflow, PayloadSizeIsBounded) {
  std::string payload = std::string(kOneJob) + "#";
  // The size becomes kOneJob + 1 + (Max - size - 1) + 1, which is exactly MaxWorkflowPayloadBytes.
  // It passes because the limit includes its own value; one more byte, 16777217, fails.
  payload += std::string(MaxWorkflowPayloadBytes - payload.size() - 1, '#') + "\n";
  EXPECT_TRUE(generateWorkflow(taskOf(payload)));
  payload += "\n";
  auto got = generateWorkflow(taskOf(payload));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "workflow payload of 16777217 bytes is over the limit of 16777216 bytes");
}

// Needs are added as b, then a. The job's needs come out as {a, b} because they are sorted. Each
// placeholder's Result is the enum name without "RESULT_", in lower case.
TEST(GenerateWorkflow, NeedsBecomeFinishedPlaceholdersInOrder) {
  auto task = taskOf(kOneJob);
  auto& needs = *task.mutable_needs();
  needs["b"].set_result(::runner::v1::RESULT_SUCCESS);
  (*needs["b"].mutable_outputs())["out"] = "value";
  needs["a"].set_result(::runner::v1::RESULT_FAILURE);
  auto got = generateWorkflow(task);
  ASSERT_TRUE(got) << got.error().Message();
  auto& [wf, id] = *got;
  EXPECT_EQ(id, "build");
  EXPECT_EQ(wf->Jobs["build"]->Needs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(wf->Jobs["a"]->Result, "failure");
  EXPECT_EQ(wf->Jobs["b"]->Result, "success");
  EXPECT_EQ(wf->Jobs["b"]->Outputs["out"], "value");
}

TEST(GenerateWorkflow, NoNeedsReplacesThePayloadNeeds) {
  auto got = generateWorkflow(taskOf(kOneJob));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->first->Jobs["build"]->Needs().empty());
}

TEST(EventJSON, SortedCompactEscapedShortest) {
  support::Value::Object ev;
  ev["b"] = support::Value(1.0);
  ev["a"] = support::Value("<&>");
  ev["c"] = support::Value(support::Value::Array{support::Value(1.5), support::Value(1e21), support::Value(1e-7),
                                                 support::Value(true), support::Value(), support::Value(0.1)});
  EXPECT_EQ(encodeEventJSON(ev), R"({"a":"\u003c\u0026\u003e","b":1,"c":[1.5,1e+21,1e-7,true,null,0.1]})");
  EXPECT_EQ(encodeEventJSON({}), "{}");
}

// A task with no context at all gives an empty string and an empty event rather than an error.
TEST(TaskContext, MissingKeysReadEmpty) {
  ::runner::v1::Task t;
  EXPECT_EQ(contextString(t, "repository"), "");
  EXPECT_TRUE(contextEvent(t).empty());
}

// The labels go through labels::Parse in the Runner's constructor. The client's address is what
// the ACTIONS_RUNTIME_URL and ACTIONS_RESULTS_URL entries are built from.
std::shared_ptr<Runner> runnerFor(const std::string& address, config::Config cfg) {
  config::Registration reg;
  reg.Name = "r";
  reg.Labels = std::vector<std::string>{"a:host", "bad:podman"};
  return NewRunner(std::make_shared<const config::Config>(std::move(cfg)), reg,
                   client::New(address, false, "", "", "v"));
}

TEST(NewRunner, InstanceAddressesAndCacheSettings) {
  config::Config off;
  off.Cache.Enabled = false;
  off.Runner.Envs["ACTIONS_RUNTIME_URL"] = "configured";
  struct Case {
    std::string address, runtime, results;
  } cases[] = {
      {"http://i:3000/", "http://i:3000/api/actions_pipeline/", "http://i:3000"},
      {"http://i:3000//", "http://i:3000//api/actions_pipeline/", "http://i:3000/"},
      {"http://i", "http://i/api/actions_pipeline/", "http://i"},
  };
  for (const auto& c : cases) {
    auto r = runnerFor(c.address, off);
    const auto& env = RunnerTesting::Envs(*r);
    EXPECT_EQ(env.at("ACTIONS_RUNTIME_URL"), c.runtime);
    EXPECT_EQ(env.at("ACTIONS_RESULTS_URL"), c.results);
    EXPECT_EQ(env.at("VELLICOR_ACTIONS"), "true");
    EXPECT_EQ(env.count("ACTIONS_CACHE_URL"), 0u);
  }
  // Cache.Enabled is left unset here, which counts as enabled. The external server's URL is used
  // as given, slash included, and no cache server is started.
  config::Config external;
  external.Cache.ExternalServer = "http://cache:1/";
  EXPECT_EQ(RunnerTesting::Envs(*runnerFor("http://i", external)).at("ACTIONS_CACHE_URL"), "http://cache:1/");

  // The runner's own cache server overwrites the configured ACTIONS_CACHE_URL. Its port is not
  // known in advance, so only the host prefix and the trailing "/" are checked.
  config::Config own;
  testfixtures::TempDir cache("run_test_cache");
  own.Cache.Dir = cache.string();
  own.Cache.Host = "127.0.0.1";
  own.Runner.Envs["ACTIONS_CACHE_URL"] = "replaced";
  auto url = RunnerTesting::Envs(*runnerFor("http://i", own)).at("ACTIONS_CACHE_URL");
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_TRUE(url.ends_with("/")) << url;
}

// A task's log rows wait beside the daemon's own files, never in the jobs'
// TMPDIR: in the configured directory first, then beside the registration
// file, then in the user's state directory, made for them only when the
// others refuse; each task has its capacity's share of the size.
TEST(NewRunner, LogSpoolPlacesAndShare) {
  // With HOME pointed at a fresh directory and XDG_STATE_HOME unset, StateDir resolves to the
  // state path below.
  testfixtures::TempDir home("run_test_home"), spool("run_test_spool"), reg("run_test_reg");
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.string().c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  const std::string state = home.string() + "/.local/state/vellicor_runner";
  // The cases depend on their order: the state directory is made in the last case and stays, and
  // the earlier cases expect it not to exist yet. In the last case neither of the first two
  // directories takes the probe file, so the state directory is made.
  struct Case {
    std::string name, spoolDir, file;
    std::vector<std::string> dirs;
    bool stateMade;
  } cases[] = {
      {"configured", spool.string(), reg.string() + "/.runner", {spool.string(), reg.string(), state}, false},
      {"beside the registration", "", reg.string() + "/.runner", {reg.string(), state}, false},
      {"refused everywhere else",
       reg.string() + "/.runner/x",
       "/proc/1/.runner",
       {reg.string() + "/.runner/x", "/proc/1", state},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.Cache.Enabled = false;
    cfg.Runner.Capacity = 4;
    // Each task's share is 1 GiB / capacity 4 = 256 MiB.
    cfg.Runner.LogSpoolSize = int64_t{1} << 30;
    cfg.Runner.LogSpoolDir = c.spoolDir;
    cfg.Runner.File = c.file;
    auto r = runnerFor("http://i", cfg);
    auto o = RunnerTesting::ReportOptions(*r, support::Context::Background());
    EXPECT_EQ(o.spoolDirs, c.dirs);
    EXPECT_EQ(o.spoolBytes, std::size_t{256} << 20);
    EXPECT_EQ(std::filesystem::is_directory(state), c.stateMade);
  }
  ::setenv("HOME", oldHome.c_str(), 1);
}

// Marking id 5 first makes Run return before it makes a reporter, so the unreachable address is
// never used.
TEST(Runner, RefusesATaskThatIsRunning) {
  config::Config cfg;
  cfg.Cache.Enabled = false;
  cfg.Runner.Timeout = std::chrono::seconds(10);
  auto r = runnerFor("http://127.0.0.1:1", cfg);
  RunnerTesting::MarkRunning(*r, 5);
  support::Error err = r->Run(support::Context::Background(), taskOf(kOneJob));
  EXPECT_EQ(err.Message(), "task 5 is already running");
}

TEST(Runner, DefaultActionsMirror) {
  config::Config cfg;
  cfg.Cache.Enabled = false;
  cfg.Runner.GithubMirror = "https://mirror.example";
  auto r = runnerFor("http://i", cfg);
  auto task = [](const std::string& url) {
    ::runner::v1::Task t;
    (*t.mutable_context()->mutable_fields())["tuvel_default_actions_url"].set_string_value(url);
    return t;
  };
  EXPECT_EQ(RunnerTesting::DefaultActionsURL(*r, task("https://github.com")), "https://mirror.example");
  EXPECT_EQ(RunnerTesting::DefaultActionsURL(*r, task("https://github.com/")), "https://github.com/");
  EXPECT_EQ(RunnerTesting::DefaultActionsURL(*r, task("https://other")), "https://other");
}

}  // namespace
}  // namespace vellicor::run
