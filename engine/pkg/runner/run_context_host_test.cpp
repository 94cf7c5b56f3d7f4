/*
 * Tests startHostEnvironment, which sets up a job that runs on the runner machine. It makes a
 * fresh private directory under the action cache with 0700 subfolders, a HostEnvironment pointing
 * into it, the event file, and a job environment built from the runner context and the process
 * environment. HostFixture gives each test a one-job workflow whose job sets HOME and Job_Only,
 * and an rc helper that defaults ActionCacheDir to a temporary directory. Tests finish with
 * stopContainer to remove the private tree; some then check what is left in the cache.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/runner/job_parts.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/runner_testing.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the permission bits only and masks out the file type, so a directory made 0700 compares as
// 0700.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A host job of a small workflow with its cache directory in a fresh
// temporary directory.
struct HostFixture {
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  testfixtures::TempDir tmp{"hostsetup"};
  fs::path cache = tmp.path();
  support::Context ctx = common::WithLogger(support::Context::Background(), testfixtures::RecordingLogger(hook));
  std::shared_ptr<model::Workflow> workflow;

  HostFixture() {
    auto w = model::ReadWorkflow(R"(
name: w
on: push
jobs:
  j:
    runs-on: self
    env: {HOME: job-home, Job_Only: x}
    steps: [{run: "true"}]
)");
    EXPECT_TRUE(w.has_value());
    workflow = *w;
  }

  std::shared_ptr<RunContext> rc(Config config = {}) {
    if (config.ActionCacheDir.empty()) config.ActionCacheDir = cache.string();
    auto r = std::make_shared<RunContext>();
    r->Config = std::make_shared<const Config>(std::move(config));
    r->Run = std::make_shared<model::Run>(model::Run{workflow, "j"});
    // Copied to oxa/workflow/event.json when the environment starts.
    r->EventJSON = R"({"ref":"x"})";
    return r;
  }
};

TEST(HostSetupTest, MakesPrivateTreeEnvironmentAndEventFiles) {
  HostFixture f;
  Config config;
  config.Workdir = "/src";
  auto rc = f.rc(config);
  ASSERT_FALSE(rc->startHostEnvironment()(f.ctx));

  auto* env = dynamic_cast<container::HostEnvironment*>(rc->JobContainer.get());
  ASSERT_NE(env, nullptr);
  // Path is priv/work/hostexecutor, so two parent steps reach the private directory.
  const fs::path priv = fs::path(env->Path).parent_path().parent_path();
  EXPECT_EQ(priv.parent_path(), f.cache);
  const std::string name = priv.filename().string();
  // The directory name is 16 lowercase hex characters.
  EXPECT_EQ(name.size(), 16u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  // runner.workspace holds the workspace alone; the engine's folder and
  // the temporary one lie beside it.
  EXPECT_EQ(env->Path, (priv / "work/hostexecutor").string());
  EXPECT_EQ(env->TmpDir, (priv / "tmp").string());
  EXPECT_EQ(env->OxaPath, (priv / "oxa").string());
  EXPECT_EQ(env->ToolCache, (f.cache / "tool_cache").string());
  EXPECT_EQ(env->Workdir, "/src");
  EXPECT_FALSE(fs::exists(env->ToolCache));  // made only by a step that wants it
  // The empty sub stands for the private directory itself.
  for (const char* sub : {"", "oxa", "work", "work/hostexecutor", "tmp"}) EXPECT_EQ(modeOf(priv / sub), 0700u) << sub;

  EXPECT_EQ(slurp(priv / "oxa/workflow/event.json"), R"({"ref":"x"})");
  EXPECT_FALSE(fs::exists(priv / "oxa/workflow/envs.txt"));  // each stage makes its own step files

  // The runner context, then the process environment under the job's own.
  const StringMap& jobEnv = rc->GetEnv();
  EXPECT_EQ(jobEnv.at("RUNNER_OS"), "Linux");
  EXPECT_EQ(jobEnv.at("RUNNER_TEMP"), env->TmpDir);
  EXPECT_EQ(jobEnv.at("RUNNER_TOOL_CACHE"), env->ToolCache);
  EXPECT_EQ(jobEnv.at("RUNNER_WORKSPACE"), (priv / "work").string());
  EXPECT_FALSE(jobEnv.at("RUNNER_ARCH").empty());
  // Process entries are added only where the job has none, so the job's HOME stays.
  EXPECT_EQ(jobEnv.at("HOME"), "job-home");
  ASSERT_NE(std::getenv("PATH"), nullptr);
  // The job sets no PATH, so the process value comes through.
  EXPECT_EQ(jobEnv.at("PATH"), std::getenv("PATH"));

  // The clean-up removes the private tree and leaves the cache directory.
  ASSERT_TRUE(rc->stopContainer()(f.ctx).ok());
  EXPECT_FALSE(fs::exists(priv));
  EXPECT_TRUE(fs::exists(f.cache));
  EXPECT_TRUE(rc->closeContainer()(f.ctx).ok());
}

TEST(HostSetupTest, NamesThatDifferInCaseAreKeptApart) {
  HostFixture f;
  ::setenv("JOB_ONLY", "from-process", 1);
  auto rc = f.rc();
  ASSERT_FALSE(rc->startHostEnvironment()(f.ctx));
  ::unsetenv("JOB_ONLY");
  EXPECT_EQ(rc->GetEnv().at("Job_Only"), "x");
  EXPECT_EQ(rc->GetEnv().at("JOB_ONLY"), "from-process");
  ASSERT_TRUE(rc->stopContainer()(f.ctx).ok());
}

TEST(HostSetupTest, EveryStartGetsItsOwnDirectory) {
  HostFixture f;
  auto rc = f.rc();
  ASSERT_FALSE(rc->startHostEnvironment()(f.ctx));
  std::string first = rc->JobContainer->GetOxaPath();
  // Kept so the first start's directory can be released after the second start replaces
  // cleanUpJobContainer.
  auto firstCleanUp = rc->cleanUpJobContainer;
  ASSERT_FALSE(rc->startHostEnvironment()(f.ctx));
  EXPECT_NE(rc->JobContainer->GetOxaPath(), first);
  EXPECT_TRUE(firstCleanUp(f.ctx).ok());
  EXPECT_TRUE(rc->stopContainer()(f.ctx).ok());
  // Both cleanups together empty the cache, so each start claimed a directory of its own.
  EXPECT_TRUE(fs::is_empty(f.cache));
}

TEST(HostSetupTest, UnwritableCacheDirectoryFailsTheStart) {
  HostFixture f;
  fs::path blocker = f.cache / "file";
  // A file where a cache directory must go makes the claim fail on mkdir.
  std::ofstream(blocker) << "x";
  Config config;
  config.ActionCacheDir = (blocker / "cache").string();
  auto rc = f.rc(config);
  Error err = rc->startHostEnvironment()(f.ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("mkdir " + blocker.string()), std::string::npos) << err.Message();
  // A failed start leaves no cleanup set.
  EXPECT_FALSE(rc->cleanUpJobContainer);
}

TEST(HostSetupTest, EmptyCacheSettingFallsBackToTheUserCache) {
  HostFixture f;
  // Saved and restored because setenv changes the whole process.
  const char* saved = std::getenv("XDG_CACHE_HOME");
  std::string savedValue = saved ? saved : "";
  ::setenv("XDG_CACHE_HOME", f.cache.c_str(), 1);
  auto rc = std::make_shared<RunContext>();
  rc->Config = std::make_shared<const Config>();
  rc->Run = std::make_shared<model::Run>(model::Run{f.workflow, "j"});
  Error err = rc->startHostEnvironment()(f.ctx);
  if (saved) ::setenv("XDG_CACHE_HOME", savedValue.c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
  ASSERT_FALSE(err) << err.Message();
  // With no ActionCacheDir the cache is XDG_CACHE_HOME/oxa, and each private directory sits
  // directly in it.
  EXPECT_EQ(fs::path(rc->JobContainer->GetOxaPath()).parent_path().parent_path(), f.cache / "oxa");
  EXPECT_TRUE(rc->stopContainer()(f.ctx).ok());
}

TEST(HostSetupTest, StartContainerRunsHostJobsOnTheHost) {
  HostFixture f;
  Config config;
  // The "-SELF-HOSTED" answer marks the job as a host job, so startContainer goes through
  // parts->startHostEnvironment.
  config.PlatformPicker = [](const std::vector<std::string>&) { return std::string("-SELF-HOSTED"); };
  auto rc = f.rc(config);
  auto parts = std::make_shared<jobParts>();
  parts->startHostEnvironment = [](std::shared_ptr<RunContext> r) { return r->startHostEnvironment(); };
  rc->Parts = parts;
  rc->ExprEval = rc->NewExpressionEvaluator(f.ctx);
  ASSERT_FALSE(rc->startContainer()(f.ctx));
  EXPECT_NE(dynamic_cast<container::HostEnvironment*>(rc->JobContainer.get()), nullptr);
  EXPECT_TRUE(rc->stopContainer()(f.ctx).ok());
}

}  // namespace
}  // namespace vellicor::runner
