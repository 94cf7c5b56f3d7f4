// Called workflows, local and from repositories served over smart HTTP,
// run whole through the engine on the runner machine; and the clones in the
// action cache they share with remote actions.
#include "engine/pkg/runner/reusable_workflow.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <latch>
#include <thread>

#include "engine/pkg/filecollector/tar.h"
#include "engine/pkg/runner/action_clone.h"
#include "engine/pkg/runner/host_testing.h"
#include "engine/pkg/runner/job_testing.h"
#include "engine/pkg/runner/logger.h"
#include "tests/fixtures/git_server.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

namespace fs = std::filesystem;
using testfixtures::GitServer;
using testfixtures::WriteFile;

// Stages every change, commits it and returns what `git rev-parse HEAD` prints, the new commit's
// hash, which tests then use as a ref.
std::string commitAll(const std::string& work, const std::string& message) {
  GitServer::Git(work, {"add", "-A"});
  GitServer::Git(work, {"commit", "--quiet", "-m", message});
  return GitServer::Git(work, {"rev-parse", "HEAD"});
}

// A called workflow: greets its input, checks its secret, gives an output.
const char* const kCalled = R"yaml(on:
  workflow_call:
    inputs:
      who:
        type: string
        required: true
    outputs:
      greeting:
        value: ${{ jobs.hello.outputs.greeting }}
jobs:
  hello:
    runs-on: self-hosted
    outputs:
      greeting: ${{ steps.g.outputs.greeting }}
    steps:
      - id: g
        run: echo "greeting=hello ${{ inputs.who }}" >> "$GITHUB_OUTPUT"
      - run: test "${{ secrets.MY_SECRET }}" = "hunter2hunter2"
)yaml";

// A workflow that calls `uses` and prints the output in a later job.
std::string callerOf(const std::string& uses) {
  // The job "call" passes who=world and inherits secrets, so MY_SECRET reaches the called job;
  // "after" needs "call", so it runs only once the calling job's result is settled, and prints the
  // output it got.
  return "on: push\njobs:\n  call:\n    uses: " + uses +
         "\n    with:\n      who: world\n    secrets: inherit\n"
         "  after:\n    needs: call\n    runs-on: self-hosted\n    steps:\n"
         "      - run: echo \"got ${{ needs.call.outputs.greeting }}\"\n";
}

// A workspace with its workflows, run by the engine on the host.
struct CalledRun {
  // The later members are built from this one, and members initialise in declaration order, so it
  // must stay first.
  testfixtures::TempDir tmp{"vellicor-called"};
  fs::path dir = tmp.path();
  fs::path work = dir / "work";
  // Every log entry of a run lands here; Printed and the tests' result counts read it.
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  Config config;

  CalledRun() {
    fs::create_directories(work);
    config.Workdir = work.string();
    // The clone cache lives in the temporary directory, so Cache() sees only this test's clones.
    config.ActionCacheDir = (dir / "cache").string();
    // Every job gets the same platform, whatever its runs-on labels.
    config.PlatformPicker = [](const std::vector<std::string>&) { return std::string("-self-hosted"); };
    // The value the called workflow's second step compares against; clearing the secrets makes
    // that step fail.
    config.Secrets["MY_SECRET"] = "hunter2hunter2";
  }
  // Local `uses` paths such as "./.tuvel/workflows/called.yml" point into this directory.
  void Workflow(const std::string& name, const std::string& yaml) { WriteFile(work / ".tuvel/workflows" / name, yaml); }
  // Each call overwrites caller.yml, so several runs in one test share one workspace and one
  // cache. EXPECT is used instead of ASSERT because gtest's ASSERT can only return from a function
  // that returns void.
  Error Run(const std::string& caller) {
    Workflow("caller.yml", caller);
    auto planner = model::NewWorkflowPlanner((work / ".tuvel/workflows/caller.yml").string(), true);
    EXPECT_TRUE(planner.has_value());
    auto plan = (*planner)->PlanEvent("push");
    EXPECT_FALSE(plan.Err) << plan.Err.Message();
    return testing::runPlanOnHost(config, plan.Plan, dir / "jobs", hook);
  }
  // Only raw output entries count, that is, what steps printed; trailing newlines are dropped and
  // the line must match whole.
  bool Printed(const std::string& line) {
    for (const auto& l : hook->With("raw_output", "true")) {
      std::string m = l.message;
      while (!m.empty() && m.back() == '\n') m.pop_back();
      if (m == line) return true;
    }
    return false;
  }
  // The entries of the action cache directory.
  // The names in the cache, less the clones' lock files, which stay
  // beside them.
  std::vector<std::string> Cache() {
    std::vector<std::string> names;
    std::error_code ec;
    // The error-code overloads end the loop on a missing cache directory instead of throwing, so
    // no clone yet means an empty list.
    for (fs::directory_iterator it(dir / "cache", ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.ends_with(".lock")) names.push_back(std::move(name));
    }
    return names;
  }
};

TEST(ReusableWorkflowRefs, Forms) {
  auto r = newRemoteReusableWorkflowWithPlat("code.example", "o/r/.github/workflows/ci.yml@main");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->URL, "code.example");
  EXPECT_EQ(r->Org, "o");
  EXPECT_EQ(r->Repo, "r");
  EXPECT_EQ(r->GitPlatform, "github");
  EXPECT_EQ(r->Filename, "ci.yml");
  EXPECT_EQ(r->Ref, "main");
  EXPECT_EQ(r->CloneURL(), "https://code.example/o/r");
  EXPECT_EQ(r->FilePath(), "./.github/workflows/ci.yml");

  // The greedy server group takes everything up to the last two segments before the platform
  // directory, so "/sub" stays in URL. The filename may hold slashes, and the ref is everything
  // after the first "@" that follows it, "v1@x".
  auto a = newRemoteReusableWorkflowFromAbsoluteURL("http://h:3000/sub/o/r/.tuvel/workflows/sub/ci.yml@v1@x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->URL, "http://h:3000/sub");
  EXPECT_EQ(a->Org, "o");
  EXPECT_EQ(a->Filename, "sub/ci.yml");
  EXPECT_EQ(a->Ref, "v1@x");
  EXPECT_EQ(a->CloneURL(), "http://h:3000/sub/o/r");

  // An empty ref still parses here; only a missing "@" is refused.
  auto empty = newRemoteReusableWorkflowWithPlat("h", "o/r/.github/workflows/ci.yml@");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Ref, "");
  // Owner and repository cannot hold "/", so an extra segment before the platform directory fails
  // the match.
  EXPECT_FALSE(newRemoteReusableWorkflowWithPlat("h", "o/r/x/.github/workflows/ci.yml@main"));
  EXPECT_FALSE(newRemoteReusableWorkflowWithPlat("h", "o/r/.github/workflows/ci.yml"));
  // One segment between host and platform directory is too few: the absolute form needs server,
  // owner and repository.
  EXPECT_FALSE(newRemoteReusableWorkflowFromAbsoluteURL("https://h/r/.github/workflows/ci.yml@main"));
}

// The table shows the token going out only when the clone URL's host and port equal the
// instance's. The scheme may differ, but user info in the URL, an instance without a scheme, or a
// host differing in case give no token.
TEST(CloneToken, OnlyTheInstancesOwnHost) {
  struct Case {
    std::string instance, url;
    bool token;
  } cases[] = {
      {"https://code.example", "https://code.example/o/r", true},
      {"http://code.example:3000", "https://code.example:3000/o/r", true},
      {"https://code.example", "https://code.example:444/o/r", false},
      {"https://code.example", "https://other.example/o/r", false},
      {"https://code.example", "https://u@code.example/o/r", false},
      {"https://code.example", "https://u:p@code.example/o/r", false},
      {"code.example", "https://code.example/o/r", false},  // no scheme: no host
      {"https://Code.example", "https://code.example/o/r", false},
      {"https://code.example", "not a url", false},
  };
  Config config;
  // The token that getGitCloneToken hands out when the host qualifies.
  config.Secrets["GITHUB_TOKEN"] = "t";
  for (const auto& c : cases) {
    EXPECT_EQ(shouldCloneURLUseToken(c.instance, c.url), c.token) << c.instance << " " << c.url;
    config.GitHubInstance = c.instance;
    EXPECT_EQ(getGitCloneToken(config, c.url), c.token ? "t" : "") << c.instance << " " << c.url;
  }
}

// Names must differ when only the dash position, server, scheme or a "@" in the ref moves. They
// must hold no "/" even for a ref like "../x", and must stay within maxNameLength for a
// 300-character ref.
TEST(CloneDirName, OneNamePerServerRepositoryAndRef) {
  std::vector<std::string> names = {
      cloneDirName("https://h/a-b/c", "d"),  cloneDirName("https://h/a/b-c", "d"),
      cloneDirName("https://h2/a/b-c", "d"), cloneDirName("http://h/a/b-c", "d"),
      cloneDirName("https://h/a/b", "c@d"),  cloneDirName("https://h/a/b@c", "d"),
      cloneDirName("https://h/a/b", "../x"), cloneDirName("https://h/a/b", std::string(300, 'r')),
  };
  // The set drops duplicates, so equal sizes mean every name is distinct.
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (const auto& n : names) {
    EXPECT_EQ(n.find('/'), std::string::npos) << n;
    EXPECT_LE(n.size(), maxNameLength) << n;
  }
  // Passwords stay out of file names; the repository is the same one.
  EXPECT_EQ(cloneDirName("https://u:secret@h/a/b", "d"), cloneDirName("https://h/a/b", "d"));
}

TEST(LocalCalledWorkflow, InputsOutputsAndInheritedSecrets) {
  CalledRun run;
  run.Workflow("called.yml", kCalled);
  Error err = run.Run(callerOf("./.tuvel/workflows/called.yml"));
  ASSERT_FALSE(err) << err.Message();
  // The greeting travels from the step's output to the job's output, then to the workflow's
  // output, then to needs.call.outputs in the "after" job.
  EXPECT_TRUE(run.Printed("got hello world"));
  // The called job reports to its caller; the calling job logs its result.
  EXPECT_EQ(run.hook->With("jobResult", "success").size(), 2u);
  // A local call reads the workspace file directly and never clones.
  EXPECT_TRUE(run.Cache().empty());
}

// Two levels of calls: middle.yml prefixes the input and re-exports the inner job's output. The
// greeting only reaches the top when the inner calling job's outputs are set before middle's
// outputs are read.
TEST(LocalCalledWorkflow, NestedCaller) {
  CalledRun run;
  run.Workflow("called.yml", kCalled);
  run.Workflow("middle.yml", R"yaml(on:
  workflow_call:
    inputs:
      who:
        type: string
    outputs:
      greeting:
        value: ${{ jobs.inner.outputs.greeting }}
jobs:
  inner:
    uses: ./.tuvel/workflows/called.yml
    with:
      who: nested ${{ inputs.who }}
    secrets: inherit
)yaml");
  Error err = run.Run(callerOf("./.tuvel/workflows/middle.yml"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(run.Printed("got hello nested world"));
}

TEST(LocalCalledWorkflow, FailuresAndEscapes) {
  CalledRun run;
  run.Workflow("called.yml", kCalled);
  // Without the secret the called job fails, and so do the calling job
  // (whose log names the called job) and the plan.
  run.config.Secrets.clear();
  Error err = run.Run(callerOf("./.tuvel/workflows/called.yml"));
  // The plan's error names the calling job, while the log names the called job by its path below
  // the caller.
  EXPECT_EQ(err.Message(), "Job 'caller.yml/call' failed");
  EXPECT_TRUE(run.hook->Has("Job 'call/called.yml/hello' failed"));
  EXPECT_EQ(run.hook->With("jobResult", "failure").size(), 1u);
  EXPECT_FALSE(run.Printed("got hello world"));

  WriteFile(run.dir / "outside.yml", kCalled);
  // A link inside the workflows directory that leads to a file outside the workspace.
  fs::create_symlink(run.dir / "outside.yml", run.work / ".tuvel/workflows/link.yml");
  // Two escapes by "..", plus one through a link that is seen only once links are resolved; each
  // must be refused, not run.
  for (std::string uses :
       {"./../outside.yml", "./.tuvel/workflows/../../../outside.yml", "./.tuvel/workflows/link.yml"}) {
    err = run.Run(callerOf(uses));
    EXPECT_NE(err.Message().find("is outside of its repository"), std::string::npos) << uses << ": " << err.Message();
  }
  // A missing file fails the run; its message is not fixed here.
  err = run.Run(callerOf("./.tuvel/workflows/missing.yml"));
  EXPECT_TRUE(err);
}

// A repository with called workflows, served with Basic authentication.
class RemoteCalledWorkflow : public ::testing::Test {
 protected:
  // The server demands Basic authentication with this user and password; SetUp makes the same
  // password the run's GITHUB_TOKEN, so a clone succeeds only when the token is sent.
  static GitServer::Options withAuth() {
    GitServer::Options o;
    o.user = "token";
    o.password = "s3cret";
    return o;
  }
  GitServer server{withAuth()};
  std::string work;
  CalledRun run;
  void SetUp() override {
    ASSERT_TRUE(server.Start().ok());
    work = server.AddRepo("owner/flows");
    WriteFile(fs::path(work) / ".tuvel/workflows/called.yml", kCalled);
    WriteFile(fs::path(work) / ".tuvel/workflows/other.yml",
              "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n      - run: exit 1\n");
    // A link in the repository that leads outside it; reading the called workflow through it must
    // be refused.
    fs::create_symlink("/etc/hostname", fs::path(work) / ".tuvel/workflows/link.yml");
    commitAll(work, "called");
    // The tag starts at the same commit as main.
    GitServer::Git(work, {"tag", "v1"});
    server.Publish("owner/flows");
    // Short forms resolve to this server, and the clone token is sent only to it.
    run.config.GitHubInstance = server.URL();
    run.config.Secrets["GITHUB_TOKEN"] = "s3cret";
  }
};

TEST_F(RemoteCalledWorkflow, ShortAndAbsoluteForms) {
  for (std::string uses : {std::string("owner/flows/.tuvel/workflows/called.yml@main"),
                           server.URL() + "/owner/flows/.tuvel/workflows/called.yml@v1"}) {
    Error err = run.Run(callerOf(uses));
    ASSERT_FALSE(err) << uses << ": " << err.Message();
    EXPECT_TRUE(run.Printed("got hello world")) << uses;
  }
  // One clone per ref, named by server, repository and ref.
  auto cache = run.Cache();
  std::sort(cache.begin(), cache.end());
  std::vector<std::string> want = {cloneDirName(server.URL() + "/owner/flows", "main"),
                                   cloneDirName(server.URL() + "/owner/flows", "v1")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(cache, want);
}

// Two runs sharing one action cache, as the tasks of one daemon do: a
// branch or tag moved between them is fetched again and its new text runs;
// a full commit hash is read from the clone it has, without asking the
// server.
TEST_F(RemoteCalledWorkflow, AMovedBranchOrTagRunsItsNewText) {
  // A 40-character hash: calls by it do not update their clone.
  const std::string first = GitServer::Git(work, {"rev-parse", "HEAD"});
  const std::string called = std::string(kCalled);
  const std::string greeting = "greeting=hello ";
  // The first runs leave three clones, one per ref, for the later runs to find.
  for (std::string ref : {"main", "v1", first.c_str()}) {
    ASSERT_FALSE(run.Run(callerOf("owner/flows/.tuvel/workflows/called.yml@" + ref))) << ref;
  }
  EXPECT_TRUE(run.Printed("got hello world"));
  std::string moved = called;
  // Only the greeting's prefix changes, so the moved text prints "got moved world".
  moved.replace(moved.find(greeting), greeting.size(), "greeting=moved ");
  WriteFile(fs::path(work) / ".tuvel/workflows/called.yml", moved);
  commitAll(work, "moved");
  // The tag is moved onto the new commit, as the branch was by the commit.
  GitServer::Git(work, {"tag", "--force", "v1"});
  server.Publish("owner/flows");

  // Branch and tag are fetched again at each call, so both run the moved text.
  for (const std::string ref : {"main", "v1"}) {
    SCOPED_TRACE(ref);
    run.hook->Clear();
    ASSERT_FALSE(run.Run(callerOf("owner/flows/.tuvel/workflows/called.yml@" + ref)));
    EXPECT_TRUE(run.Printed("got moved world"));
    EXPECT_FALSE(run.Printed("got hello world"));
  }
  run.hook->Clear();
  // The request count before the hash run: unchanged afterwards means the existing clone was read
  // without asking the server.
  const int asked = server.Requests();
  ASSERT_FALSE(run.Run(callerOf("owner/flows/.tuvel/workflows/called.yml@" + first)));
  EXPECT_TRUE(run.Printed("got hello world"));
  EXPECT_EQ(server.Requests(), asked) << "a full commit hash stays as cloned";
}

// other.yml is triggered only by push, so planning it for workflow_call gives no jobs and its
// failing step never runs. The calling job still succeeds, and "after" prints an empty greeting,
// hence "got ".
TEST_F(RemoteCalledWorkflow, NotTriggeredByWorkflowCallRunsNothing) {
  Error err = run.Run(callerOf("owner/flows/.tuvel/workflows/other.yml@main"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(run.hook->With("jobResult", "success").size(), 2u);
  EXPECT_TRUE(run.Printed("got "));
}

TEST_F(RemoteCalledWorkflow, LocalFormFromTheInstanceAtTheTasksCommit) {
  std::string sha = GitServer::Git(work, {"rev-parse", "HEAD"});
  // With NoSkipCheckout, a local `uses` is rebuilt as "owner/flows/<path>@<sha>" and cloned from
  // the instance; the cache then holds one clone named by the commit.
  run.config.NoSkipCheckout = true;
  auto github = std::make_shared<model::GithubContext>();
  github->Repository = "owner/flows";
  github->Sha = sha;
  run.config.PresetGitHubContext = github;
  Error err = run.Run(callerOf("./.tuvel/workflows/called.yml"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(run.Printed("got hello world"));
  EXPECT_EQ(run.Cache(), std::vector<std::string>{cloneDirName(server.URL() + "/owner/flows", sha)});

  // Without the task's github context the repository and commit are unknown, so the call fails
  // before any clone.
  run.config.PresetGitHubContext = nullptr;
  err = run.Run(callerOf("./.tuvel/workflows/called.yml"));
  EXPECT_NE(err.Message().find("needs the github context of the task"), std::string::npos) << err.Message();
}

TEST_F(RemoteCalledWorkflow, Errors) {
  struct Case {
    std::string uses, want;
  } cases[] = {
      {"owner/flows/.tuvel/workflows/called.yml@no-such-ref", "at no-such-ref: revspec 'no-such-ref' not found"},
      {"owner/flows/x/.tuvel/workflows/called.yml@main",
       "expected format {owner}/{repo}/.{git_platform}/workflows/{filename}@{ref}. Actual "
       "'owner/flows/x/.tuvel/workflows/called.yml@main' Input string was not in a correct format"},
      {"http://h/flows/.tuvel/workflows/called.yml@main", "expected format http(s)://{domain}/"},
      {"owner/flows/.tuvel/workflows/../../../outside.yml@main", "is outside of its repository"},
      {"owner/flows/.tuvel/workflows/link.yml@main", "is outside of its repository"},
      {"owner/missing/.tuvel/workflows/called.yml@main", "404"},
  };
  for (const auto& c : cases) {
    Error err = run.Run(callerOf(c.uses));
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.uses << ": " << err.Message();
  }
  // Failed clones leave nothing behind that a later run would take for a
  // clone.
  for (const auto& name : run.Cache()) {
    EXPECT_EQ(name, cloneDirName(server.URL() + "/owner/flows", "main")) << name;
  }
}

TEST_F(RemoteCalledWorkflow, TokenOnlyForTheInstance) {
  // The same server under another host name is not the instance: no token,
  // and the server turns the clone away.
  std::string other = "http://localhost:" + server.URL().substr(server.URL().rfind(':') + 1);
  Error err = run.Run(callerOf(other + "/owner/flows/.tuvel/workflows/called.yml@main"));
  ASSERT_TRUE(err);
  // The server saw a request without credentials and turned it away.
  EXPECT_GT(server.Unauthorized(), 0);
  // The token must not show up in the error either.
  EXPECT_EQ(err.Message().find("s3cret"), std::string::npos);
  EXPECT_TRUE(run.Cache().empty());
}

TEST_F(RemoteCalledWorkflow, UnreachableServer) {
  std::string url = server.URL();
  server.Stop();
  Error err = run.Run(callerOf("owner/flows/.tuvel/workflows/called.yml@main"));
  ASSERT_TRUE(err);
  // The calling job's failure, with its cause.
  EXPECT_TRUE(err.Message().starts_with("Job '")) << err.Message();
  EXPECT_NE(err.Message().find("' failed: unable to clone " + url + "/owner/flows at main: "), std::string::npos)
      << err.Message();
  EXPECT_TRUE(run.Cache().empty());
}

// An external action cache holding one repository with the called
// workflow; no such cache exists outside embedding programs.
struct memoryActionCache final : ActionCache {
  std::vector<std::string> calls;
  Result<std::string> Fetch(const Context&, const std::string& key, const std::string& url, const std::string& ref,
                            const std::string&) override {
    calls.push_back("fetch " + key + " " + url + " " + ref);
    return std::string("c0ffee");
  }
  Result<std::unique_ptr<support::Reader>> GetTarArchive(const Context&, const std::string& key, const std::string& sha,
                                                         const std::string& prefix) override {
    calls.push_back("tar " + key + " " + sha + " " + prefix);
    support::StringWriter out;
    filecollector::TarWriter tar(out);
    filecollector::TarHeader h;
    h.Name = prefix;
    h.Size = static_cast<int64_t>(std::string_view(kCalled).size());
    EXPECT_FALSE(tar.WriteHeader(h));
    EXPECT_FALSE(tar.Write(kCalled));
    EXPECT_FALSE(tar.Close());
    // The tar bytes are handed back as a reader, which the planner reads after the first header.
    return std::unique_ptr<support::Reader>(std::make_unique<support::StringReader>(out.str()));
  }
};

TEST(ActionCacheCalledWorkflow, ReadFromTheCache) {
  CalledRun run;
  auto cache = std::make_shared<memoryActionCache>();
  run.config.ActionCache = cache;
  // The fetch address comes from the run's github context, which takes this instance as its
  // server.
  run.config.GitHubInstance = "https://code.example";
  Error err = run.Run(callerOf("owner/flows/.tuvel/workflows/called.yml@v1"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(run.Printed("got hello world"));
  ASSERT_EQ(cache->calls.size(), 2u);
  // The key is "owner/repo@ref", and the address is the instance plus owner and repository.
  EXPECT_EQ(cache->calls[0], "fetch owner/flows@v1 https://code.example/owner/flows v1");
  // The path asked for is the cleaned file path, without its leading "./".
  EXPECT_EQ(cache->calls[1], "tar owner/flows@v1 c0ffee .tuvel/workflows/called.yml");
  // An external cache keeps the disk cache unused.
  EXPECT_TRUE(run.Cache().empty());
  // The escaping path is refused before any tar is asked for.
  err = run.Run(callerOf("owner/flows/.tuvel/workflows/../../../x.yml@v1"));
  EXPECT_NE(err.Message().find("is outside of its repository"), std::string::npos) << err.Message();
}

// The clone helper remote actions use: updates of an existing clone.
class ActionClone : public RemoteCalledWorkflow {
 protected:
  // Every test clones into the same cache/clone directory with the server's password as token and
  // updates on.
  actionCloneInput input(const std::string& ref) {
    actionCloneInput in;
    in.URL = server.URL() + "/owner/flows";
    in.Ref = ref;
    in.Dir = (run.dir / "cache" / "clone").string();
    in.Token = "s3cret";
    in.Update = true;
    return in;
  }
  // The file at the clone's commit (a clone has no working tree).
  std::string file() {
    // Returns the error message as text when reading fails, so EXPECT_EQ shows the cause.
    std::string dir = (run.dir / "cache/clone").string();
    auto tree = openCloneTree(dir);
    if (!tree) return "no clone: " + tree.error().Message();
    auto text = readCloneFile(*tree, dir, ".tuvel/workflows/called.yml", "");
    return text ? *text : text.error().Message();
  }
};

TEST_F(ActionClone, MovedBranchAndRewrittenHistory) {
  ASSERT_FALSE(newActionCloneExecutor(input("main"))(Context{}));
  EXPECT_EQ(file(), kCalled);

  WriteFile(fs::path(work) / ".tuvel/workflows/called.yml", "moved");
  commitAll(work, "moved");
  server.Publish("owner/flows");
  // An update brings the existing clone to the branch's new commit.
  ASSERT_FALSE(newActionCloneExecutor(input("main"))(Context{}));
  EXPECT_EQ(file(), "moved");
  // Without updates the clone stays as it is.
  WriteFile(fs::path(work) / ".tuvel/workflows/called.yml", "later");
  commitAll(work, "later");
  server.Publish("owner/flows");
  auto fixed = input("main");
  fixed.Update = false;
  ASSERT_FALSE(newActionCloneExecutor(fixed)(Context{}));
  EXPECT_EQ(file(), "moved");

  // A rewritten branch gets a fresh clone.
  GitServer::Git(work, {"reset", "--quiet", "--hard", "v1"});
  WriteFile(fs::path(work) / ".tuvel/workflows/called.yml", "rewritten");
  commitAll(work, "rewritten");
  server.Publish("owner/flows");
  Error err = newActionCloneExecutor(input("main"))(Context{});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(file(), "rewritten");
  // Only the clone is left in the cache.
  EXPECT_EQ(run.Cache(), std::vector<std::string>{"clone"});
}

TEST_F(ActionClone, UnknownRefLeavesNoDirectory) {
  // A failed first clone leaves nothing, so a later clone into the same directory starts clean.
  Error err = newActionCloneExecutor(input("no-such-ref"))(Context{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(run.Cache().empty());
  ASSERT_FALSE(newActionCloneExecutor(input("v1"))(Context{}));
  EXPECT_EQ(file(), kCalled);
}

TEST_F(ActionClone, ReadersWaitForTheFetch) {
  ASSERT_FALSE(newActionCloneExecutor(input("main"))(Context{}));
  // A reader holds the clone: the update waits until it is done.
  std::latch reading(1);
  std::atomic<bool> readerDone{false}, updateDone{false};
  std::thread reader([&] {
    Error err = withCloneReadLock(input("main").Dir, common::Executor([&](const Context&) -> Error {
                                    reading.count_down();
                                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                    readerDone = true;
                                    // The update must not finish while the reader still holds the
                                    // clone.
                                    EXPECT_FALSE(updateDone.load());
                                    return {};
                                  }))(Context{});
    EXPECT_FALSE(err);
  });
  reading.wait();
  Error err = newActionCloneExecutor(input("main"))(Context{});
  updateDone = true;
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(readerDone.load());
  reader.join();
}

TEST_F(ActionClone, TwoJobsCloneOneDirectoryAtOnce) {
  // Both threads pass the latch together, so the two clones of one directory overlap.
  std::latch start(2);
  Error errs[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      errs[i] = newActionCloneExecutor(input("main"))(Context{});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(errs[0]) << errs[0].Message();
  EXPECT_FALSE(errs[1]) << errs[1].Message();
  EXPECT_EQ(file(), kCalled);
  // Both succeed and leave one clone, with no second copy beside it.
  EXPECT_EQ(run.Cache(), std::vector<std::string>{"clone"});
}

// Every name below `dir` with a regular file's content, for a before and
// after.
std::string listing(const fs::path& dir) {
  std::string out;
  // The iterator does not descend through directory links, and links are listed by name only, so a
  // listing never reads beyond `dir`.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out += it->path().lexically_relative(dir).string() + "\n";
    if (it->is_regular_file() && !it->is_symlink()) out += testing::readFile(it->path()) + "\n";
  }
  return out;
}

// What a job left at a clone's name in the cache (the cache is a folder of
// the user's that host jobs write into) is replaced, never followed.
TEST_F(ActionClone, WhatIsAtTheNameIsReplacedNotFollowed) {
  const fs::path outside = run.dir / "outside";
  struct Case {
    std::string name;
    std::function<void(const fs::path& at)> plant;
  };
  std::vector<Case> cases{
      {"link to a folder", [&](const fs::path& at) { fs::create_directory_symlink(outside, at); }},
      {"link to a clone",
       [&](const fs::path& at) {
         fs::copy(run.dir / "cache/clone", outside / "clone", fs::copy_options::recursive);
         fs::create_directory_symlink(outside / "clone", at);
       }},
      {"link to a file", [&](const fs::path& at) { fs::create_symlink(outside / "file", at); }},
      {"FIFO", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"clone whose .git is a link",
       [&](const fs::path& at) {
         fs::copy(run.dir / "cache/clone/.git", outside / "git", fs::copy_options::recursive);
         fs::create_directory(at);
         fs::create_directory_symlink(outside / "git", at / ".git");
       }},
  };
  ASSERT_FALSE(newActionCloneExecutor(input("main"))(Context{}));
  // Each planted object is tried with updates on and off, as both paths reach an existing name.
  for (bool update : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (update ? ", updating" : ""));
      // Each case starts from a fresh outside folder holding one file, and with nothing at the
      // clone's name.
      fs::remove_all(outside);
      fs::create_directories(outside);
      WriteFile(outside / "file", "outside");
      const fs::path at = run.dir / "cache/clone2";
      fs::remove_all(at);
      c.plant(at);
      std::string before = listing(outside);
      auto in = input("main");
      in.Dir = at.string();
      in.Update = update;
      Error err = newActionCloneExecutor(in)(Context{});
      ASSERT_FALSE(err) << err.Message();
      // symlink_status looks at the name itself, so a link to a directory does not pass as a
      // directory.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(at / ".git")));
      // Nothing outside may be written, whatever stood at the name.
      EXPECT_EQ(listing(outside), before);
      auto tree = openCloneTree(at.string());
      ASSERT_TRUE(tree) << tree.error().Message();
    }
  }
}

// The host's copy of a clone is written below a folder of the job's: what
// stood at its name goes, and nothing outside is written.
TEST_F(ActionClone, HostCopyFollowsNoLink) {
  ASSERT_FALSE(newActionCloneExecutor(input("main"))(Context{}));
  auto tree = openCloneTree((run.dir / "cache/clone").string());
  ASSERT_TRUE(tree) << tree.error().Message();
  const fs::path outside = run.dir / "outside";
  const fs::path dest = run.dir / "engine/actions/flows";
  for (std::string kind : {"link to a folder", "FIFO", "file"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::remove_all(dest);
    fs::create_directories(dest.parent_path());
    if (kind == "FIFO") {
      ASSERT_EQ(::mkfifo(dest.c_str(), 0600), 0);
    }
    if (kind == "file") WriteFile(dest, "x");
    if (kind == "link to a folder") fs::create_directory_symlink(outside, dest);
    // Writes the clone's files below dest, replacing whatever stood there.
    Error err = writeCloneFiles(Context{}, *tree, dest.string());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest)));
    EXPECT_EQ(testing::readFile(dest / ".tuvel/workflows/called.yml"), kCalled);
    // A link in the repository is written as a link, never followed or copied.
    EXPECT_TRUE(fs::is_symlink(dest / ".tuvel/workflows/link.yml"));
  }
}

}  // namespace
}  // namespace vellicor::runner
