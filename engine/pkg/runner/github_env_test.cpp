/*
 * Tests how a run context builds its github context and GITHUB_ variables. They cover local
 * defaults, reading the workspace's git repository once per job, the ref fields for each event
 * type, bad payloads, preset contexts, instance addresses, container paths, ImageOS and the
 * artifact-server variables. GithubFixture gives each test a temporary working directory and a
 * recording logger, and makes run contexts of one small workflow whose runs-on can be varied.
 * Tests that need a repository run git in that directory; the others pass the repository and
 * commit through the settings' Env.
 */
#include "engine/pkg/runner/github_env.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/runner/runner_testing.h"
#include "tests/fixtures/git_server.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

using support::Value;

// A run context of job "j" of a small workflow, outside any git
// repository.
struct GithubFixture {
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  support::Context ctx = common::WithLogger(support::Context::Background(), testfixtures::RecordingLogger(hook));
  testfixtures::TempDir tmp{"vellicor-github"};
  std::string dir = tmp.string();

  // Each call makes a fresh run context with its own random runtime token, so two contexts made
  // from the same settings hold different tokens.
  std::shared_ptr<RunContext> rc(Config config, std::string eventJSON = "", std::string runsOn = "ubuntu-latest") {
    config.Workdir = dir;
    // runsOn is spliced into the YAML as it stands, so a flow list such as '[linux, self-hosted]'
    // gives several labels.
    auto w =
        model::ReadWorkflow("name: wf\non: push\njobs:\n  j:\n    runs-on: " + runsOn + "\n    steps: [{run: x}]\n");
    EXPECT_TRUE(w.has_value());
    auto r = std::make_shared<RunContext>();
    r->Config = std::make_shared<const Config>(std::move(config));
    // Job 'j' is the run's job, which is where g.Job and GITHUB_JOB come from.
    r->Run = std::make_shared<model::Run>(model::Run{*w, "j"});
    r->EventJSON = std::move(eventJSON);
    r->runtimeToken = newRuntimeToken();
    return r;
  }
};

// With no git repository, no event and no instance, the defaults fill the run numbers, and the
// owner 'o' is taken from GITHUB_REPOSITORY 'o/r'. ServerURL stays empty.
TEST(GithubContextTest, LocalDefaults) {
  GithubFixture f;
  Config config;
  config.Env = {{"GITHUB_REPOSITORY", "o/r"}, {"SHA_REF", "s"}};
  auto g = f.rc(config)->getGithubContext(f.ctx);
  EXPECT_EQ(g.RunID, "1");
  EXPECT_EQ(g.RunNumber, "1");
  // A first attempt, unless the settings' environment names another.
  EXPECT_EQ(g.RunAttempt, "1");
  EXPECT_EQ(g.RetentionDays, "0");
  EXPECT_EQ(g.RunnerPerflog, "/dev/null");
  EXPECT_EQ(g.Actor, "dovrel/oxa");
  EXPECT_EQ(g.EventPath, "");
  EXPECT_EQ(g.Workflow, "wf");
  EXPECT_EQ(g.Job, "j");
  EXPECT_EQ(g.Repository, "o/r");
  EXPECT_EQ(g.RepositoryOwner, "o");
  EXPECT_EQ(g.ServerURL, "");
  EXPECT_EQ(g.JobName, "");
  // config is copied into each run context, so this change only affects the next context made.
  config.Env["GITHUB_RUN_ATTEMPT"] = "3";
  EXPECT_EQ(f.rc(config)->getGithubContext(f.ctx).RunAttempt, "3");
}

TEST(GithubContextTest, AJobReadsItsRepositoryOnce) {
  // A job sees its workspace's repository as it was when it first looked:
  // a step that commits, switches branch or moves the remote changes
  // neither its github context nor its GITHUB_ variables. The next job
  // reads the repository anew.
  using testfixtures::GitServer;
  GithubFixture f;
  GitServer::Git(f.dir, {"init", "--quiet", "--initial-branch=main"});
  GitServer::Git(f.dir, {"remote", "add", "origin", "https://github.com/o/first.git"});
  GitServer::Git(f.dir, {"commit", "--quiet", "--allow-empty", "-m", "one"});
  const std::string first = GitServer::Git(f.dir, {"rev-parse", "HEAD"});
  // This context is made before the repository changes below, so its later look-ups return the
  // first commit, main and o/first.
  auto job = f.rc(Config{});
  auto expectRepo = [](const model::GithubContext& g, const std::string& sha, const std::string& ref,
                       const std::string& repo) {
    EXPECT_EQ(g.Sha, sha);
    EXPECT_EQ(g.Ref, ref);
    EXPECT_EQ(g.Repository, repo);
  };
  expectRepo(job->getGithubContext(f.ctx), first, "refs/heads/main", "o/first");

  // Commits on a new branch and points the remote elsewhere; the same job must still report the
  // first state, both in its context and in its variables.
  GitServer::Git(f.dir, {"checkout", "--quiet", "-b", "other"});
  GitServer::Git(f.dir, {"commit", "--quiet", "--allow-empty", "-m", "two"});
  GitServer::Git(f.dir, {"remote", "set-url", "origin", "https://github.com/o/second.git"});
  const std::string second = GitServer::Git(f.dir, {"rev-parse", "HEAD"});
  expectRepo(job->getGithubContext(f.ctx), first, "refs/heads/main", "o/first");
  StringMap env = job->withGithubEnv(f.ctx, job->getGithubContext(f.ctx), {});
  EXPECT_EQ(env["GITHUB_SHA"], first);
  EXPECT_EQ(env["GITHUB_REF"], "refs/heads/main");
  EXPECT_EQ(env["GITHUB_REPOSITORY"], "o/first");

  // A new run context reads the repository again and sees the new state.
  expectRepo(f.rc(Config{})->getGithubContext(f.ctx), second, "refs/heads/other", "o/second");
}

// Ref fields come from the payload, according to the event. push uses ref and after. pull_request
// builds refs/pull/<number>/merge with no ref type and takes the base and head refs from the
// payload. workflow_dispatch uses its ref, and schedule falls back to the repository's default
// branch. Where the payload gives no commit, the case sets SHA_REF so the sha is known.
TEST(GithubContextTest, EventRows) {
  struct Case {
    std::string event, payload;
    std::string ref, refName, refType, sha, baseRef, headRef;
  } cases[] = {
      {"push", R"({"ref":"refs/heads/main","after":"a1","deleted":false})", "refs/heads/main", "main", "branch", "a1",
       "", ""},
      {"push", R"({"ref":"refs/tags/v1.2","after":"t1","deleted":false})", "refs/tags/v1.2", "v1.2", "tag", "t1", "",
       ""},
      {"pull_request", R"({"number":7,"pull_request":{"base":{"ref":"main"},"head":{"ref":"feature"}}})",
       "refs/pull/7/merge", "7/merge", "", "fixed", "main", "feature"},
      {"workflow_dispatch", R"({"ref":"refs/heads/dev","inputs":{"x":"1"}})", "refs/heads/dev", "dev", "branch",
       "fixed", "", ""},
      {"schedule", R"({"repository":{"default_branch":"trunk"}})", "refs/heads/trunk", "trunk", "branch", "fixed", "",
       ""},
  };
  for (const auto& c : cases) {
    GithubFixture f;
    Config config;
    config.EventName = c.event;
    config.Env = {{"GITHUB_REPOSITORY", "o/r"}};
    if (c.sha == "fixed") config.Env["SHA_REF"] = "fixed";
    auto g = f.rc(config, c.payload)->getGithubContext(f.ctx);
    EXPECT_EQ(g.EventName, c.event);
    EXPECT_EQ(g.Ref, c.ref) << c.payload;
    EXPECT_EQ(g.RefName, c.refName) << c.payload;
    EXPECT_EQ(g.RefType, c.refType) << c.payload;
    EXPECT_EQ(g.Sha, c.sha) << c.payload;
    EXPECT_EQ(g.BaseRef, c.baseRef) << c.payload;
    EXPECT_EQ(g.HeadRef, c.headRef) << c.payload;
    EXPECT_FALSE(g.Event.empty());
  }
}

// A payload that is valid JSON but not an object is rejected and logged with the payload quoted.
TEST(GithubContextTest, BadPayloadIsLogged) {
  GithubFixture f;
  Config config;
  config.Env = {{"GITHUB_REPOSITORY", "o/r"}, {"SHA_REF", "s"}};
  auto g = f.rc(config, "[1]")->getGithubContext(f.ctx);
  // Nothing of the payload; only the default branch the ref look-up adds.
  EXPECT_EQ(g.Event.size(), g.Event.count("repository"));
  bool logged = false;
  for (const auto& l : f.hook->Lines()) logged |= l.message.starts_with("Unable to Unmarshal event '[1]': ");
  EXPECT_TRUE(logged);
}

// The preset overlays the run's values even with empty ones, and the addresses follow the
// instance, ignoring the Env's GITHUB_SERVER_URL. Fields outside the preset, such as
// RunnerPerflog, keep their defaults.
TEST(GithubContextTest, PresetReplacesEvenWithEmptyValues) {
  GithubFixture f;
  auto preset = std::make_shared<model::GithubContext>();
  preset->Event = Value::Object{{"k", "v"}};
  preset->Actor = "someone";
  preset->RunAttempt = "2";
  preset->Token = "tok";
  Config config;
  config.PresetGitHubContext = preset;
  config.GitHubInstance = "git.example.com:3000";
  config.Env = {{"GITHUB_RUN_ID", "99"}, {"GITHUB_SERVER_URL", "https://elsewhere"}};
  auto g = f.rc(config)->getGithubContext(f.ctx);
  EXPECT_EQ(g.RunID, "");  // the preset's empty run id replaces the default
  EXPECT_EQ(g.Actor, "someone");
  EXPECT_EQ(g.RunAttempt, "2");
  EXPECT_EQ(g.Token, "tok");
  EXPECT_EQ(g.Event.at("k"), Value("v"));
  EXPECT_EQ(g.ServerURL, "https://git.example.com:3000");
  EXPECT_EQ(g.APIURL, "https://git.example.com:3000/api/v1");
  EXPECT_EQ(g.GraphQLURL, "");
  EXPECT_EQ(g.RunnerPerflog, "/dev/null");
}

TEST(GithubContextTest, InstanceURLs) {
  struct Case {
    std::string instance, server;
  } cases[] = {
      {"git.example.com", "https://git.example.com"},
      {"git.example.com:3000", "https://git.example.com:3000"},
      {"http://git.example.com:8080/sub", "http://git.example.com:8080/sub"},
      {"https://git.example.com/path", "https://git.example.com/path"},
      {"HTTP://git.example.com", "HTTP://git.example.com"},
      {"HttpS://git.example.com", "HttpS://git.example.com"},
      {"httpx://git", "https://httpx://git"},
  };
  // No instance: no URLs rather than a bare "https://".
  EXPECT_EQ(instanceURL(""), "");
  EXPECT_EQ(instanceAPIURL(""), "");
  for (const auto& c : cases) {
    EXPECT_EQ(instanceURL(c.instance), c.server) << c.instance;
    EXPECT_EQ(instanceAPIURL(c.instance), c.server + "/api/v1") << c.instance;
  }
}

// The settings' Env overrides the context's addresses, a host job environment supplies the
// workspace and the event path, and the run's environment supplies the action repository.
// withGithubEnv then writes the variables into a map that already holds KEEP and CI.
TEST(GithubContextTest, JobEnvironmentOverridesAndJobContainer) {
  GithubFixture f;
  Config config;
  config.GitHubInstance = "git.example.com";
  config.Env = {{"GITHUB_REPOSITORY", "o/r"},
                {"SHA_REF", "s"},
                {"GITHUB_SERVER_URL", "https://s"},
                {"GITHUB_API_URL", "https://a"},
                {"GITHUB_GRAPHQL_URL", "https://g"}};
  auto rc = f.rc(config);
  auto host = std::make_shared<container::HostEnvironment>();
  host->Path = "/job/path";
  host->Workdir = f.dir;
  host->OxaPath = "/job/oxa";
  // The host environment becomes the job container, so its Path becomes the workspace and its
  // OxaPath the base of the event file.
  rc->useHostEnvironment(host);
  rc->CurrentStep = "step1";
  rc->ActionPath = "/act";
  rc->GetEnv()["GITHUB_ACTION_REPOSITORY"] = "a/b";
  auto g = rc->getGithubContext(f.ctx);
  EXPECT_EQ(g.ServerURL, "https://s");
  EXPECT_EQ(g.APIURL, "https://a");
  EXPECT_EQ(g.GraphQLURL, "https://g");
  EXPECT_EQ(g.EventPath, "/job/oxa/workflow/event.json");
  EXPECT_EQ(g.Workspace, "/job/path");
  EXPECT_EQ(g.ActionRepository, "a/b");

  StringMap env = rc->withGithubEnv(f.ctx, g, {{"KEEP", "1"}, {"CI", "no"}});
  EXPECT_EQ(env.at("KEEP"), "1");
  EXPECT_EQ(env.at("CI"), "true");
  EXPECT_EQ(env.at("GITHUB_ACTIONS"), "true");
  // The instance's address, not the overrides of the context.
  EXPECT_EQ(env.at("GITHUB_SERVER_URL"), "https://git.example.com");
  EXPECT_EQ(env.at("GITHUB_API_URL"), "https://git.example.com/api/v1");
  EXPECT_EQ(env.at("GITHUB_GRAPHQL_URL"), "");
  EXPECT_EQ(env.at("GITHUB_ACTION"), "step1");
  EXPECT_EQ(env.at("GITHUB_ACTION_PATH"), "/act");
  EXPECT_EQ(env.at("GITHUB_ACTION_REPOSITORY"), "a/b");
  EXPECT_EQ(env.at("GITHUB_WORKSPACE"), "/job/path");
  EXPECT_EQ(env.at("GITHUB_EVENT_PATH"), "/job/oxa/workflow/event.json");
  EXPECT_EQ(env.at("GITHUB_JOB"), "j");
  EXPECT_EQ(env.at("GITHUB_RUN_ID"), "1");
  EXPECT_EQ(env.at("RUNNER_PERFLOG"), "/dev/null");
  EXPECT_EQ(env.at("ImageOS"), "ubuntu20");
  // No GITHUB_TOKEN is written, and with no artifact server path no runtime variables appear.
  EXPECT_FALSE(env.contains("GITHUB_TOKEN"));
  EXPECT_FALSE(env.contains("ACTIONS_RUNTIME_URL"));
  EXPECT_FALSE(env.contains("ACTIONS_RUNTIME_TOKEN"));
}

// ImageOS comes from the last non-empty label, after its first dash is dropped and everything from
// a dot on is cut.
TEST(GithubContextTest, ImageOSOfTheLastLabel) {
  struct Case {
    std::string runsOn, want;
  } cases[] = {
      {"ubuntu-latest", "ubuntu20"}, {"windows-2022", "windows2022"},   {"linux", "linux"},
      {"ubuntu-22.04", "ubuntu22"},  {"[self-hosted, linux]", "linux"}, {"[linux, self-hosted]", "selfhosted"},
  };
  for (const auto& c : cases) {
    GithubFixture f;
    Config config;
    config.Env = {{"GITHUB_REPOSITORY", "o/r"}, {"SHA_REF", "s"}};
    auto rc = f.rc(config, "", c.runsOn);
    EXPECT_EQ(rc->withGithubEnv(f.ctx, rc->getGithubContext(f.ctx), {}).at("ImageOS"), c.want) << c.runsOn;
  }
}

TEST(GithubContextTest, ArtifactServerVariablesWithARandomTokenPerRun) {
  // Variables inherited by the test process would be used in place of the artifact server's, so
  // the values checked here could not be relied on.
  if (std::getenv("ACTIONS_RUNTIME_URL") || std::getenv("ACTIONS_RUNTIME_TOKEN")) GTEST_SKIP();
  GithubFixture f;
  Config config;
  config.Env = {{"GITHUB_REPOSITORY", "o/r"}, {"SHA_REF", "s"}};
  config.ArtifactServerPath = "/srv/artifacts";
  config.ArtifactServerAddr = "10.0.0.5";
  config.ArtifactServerPort = "34567";
  auto a = f.rc(config);
  auto b = f.rc(config);
  StringMap envA = a->withGithubEnv(f.ctx, a->getGithubContext(f.ctx), {});
  StringMap envB = b->withGithubEnv(f.ctx, b->getGithubContext(f.ctx), {});
  // The settings' address and port form the URL. The token is the run context's own 32-digit
  // lower-case hex token, and it differs between the two contexts.
  EXPECT_EQ(envA.at("ACTIONS_RUNTIME_URL"), "http://10.0.0.5:34567/");
  const std::string& token = envA.at("ACTIONS_RUNTIME_TOKEN");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, envB.at("ACTIONS_RUNTIME_TOKEN"));
  // A composite run uses its parent's.
  auto child = std::make_shared<RunContext>();
  child->Config = a->Config;
  // A child with a Parent takes the token of the run it belongs to, through jobRun().
  child->Parent = a;
  StringMap childEnv;
  setActionRuntimeVars(*child, childEnv);
  EXPECT_EQ(childEnv.at("ACTIONS_RUNTIME_TOKEN"), token);
  // Each engine run gets a token of its own.
  auto r1 = newRunnerWithParts(std::make_shared<const Config>(), {});
  auto r2 = newRunnerWithParts(std::make_shared<const Config>(), {});
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(std::static_pointer_cast<runnerImpl>(*r1)->runtimeToken,
            std::static_pointer_cast<runnerImpl>(*r2)->runtimeToken);
}

// The lookup walks nested maps by key. A missing key, an empty key list, or a non-map on the way
// (an array at the top or under inputs) gives none.
TEST(GithubContextTest, NestedMapLookup) {
  Value::Object event{{"inputs", Value::Object{{"name", "x"}, {"deep", Value::Object{{"k", 1}}}}},
                      {"list", Value::Array{1}}};
  EXPECT_EQ(nestedMapLookup(event, {"inputs", "name"}), Value("x"));
  EXPECT_EQ(nestedMapLookup(event, {"inputs", "deep", "k"}), Value(1));
  EXPECT_EQ(nestedMapLookup(event, {"inputs"})->IsObject(), true);
  EXPECT_FALSE(nestedMapLookup(event, {}));
  EXPECT_FALSE(nestedMapLookup(event, {"missing"}));
  EXPECT_FALSE(nestedMapLookup(event, {"list", "name"}));
  Value::Object listInputs{{"inputs", Value::Array{"a"}}};
  EXPECT_FALSE(nestedMapLookup(listInputs, {"inputs", "name"}));
}

}  // namespace
}  // namespace vellicor::runner
