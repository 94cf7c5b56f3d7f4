// Remote action steps run whole through the engine on the runner machine,
// their repositories served over smart HTTP.
#include "engine/pkg/runner/step_action_remote.h"

#include <gtest/gtest.h>

#include <fstream>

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

// Stages every change, including deletions, and commits it in the working repository.
void commitAll(const std::string& work, const std::string& message) {
  GitServer::Git(work, {"add", "-A"});
  GitServer::Git(work, {"commit", "--quiet", "-m", message});
}

// A node action that greets its input with a word that differs per commit,
// and says goodbye in its post stage.
void writeGreeter(const fs::path& dir, const std::string& word) {
  // The action declares input `who` and runs index.js as main and post.js as post. Node passes the
  // input as INPUT_WHO, which both scripts print.
  WriteFile(dir / "action.yml", "inputs:\n  who: {}\nruns:\n  using: node20\n  main: index.js\n  post: post.js\n");
  WriteFile(dir / "index.js", "console.log('" + word + " ' + process.env.INPUT_WHO);\n");
  WriteFile(dir / "post.js", "console.log('bye ' + process.env.INPUT_WHO);\n");
}

class RemoteAction : public ::testing::Test {
 protected:
  // Serves owner/greet over smart HTTP; it is started in SetUp.
  GitServer server;
  // The server's working copy of owner/greet, which tests commit to and then publish.
  std::string work;
  testfixtures::TempDir tmp{"vellicor-remote"};
  fs::path dir = tmp.path();
  // Collects every log entry of a run, which Printed and AllLogs search.
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  Config config;

  void SetUp() override {
    ASSERT_TRUE(server.Start().ok());
    // After SetUp, tag v1 prints "hello" at the top and "hi" in sub. main has a second commit that
    // changes only the top to "howdy", so sub still prints "hi" there.
    work = server.AddRepo("owner/greet");
    writeGreeter(work, "hello");
    writeGreeter(fs::path(work) / "sub", "hi");
    commitAll(work, "one");
    GitServer::Git(work, {"tag", "v1"});
    writeGreeter(work, "howdy");
    commitAll(work, "two");
    server.Publish("owner/greet");
    fs::create_directories(dir / "work");
    config.Workdir = (dir / "work").string();
    config.ActionCacheDir = (dir / "cache").string();
    // Actions without a host are fetched from this server.
    config.DefaultActionInstance = server.URL();
    // Every runs-on label is mapped to the same platform string.
    config.PlatformPicker = [](const std::vector<std::string>&) { return std::string("-self-hosted"); };
  }
  Error Run(const std::string& steps) {
    // The steps are placed under job j of a push workflow in the workspace, then planned and run
    // on the runner machine, with logs going to hook.
    WriteFile(dir / "work/.tuvel/workflows/w.yml",
              "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n" + steps);
    auto planner = model::NewWorkflowPlanner((dir / "work/.tuvel/workflows/w.yml").string(), true);
    EXPECT_TRUE(planner.has_value());
    auto plan = (*planner)->PlanEvent("push");
    EXPECT_FALSE(plan.Err) << plan.Err.Message();
    // Returns the run's error, so a test can check for failure.
    return testing::runPlanOnHost(config, plan.Plan, dir / "jobs", hook);
  }
  bool Printed(const std::string& line) {
    // Only raw output entries are searched. Trailing newlines are removed, and the whole line must
    // match.
    for (const auto& l : hook->With("raw_output", "true")) {
      std::string m = l.message;
      while (!m.empty() && m.back() == '\n') m.pop_back();
      if (m == line) return true;
    }
    return false;
  }
  // The messages of every log entry, joined.
  std::string AllLogs() {
    std::string all;
    for (const auto& m : hook->Messages()) all += m + "\n";
    return all;
  }
};

TEST_F(RemoteAction, NodeActionAtATagABranchAndInASubdirectory) {
  // One step per ref kind: a tag, a branch and a subdirectory. The expected words follow the
  // commits made in SetUp.
  Error err = Run("      - uses: owner/greet@v1\n        with:\n          who: tag\n"
                  "      - uses: owner/greet@main\n        with:\n          who: branch\n"
                  "      - uses: owner/greet/sub@v1\n        with:\n          who: sub\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(Printed("hello tag"));
  EXPECT_TRUE(Printed("howdy branch"));
  EXPECT_TRUE(Printed("hi sub"));
  // The post stages run too, each with its own input.
  EXPECT_TRUE(Printed("bye tag"));
  EXPECT_TRUE(Printed("bye branch"));
}

TEST_F(RemoteAction, ABranchMovedOnTheServerIsFollowedOnTheNextRun) {
  std::string steps = "      - uses: owner/greet@main\n        with:\n          who: again\n";
  ASSERT_FALSE(Run(steps));
  EXPECT_TRUE(Printed("howdy again"));
  // A new commit on main between runs: the second job fetches again, so it prints the new word.
  writeGreeter(work, "hey");
  commitAll(work, "three");
  server.Publish("owner/greet");
  ASSERT_FALSE(Run(steps));
  EXPECT_TRUE(Printed("hey again"));
}

TEST_F(RemoteAction, AJobFetchesEachCloneOnce) {
  std::string once = "      - uses: owner/greet@v1\n        with:\n          who: once\n";
  ASSERT_FALSE(Run(once));
  // The server's request count after a single clone, taken as the cost of one clone.
  const int oneClone = server.Requests();
  // Removing the cache makes the next run clone from scratch.
  fs::remove_all(dir / "cache");
  // Three actions of one clone: cloned at the first, not fetched again.
  ASSERT_FALSE(Run(once + "      - uses: owner/greet/sub@v1\n        with:\n          who: sub\n" + once));
  // All three steps share one clone directory, and only the first one fetches, so the count rises
  // by exactly one clone.
  EXPECT_EQ(server.Requests(), 2 * oneClone);
  EXPECT_TRUE(Printed("hi sub"));
  // The next job fetches the clone again.
  ASSERT_FALSE(Run(once));
  // A new job fetches its clones again even though the cache is present.
  EXPECT_GT(server.Requests(), 2 * oneClone);
}

// A composite action, and inside it another action of the same clone.
TEST_F(RemoteAction, CompositeAction) {
  // The inner step is itself a remote action, so it is prepared along with the composite step.
  WriteFile(fs::path(work) / "comp/action.yml", "inputs:\n  who: {}\nruns:\n  using: composite\n  steps:\n"
                                                "    - run: echo \"composite ${{ inputs.who }}\"\n      shell: bash\n"
                                                "    - uses: owner/greet/sub@main\n      with:\n        who: inner\n");
  commitAll(work, "composite");
  server.Publish("owner/greet");
  Error err = Run("      - uses: owner/greet/comp@main\n        with:\n          who: me\n");
  ASSERT_FALSE(err) << err.Message() << "\n" << AllLogs();
  EXPECT_TRUE(Printed("composite me"));
  EXPECT_TRUE(Printed("hi inner"));
}

TEST_F(RemoteAction, TheTokenIsSentOnlyToTheInstancesOwnHost) {
  // This server requires the token as its password.
  GitServer secured({.user = "token", .password = "s3cret"});
  ASSERT_TRUE(secured.Start().ok());
  std::string securedWork = secured.AddRepo("owner/secret");
  writeGreeter(securedWork, "psst");
  commitAll(securedWork, "one");
  secured.Publish("owner/secret");
  config.DefaultActionInstance = secured.URL();
  config.Secrets["GITHUB_TOKEN"] = "s3cret";
  // The run is expected to succeed only when GitHubInstance is the secured server itself. With any
  // other instance, the token is withheld and the clone fails.
  for (bool ownHost : {false, true}) {
    config.GitHubInstance = ownHost ? secured.URL() : "http://instance.invalid";
    Error err = Run("      - uses: owner/secret@main\n        with:\n          who: token\n");
    EXPECT_EQ(!err, ownHost) << (err ? err.Message() : "");
    EXPECT_EQ(Printed("psst token"), ownHost);
  }
}

TEST_F(RemoteAction, RefusedReferences) {
  struct Case {
    std::string uses;
    std::string want;
  } cases[] = {
      {"owner/greet@no-such-ref", "Unable to resolve no-such-ref"},
      {"owner/greet", "Expected format {org}/{repo}[/path]@ref. Actual 'owner/greet' Input string was not in a "
                      "correct format"},
      {"owner/greet/../../escape@v1", "leaves its repository"},
      {"owner/greet/sub/../..@v1", "leaves its repository"},
  };
  for (const auto& c : cases) {
    Error err = Run("      - uses: " + c.uses + "\n");
    EXPECT_TRUE(err) << c.uses;
    std::string logs = AllLogs() + (err ? err.Message() : "");
    EXPECT_NE(logs.find(c.want), std::string::npos) << c.uses << ":\n" << logs;
    // No refused path may leave a directory outside the work area.
    EXPECT_FALSE(fs::exists(dir / "escape")) << c.uses;
  }
}

TEST_F(RemoteAction, ALinkOutOfTheCloneIsNotRead) {
  WriteFile(dir / "outside/action.yml", "runs:\n  using: node20\n  main: x.js\n");
  WriteFile(dir / "outside/x.js", "console.log('outside ran');\n");
  fs::create_directories(fs::path(work) / "linked");
  // The committed link points at a file outside the clone, so the metadata read is refused and the
  // outside script never runs.
  fs::create_symlink(dir / "outside/action.yml", fs::path(work) / "linked/action.yml");
  commitAll(work, "link");
  server.Publish("owner/greet");
  Error err = Run("      - uses: owner/greet/linked@main\n");
  EXPECT_TRUE(err);
  EXPECT_FALSE(Printed("outside ran"));
}

TEST_F(RemoteAction, ACheckoutOfTheJobsOwnRepositoryCopiesTheWorkspace) {
  WriteFile(dir / "work/mine.txt", "my own file\n");
  // The instance has no actions/checkout: nothing is cloned.
  Error err = Run("      - uses: actions/checkout@v4\n        with:\n          path: into\n"
                  "      - run: cat into/mine.txt\n");
  ASSERT_FALSE(err) << err.Message() << "\n" << AllLogs();
  EXPECT_TRUE(Printed("my own file"));
  // No cache directory means nothing was cloned.
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(RemoteAction, ACheckoutPathOutsideTheWorkspaceIsRefused) {
  // A parent climb, an absolute path and a climb hidden behind a subdirectory are each expected to
  // be refused.
  for (std::string path : {"../out", "/tmp/out", "a/../../out"}) {
    Error err = Run("      - uses: actions/checkout@v4\n        with:\n          path: " + path + "\n");
    EXPECT_TRUE(err) << path;
    EXPECT_NE(AllLogs().find("is outside the workspace"), std::string::npos) << path;
  }
}

TEST(IsLocalCheckout, OnlyTheRunsOwnRepositoryAndRef) {
  model::GithubContext github;
  github.Repository = "me/repo";
  github.Ref = "refs/heads/main";
  struct Case {
    std::string uses;
    StringMap with;
    bool want;
  } cases[] = {
      {"actions/checkout@v4", {}, true},
      {"actions/checkout@v4", {{"repository", "me/repo"}, {"ref", "refs/heads/main"}}, true},
      {"actions/checkout@v4", {{"repository", "other/repo"}}, false},
      {"actions/checkout@v4", {{"ref", "refs/heads/dev"}}, false},
      {"Actions/Checkout@v4", {}, false},
      {"actions/cache@v4", {}, false},
  };
  for (const auto& c : cases) {
    model::Step s;
    s.Uses = c.uses;
    s.With = c.with;
    EXPECT_EQ(isLocalCheckout(github, s), c.want) << c.uses;
  }
}

}  // namespace
}  // namespace vellicor::runner
