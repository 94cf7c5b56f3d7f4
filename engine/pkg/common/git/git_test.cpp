#include "engine/pkg/common/git/git.h"
#include "engine/pkg/common/git/tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/git/git_testing.h"
#include "support/context/context.h"
#include "support/io/io.h"
#include "support/log/log.h"
#include "tests/fixtures/git_server.h"
#include "tests/fixtures/silent_server.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::git {
namespace {

namespace fs = std::filesystem;
using testfixtures::GitServer;

std::string git(const std::string& dir, const std::vector<std::string>& args) { return GitServer::Git(dir, args); }

using testfixtures::WriteFile;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string commit(const std::string& dir, const std::string& file, const std::string& text) {
  WriteFile(dir + "/" + file, text);
  git(dir, {"add", file});
  git(dir, {"commit", "--quiet", "-m", file + " " + text});
  return git(dir, {"rev-parse", "HEAD"});
}

// A context whose logger writes debug lines into `out`.
Context loggingContext(std::shared_ptr<support::StringWriter> out) {
  auto logger = std::make_shared<support::log::Logger>();
  logger->SetOutput(out);
  logger->SetLevel(support::log::Level::Debug);
  return common::WithLogger(Context::Background(), logger->AsEntry());
}

TEST(FindGitSlug, Rules) {
  struct Case {
    std::string url, instance, slug;
  } cases[] = {
      {"https://github.com/o/r.git", "github.com", "o/r"},
      {"git@github.com:o/r.git", "github.com", "o/r"},
      {"https://github.com/a/b/c", "github.com", "b/c"},
      {"https://github.com/o/legit", "github.com", "o/legit"},
      {"https://git-codecommit.us-east-1.amazonaws.com/v1/repos/my-repo", "github.com", "my-repo"},
      {"ssh://git-codecommit.eu-west-1.amazonaws.com/v1/repos/other", "github.com", "other"},
      {"https://code.example.org/a/b/c", "code.example.org", "a/b/c"},
      {"https://code.example.org/o/r.git", "code.example.org", "o/r"},
      {"git@code.example.org:o/r.git", "code.example.org", "o/r"},
      {"https://codeXexample.org/o/r.git", "code.example.org", "https://codeXexample.org/o/r.git"},
      {"https://elsewhere.net/o/r", "code.example.org", "https://elsewhere.net/o/r"},
      {"https://elsewhere.net/o/r", "github.com", "https://elsewhere.net/o/r"},
  };
  for (const auto& c : cases) EXPECT_EQ(findGitSlug(c.url, c.instance), c.slug) << c.url;
}

TEST(RedactURL, HidesUserInfo) {
  EXPECT_EQ(RedactURL("https://token:s3cret@host/o/r.git"), "https://host/o/r.git");
  EXPECT_EQ(RedactURL("failed for http://u@h:1/x and https://a:b@c/d"), "failed for http://h:1/x and https://c/d");
  EXPECT_EQ(RedactURL("git@github.com:o/r.git"), "git@github.com:o/r.git");
}

class WorkspaceRepo : public ::testing::Test {
 protected:
  GitServer scratch;  // only its scratch directory
  std::string dir = scratch.Root() + "/workspace";
  void SetUp() override {
    fs::create_directories(dir);
    git(dir, {"init", "--quiet", "--initial-branch=main"});
  }
};

TEST_F(WorkspaceRepo, RevisionAndRefPreferTagOverBranch) {
  Context ctx;
  std::string first = commit(dir, "a.txt", "1");
  // An annotated tag names the commit it points to.
  git(dir, {"tag", "-a", "-m", "stable release", "stable"});
  WriteFile(dir + "/sub/deeper/file.txt", "x");

  auto rev = FindGitRevision(ctx, dir + "/sub/deeper/file.txt");
  ASSERT_TRUE(rev) << rev.error().Message();
  EXPECT_EQ(*rev, first);
  auto ref = FindGitRef(ctx, dir + "/sub/deeper");
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(*ref, "refs/tags/stable");

  commit(dir, "a.txt", "2");
  ref = FindGitRef(ctx, dir);
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, "refs/heads/main");

  // A detached HEAD that only a remote-tracking ref names.
  std::string third = commit(dir, "a.txt", "3");
  git(dir, {"update-ref", "refs/remotes/origin/feature", third});
  git(dir, {"checkout", "--quiet", "--detach", third});
  git(dir, {"reset", "--quiet", "--hard", "HEAD"});
  git(dir, {"branch", "-f", "main", "HEAD~1"});
  ref = FindGitRef(ctx, dir);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().Message(),
            "failed to identify reference (tag/branch) for the checked-out revision '" + third + "'");
}

TEST_F(WorkspaceRepo, LinkedWorktree) {
  std::string first = commit(dir, "a.txt", "1");
  git(dir, {"branch", "other"});
  std::string linked = scratch.Root() + "/linked";
  git(dir, {"worktree", "add", "--quiet", linked, "other"});
  auto ref = FindGitRef(Context{}, linked);
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(*ref, "refs/heads/other");
}

TEST_F(WorkspaceRepo, Errors) {
  Context ctx;
  auto unborn = FindGitRevision(ctx, dir);
  EXPECT_FALSE(unborn);

  auto out = std::make_shared<support::StringWriter>();
  std::string outside = scratch.Root() + "/not-a-repo";
  fs::create_directories(outside);
  auto rev = FindGitRevision(loggingContext(out), outside);
  EXPECT_FALSE(rev);
  EXPECT_NE(out->str().find("not located inside a git repository"), std::string::npos) << out->str();

  commit(dir, "a.txt", "1");
  EXPECT_FALSE(FindGithubRepo(ctx, dir, "github.com", ""));  // no origin
  git(dir, {"remote", "add", "origin", "https://github.com/octo/app.git"});
  git(dir, {"remote", "add", "upstream", "git@code.example.org:team/tool.git"});
  auto slug = FindGithubRepo(ctx, dir, "github.com", "");
  ASSERT_TRUE(slug);
  EXPECT_EQ(*slug, "octo/app");
  slug = FindGithubRepo(ctx, dir, "code.example.org", "upstream");
  ASSERT_TRUE(slug);
  EXPECT_EQ(*slug, "team/tool");
}

TEST_F(WorkspaceRepo, FactsKeepTheFirstAnswers) {
  // Under one set of facts each question reaches the repository once, and
  // a failed one stays failed; other questions and other facts read anew.
  Context ctx = WithRepositoryFacts(Context{}, NewRepositoryFacts());
  EXPECT_FALSE(FindGitRevision(ctx, dir));  // unborn
  std::string first = commit(dir, "a.txt", "1");
  git(dir, {"remote", "add", "origin", "https://github.com/octo/app.git"});
  EXPECT_FALSE(FindGitRevision(ctx, dir));
  EXPECT_FALSE(FindGitRef(ctx, dir));  // the revision it needs is the unborn one
  EXPECT_EQ(FindGithubRepo(ctx, dir, "github.com", "").value_or(""), "octo/app");

  Context fresh = WithRepositoryFacts(Context{}, NewRepositoryFacts());
  EXPECT_EQ(FindGitRevision(fresh, dir).value_or(""), first);
  EXPECT_EQ(FindGitRef(fresh, dir).value_or(""), "refs/heads/main");
  commit(dir, "a.txt", "2");
  git(dir, {"checkout", "--quiet", "-b", "other"});
  git(dir, {"remote", "set-url", "origin", "https://github.com/octo/moved.git"});
  EXPECT_EQ(FindGitRevision(fresh, dir).value_or(""), first);
  EXPECT_EQ(FindGitRef(fresh, dir).value_or(""), "refs/heads/main");
  EXPECT_EQ(FindGithubRepo(fresh, dir, "github.com", "").value_or(""), "octo/moved");  // first asked now
  EXPECT_EQ(FindGithubRepo(ctx, dir, "github.com", "").value_or(""), "octo/app");
  EXPECT_EQ(FindGitRef(Context{}, dir).value_or(""), "refs/heads/other");
}

// A served repository with a branch, a tag and a second branch.
class Clone : public ::testing::Test {
 protected:
  static GitServer::Options withAuth() {
    GitServer::Options o;
    o.user = "token";
    o.password = "s3cret";
    return o;
  }
  GitServer server{withAuth()};
  std::string work;
  std::string c1, c2, c3;
  void SetUp() override {
    ASSERT_TRUE(server.Start().ok());
    work = server.AddRepo("owner/action");
    c1 = commit(work, "action.yml", "v1");
    git(work, {"tag", "-a", "-m", "release", "v1"});
    c2 = commit(work, "action.yml", "v2");
    git(work, {"checkout", "--quiet", "-b", "feature"});
    c3 = commit(work, "action.yml", "feature");
    git(work, {"checkout", "--quiet", "main"});
    server.Publish("owner/action");
  }
  NewGitCloneExecutorInput input(const std::string& ref, const std::string& dir = "clone") {
    return {server.RepoURL("owner/action"), ref, server.Root() + "/" + dir, "s3cret", false, false};
  }
  std::string head(const std::string& dir = "clone") { return git(server.Root() + "/" + dir, {"rev-parse", "HEAD"}); }
};

TEST_F(Clone, Refs) {
  struct Case {
    std::string ref;
    std::string want;
  } cases[] = {{"main", c2}, {"v1", c1}, {"feature", c3}, {c1, c1}};
  int n = 0;
  for (const auto& c : cases) {
    // Fresh clones and an update of one clone to every ref in turn.
    for (std::string dir : {"fresh" + std::to_string(n++), std::string("clone")}) {
      support::Error err = NewGitCloneExecutor(input(c.ref, dir))(Context{});
      ASSERT_FALSE(err) << c.ref << ": " << err.Message();
      EXPECT_EQ(head(dir), c.want) << c.ref << " in " << dir;
      EXPECT_EQ(git(server.Root() + "/" + dir, {"status", "--porcelain"}), "") << c.ref;
    }
  }
  EXPECT_EQ(fs::status(server.Root() + "/fresh0").permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(Clone, ShortShaAndUnknownRef) {
  support::Error err = NewGitCloneExecutor(input(c1.substr(0, 7)))(Context{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "short SHA references are not supported");
  EXPECT_TRUE(support::Is(support::Error::Wrap(err, "clone action"), ErrShortRef()));
  const Error* withCommit = support::As<Error>(err);
  ASSERT_NE(withCommit, nullptr);
  EXPECT_EQ(withCommit->Commit(), c1);

  auto out = std::make_shared<support::StringWriter>();
  err = NewGitCloneExecutor(input("no-such-ref"))(loggingContext(out));
  ASSERT_TRUE(err);
  EXPECT_NE(out->str().find("Unable to resolve no-such-ref"), std::string::npos) << out->str();
}

TEST_F(Clone, Authentication) {
  // No token, a wrong token: both fail, and the wrong one is offered once,
  // not over and over.
  auto in = input("main");
  in.Token = "";
  EXPECT_TRUE(NewGitCloneExecutor(in)(Context{}));
  int before = server.Unauthorized();
  in.Token = "wrong";
  support::Error err = NewGitCloneExecutor(in)(Context{});
  ASSERT_TRUE(err);
  EXPECT_LE(server.Unauthorized() - before, 3);
  EXPECT_FALSE(fs::exists(in.Dir + "/.git"));

  // Credentials in the address work and never reach the log.
  auto out = std::make_shared<support::StringWriter>();
  in.Token = "";
  in.URL = "http://token:s3cret@" + server.URL().substr(7) + "/owner/action.git";
  err = NewGitCloneExecutor(in)(loggingContext(out));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(head(), c2);
  EXPECT_NE(out->str().find("git clone 'http://127.0.0.1:"), std::string::npos) << out->str();
  EXPECT_EQ(out->str().find("s3cret"), std::string::npos) << out->str();
}

TEST_F(Clone, TokenStaysWithTheClonesHost) {
  // A server that sends every request on to the real one, on another port:
  // git follows, asks for credentials there, and gets none.
  GitServer::Options o;
  o.redirectTo = server.URL();
  GitServer redirector(o);
  ASSERT_TRUE(redirector.Start().ok());
  auto in = input("main");
  in.URL = redirector.RepoURL("owner/action");
  int before = server.Unauthorized();
  support::Error err = NewGitCloneExecutor(in)(Context{});
  ASSERT_TRUE(err);
  EXPECT_GT(server.Unauthorized(), before);
  EXPECT_FALSE(fs::exists(in.Dir + "/.git"));
  // Straight to the server the same token works.
  ASSERT_FALSE(NewGitCloneExecutor(input("main"))(Context{}));
}

TEST(ParseURLAuthority, HostPortAndUserInfo) {
  struct Case {
    std::string url, host;
    bool userInfo, parses;
  } cases[] = {
      {"https://h/o/r", "h", false, true},        {"http://h:3000", "h:3000", false, true},
      {"https://u:p@h:1/x?y", "h:1", true, true}, {"https://u@h#f", "h", true, true},
      {"h:3000/o/r", "", false, false},           {"h", "", false, false},
  };
  for (const auto& c : cases) {
    auto a = ParseURLAuthority(c.url);
    ASSERT_EQ(a.has_value(), c.parses) << c.url;
    if (!a) continue;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->userInfo, c.userInfo) << c.url;
  }
}

TEST_F(Clone, FollowsMovedBranchAndTag) {
  ASSERT_FALSE(NewGitCloneExecutor(input("main"))(Context{}));
  ASSERT_FALSE(NewGitCloneExecutor(input("v1", "tagged"))(Context{}));
  std::string c4 = commit(work, "action.yml", "v4");
  git(work, {"tag", "-f", "-a", "-m", "moved", "v1"});
  server.Publish("owner/action");

  auto out = std::make_shared<support::StringWriter>();
  support::Error err = NewGitCloneExecutor(input("main"))(loggingContext(out));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out->str().find("Unable to pull"), std::string::npos) << out->str();
  EXPECT_EQ(head(), c4);
  EXPECT_EQ(readFile(server.Root() + "/clone/action.yml"), "v4");
  err = NewGitCloneExecutor(input("v1", "tagged"))(Context{});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(head("tagged"), c4);
}

TEST_F(Clone, RewrittenBranchIsItsOwnError) {
  ASSERT_FALSE(NewGitCloneExecutor(input("main"))(Context{}));
  git(work, {"reset", "--quiet", "--hard", c1});
  commit(work, "action.yml", "rewritten");
  server.Publish("owner/action");
  support::Error err = NewGitCloneExecutor(input("main"))(Context{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(support::Is(err, NonFastForwardUpdate)) << err.Message();
}

// A clone fetches branches and tags only (not the pull-request refs of a
// busy repository), and each call, first clone or update, asks the server
// for its refs once.
TEST(CloneRefs, BranchesAndTagsOnlyInOneFetchPerCall) {
  std::atomic<int> adverts{0};
  GitServer::Options options;
  options.onRequest = [&adverts](const std::string& request) {
    if (request.find("/info/refs") != std::string::npos) ++adverts;
  };
  GitServer server(options);
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("o/r");
  std::string c1 = commit(work, "a.txt", "one");
  git(work, {"tag", "v1"});
  git(work, {"checkout", "--quiet", "-b", "pr"});
  std::string pr = commit(work, "pr.txt", "pull request");
  git(work, {"checkout", "--quiet", "main"});
  git(work, {"branch", "--quiet", "-D", "pr"});
  server.Publish("o/r");
  git(work, {"push", "--quiet", "origin", pr + ":refs/pull/1/head"});

  const std::string dir = server.Root() + "/clone";
  NewGitCloneExecutorInput in{server.RepoURL("o/r"), "v1", dir, "", false, false};
  for (int call = 1; call <= 2; ++call) {
    int before = adverts.load();
    support::Error err = NewGitCloneExecutor(in)(Context{});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(adverts.load() - before, 1) << "call " << call;
    EXPECT_EQ(git(dir, {"rev-parse", "HEAD"}), c1);
    EXPECT_EQ(git(dir, {"for-each-ref", "--format=%(refname)", "refs/pull"}), "") << "call " << call;
    EXPECT_EQ(git(dir, {"rev-list", "--all", "--count"}), "1") << "the pull request's commit is not fetched";
  }
}

// Commits that only a pull-request ref reaches, asked for by full id or by
// that ref. A commit is fetched by itself where the server takes wants of
// commits (git asks the server's leave for any id, an advertised tip too),
// else with every ref of the remote. A named ref is fetched by itself
// whatever the server allows, and again on each update, so a moved pull
// request head is followed.
TEST(CloneRefs, CommitsAndRefsOutsideBranchesAndTags) {
  for (bool serverAllows : {true, false}) {
    SCOPED_TRACE(serverAllows ? "server takes unadvertised commits" : "server refuses unadvertised commits");
    GitServer server;
    ASSERT_TRUE(server.Start().ok());
    std::string work = server.AddRepo("o/r");
    std::string c1 = commit(work, "a.txt", "one");
    server.Publish("o/r");
    git(work, {"checkout", "--quiet", "-b", "pr"});
    std::string below = commit(work, "pr.txt", "first");
    std::string tip = commit(work, "pr.txt", "second");
    git(work, {"checkout", "--quiet", "main"});
    git(work, {"push", "--quiet", "origin", tip + ":refs/pull/1/head", c1 + ":refs/changes/01/1/1"});
    if (serverAllows) git(server.BarePath("o/r"), {"config", "uploadpack.allowReachableSHA1InWant", "true"});

    auto clone = [&](const std::string& ref, const std::string& dir) {
      auto out = std::make_shared<support::StringWriter>();
      NewGitCloneExecutorInput in{server.RepoURL("o/r"), ref, server.Root() + "/" + dir, "", false, false};
      support::Error err = NewGitCloneExecutor(in)(loggingContext(out));
      EXPECT_FALSE(err) << ref << ": " << err.Message() << "\n" << out->str();
      return git(in.Dir, {"rev-parse", "HEAD"});
    };
    auto otherRefs = [&](const std::string& dir) {
      return git(server.Root() + "/" + dir, {"for-each-ref", "--format=%(refname)", "refs/pull", "refs/changes"});
    };
    const std::string every = "refs/changes/01/1/1\nrefs/pull/1/head";
    // By commit id: the tip, and the commit below it in a fresh clone and
    // in a clone of main updated to it.
    EXPECT_EQ(clone(tip, "tip"), tip);
    EXPECT_EQ(otherRefs("tip"), serverAllows ? "" : every);
    EXPECT_EQ(clone(below, "below"), below);
    EXPECT_EQ(clone(c1, "updated"), c1);
    EXPECT_EQ(clone(below, "updated"), below);
    EXPECT_EQ(otherRefs("below"), serverAllows ? "" : every);
    EXPECT_EQ(otherRefs("updated"), serverAllows ? "" : every);
    // By ref: that ref alone, whatever the server allows, and again after
    // it moved.
    EXPECT_EQ(clone("refs/pull/1/head", "by-ref"), tip);
    EXPECT_EQ(otherRefs("by-ref"), "refs/pull/1/head");
    git(work, {"checkout", "--quiet", "pr"});
    std::string moved = commit(work, "pr.txt", "third");
    git(work, {"push", "--quiet", "--force", "origin", "HEAD:refs/pull/1/head"});
    git(work, {"checkout", "--quiet", "main"});
    EXPECT_EQ(clone("refs/pull/1/head", "by-ref"), moved);

    // A commit that nothing reaches, and a ref that does not exist: the
    // resolution's error, after every ref was fetched.
    NewGitCloneExecutorInput missing{
        server.RepoURL("o/r"), std::string(40, 'a'), server.Root() + "/missing", "", false, false};
    support::Error err = NewGitCloneExecutor(missing)(Context{});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("aaaaaaaa"), std::string::npos) << err.Message();
    missing.Ref = "refs/pull/9/head";
    err = NewGitCloneExecutor(missing)(Context{});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("refs/pull/9/head"), std::string::npos) << err.Message();
  }
}

TEST_F(Clone, OfflineMode) {
  // A missing clone is still made; an existing one is not updated.
  auto in = input("main");
  in.OfflineMode = true;
  ASSERT_FALSE(NewGitCloneExecutor(in)(Context{}));
  EXPECT_EQ(head(), c2);
  commit(work, "action.yml", "later");
  server.Publish("owner/action");
  int requests = server.Requests();
  in.Ref = "feature";  // only a remote-tracking branch so far
  support::Error err = NewGitCloneExecutor(in)(Context{});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(head(), c3);
  in.Ref = "main";
  ASSERT_FALSE(NewGitCloneExecutor(in)(Context{}));
  EXPECT_EQ(head(), c2);
  EXPECT_EQ(server.Requests(), requests);
}

TEST_F(Clone, TwoClonesOfOneDirectoryAtOnce) {
  std::latch start(2);
  support::Error errs[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      start.arrive_and_wait();
      errs[i] = NewGitCloneExecutor(input("main"))(Context{});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(errs[0]) << errs[0].Message();
  EXPECT_FALSE(errs[1]) << errs[1].Message();
  EXPECT_EQ(head(), c2);
}

TEST_F(Clone, EndedContextStopsCloneAndFetch) {
  auto [ctx, cancel] = support::WithCancel(Context{});
  cancel();
  support::Error err = NewGitCloneExecutor(input("main"))(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(support::Is(err, support::Canceled)) << err.Message();
  ASSERT_FALSE(NewGitCloneExecutor(input("main"))(Context{}));
  err = NewGitCloneExecutor(input("main"))(ctx);
  EXPECT_TRUE(support::Is(err, support::Canceled)) << err.Message();
}

// The context ends while the server holds back the pack: the transfer
// stops when data flows again, and the clone lock is free afterwards.
TEST(CloneCancel, WhileTransferring) {
  std::atomic<bool> hold{false};
  std::unique_ptr<std::latch> held, release;
  GitServer::Options options;
  options.onRequest = [&](const std::string& request) {
    if (hold.load() && request.starts_with("POST") && hold.exchange(false)) {
      held->count_down();
      release->wait();
    }
  };
  GitServer server(options);
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("o/r");
  commit(work, "f", "1");
  server.Publish("o/r");
  NewGitCloneExecutorInput in{server.RepoURL("o/r"), "main", server.Root() + "/clone", "", false, false};
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "fetch" : "clone");
    if (existing) {
      ASSERT_FALSE(NewGitCloneExecutor(in)(Context{}));
      commit(work, "f", "2");
      server.Publish("o/r");
    }
    held = std::make_unique<std::latch>(1);
    release = std::make_unique<std::latch>(1);
    hold = true;
    auto [ctx, cancel] = support::WithCancel(Context{});
    support::Error err;
    std::thread run([&, c = ctx] { err = NewGitCloneExecutor(in)(c); });
    held->wait();
    cancel();
    release->count_down();
    run.join();
    EXPECT_TRUE(support::Is(err, support::Canceled)) << err.Message();
  }
  support::Error err = NewGitCloneExecutor(in)(Context{});
  EXPECT_FALSE(err) << err.Message();
}

// A server that accepts and never answers, or answers the first bytes and
// then stalls, holds a clone and the fetch of an existing clone no longer
// than the context: its deadline, or a cancel from another thread, ends the
// transfer within moments, and the clone lock is free afterwards.
TEST(CloneDeadline, ASilentServerHoldsATransferNoLongerThanItsContext) {
  using namespace std::chrono_literals;
  GitServer real;
  ASSERT_TRUE(real.Start().ok());
  commit(real.AddRepo("o/r"), "f", "1");
  real.Publish("o/r");
  struct Case {
    std::string name;
    std::string start;  // what the server answers before it stalls
  };
  const Case cases[] = {
      {"silent", ""},
      {"stalls after the headers", "HTTP/1.1 200 OK\r\nContent-Type: application/x-git-upload-pack-advertisement\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n1e\r\n001e# service=git-upload-pack\n\r\n"},
  };
  for (const Case& c : cases) {
    testfixtures::SilentServer silent(c.start);
    for (const std::string how : {"clone", "fetch"}) {
      for (const bool byCancel : {false, true}) {
        SCOPED_TRACE(c.name + ", " + how + (byCancel ? ", cancelled" : ", deadline"));
        testfixtures::TempDir dir("vellicor-clone-deadline");
        NewGitCloneExecutorInput in{silent.URL() + "/o/r.git", "main", dir.string() + "/clone", "", false, false};
        if (how == "fetch") {
          NewGitCloneExecutorInput first = in;
          first.URL = real.RepoURL("o/r");
          ASSERT_FALSE(NewGitCloneExecutor(first)(Context{}));
          git(in.Dir, {"remote", "set-url", "origin", in.URL});
        }
        const int before = silent.Accepted();
        auto [ctx, cancel] = byCancel ? support::WithCancel(Context{}) : support::WithTimeout(Context{}, 500ms);
        std::thread canceller([&, cancel = cancel] {
          if (!byCancel) return;
          for (int i = 0; i < 500 && silent.Accepted() == before; ++i) std::this_thread::sleep_for(10ms);
          std::this_thread::sleep_for(200ms);
          cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        support::Error err = NewGitCloneExecutor(in)(ctx);
        const auto took = std::chrono::steady_clock::now() - start;
        canceller.join();
        cancel();
        ASSERT_TRUE(err);
        EXPECT_TRUE(support::Is(err, byCancel ? support::Canceled : support::DeadlineExceeded)) << err.Message();
        EXPECT_LT(took, 10s) << err.Message();
        EXPECT_GT(silent.Accepted(), before);
      }
    }
  }
  // Nothing of those holds the lock.
  NewGitCloneExecutorInput in{real.RepoURL("o/r"), "main", real.Root() + "/after", "", false, false};
  EXPECT_FALSE(NewGitCloneExecutor(in)(Context{}));
}

// Whatever the context, a connect that is not answered within the connect
// time-out, or a connection that gets no byte for the idle time, ends the
// transfer with that said; over TLS too, where the server answers the
// handshake and then holds its answer back.
TEST(CloneDeadline, ASilentServerIsLeftAfterTheTimeOuts) {
  using namespace std::chrono_literals;
  TransferTesting::SetTimeouts(1s, 1s);
  {
    testfixtures::SilentServer full("", testfixtures::SilentServer::kNoConnect);
    testfixtures::TempDir dir("vellicor-clone-connect");
    const std::string where = "127.0.0.1:" + std::to_string(full.Port());
    NewGitCloneExecutorInput in{"http://" + where + "/o/r.git", "main", dir.string() + "/clone", "", false, false};
    const auto start = std::chrono::steady_clock::now();
    support::Error err = NewGitCloneExecutor(in)(Context{});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("connect to " + where + ": no answer for 1s"), std::string::npos) << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  std::atomic<bool> holding{true};
  GitServer::Options tls;
  tls.tls = true;
  tls.onRequest = [&](const std::string&) {
    while (holding.load()) std::this_thread::sleep_for(10ms);
  };
  GitServer held(tls);
  ASSERT_TRUE(held.Start().ok());
  commit(held.AddRepo("o/r"), "f", "1");
  held.Publish("o/r");
  testfixtures::SilentServer silent;
  for (const std::string& url : {silent.URL() + "/o/r.git", held.RepoURL("o/r")}) {
    SCOPED_TRACE(url);
    testfixtures::TempDir dir("vellicor-clone-idle");
    NewGitCloneExecutorInput in{url, "main", dir.string() + "/clone", "", false, true};
    const auto start = std::chrono::steady_clock::now();
    support::Error err = NewGitCloneExecutor(in)(Context{});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(": no answer for 1s"), std::string::npos) << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  holding = false;
  TransferTesting::SetTimeouts(0ms, 0ms);
}

TEST(CloneTLS, SelfSignedCertificate) {
  GitServer::Options tls;
  tls.tls = true;
  GitServer server(tls);
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("o/r");
  std::string c1 = commit(work, "f", "1");
  server.Publish("o/r");
  NewGitCloneExecutorInput in{server.RepoURL("o/r"), "main", server.Root() + "/clone", "", false, false};
  EXPECT_TRUE(NewGitCloneExecutor(in)(Context{}));
  in.InsecureSkipTLS = true;
  support::Error err = NewGitCloneExecutor(in)(Context{});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(git(in.Dir, {"rev-parse", "HEAD"}), c1);
}

// A process that read a local repository first (the library set up, no
// certificates loaded yet) still verifies a remote against SSL_CERT_FILE
// once it connects; the exit code tells which part failed.
int cloneTrustingCertFileAfterLocalRead() {
  GitServer::Options tls;
  tls.tls = true;
  GitServer server(tls);
  if (!server.Start().ok()) return 2;
  std::string work = server.AddRepo("o/r");
  std::string c1 = commit(work, "f", "1");
  server.Publish("o/r");
  if (!FindGitRevision(Context{}, work)) return 3;
  setenv("SSL_CERT_FILE", (server.Root() + "/cert.pem").c_str(), 1);
  // By name: the TLS backend matches no address in the certificate.
  std::string url = server.RepoURL("o/r");
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  NewGitCloneExecutorInput in{url, "main", server.Root() + "/clone", "", false, false};
  if (support::Error err = NewGitCloneExecutor(in)(Context{})) {
    fprintf(stderr, "%s\n", err.Message().c_str());
    return 4;
  }
  return git(in.Dir, {"rev-parse", "HEAD"}) == c1 ? 0 : 5;
}

// In a fresh process: the certificates are chosen once per process.
TEST(CloneTLS, TrustsCertFileAfterLocalRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(cloneTrustingCertFileAfterLocalRead()), ::testing::ExitedWithCode(0), "");
}

// A commit's files read from the objects, links followed inside the tree
// and reported where they leave it.
TEST(Tree, FilesAndLinks) {
  testfixtures::TempDir scratch("vellicor-tree");
  std::string dir = scratch.string();
  git(dir, {"init", "--quiet", "-b", "main"});
  git(dir, {"config", "user.email", "t@example.invalid"});
  git(dir, {"config", "user.name", "t"});
  WriteFile(dir + "/a/b/file.txt", "content");
  WriteFile(dir + "/a/run.sh", "#!/bin/sh\n");
  fs::permissions(dir + "/a/run.sh", fs::perms(0755));
  fs::create_symlink("b/file.txt", dir + "/a/near");
  fs::create_symlink("a/b", dir + "/c");
  fs::create_symlink("../c/file.txt", dir + "/a/back");
  fs::create_symlink("../../outside", dir + "/a/up");
  fs::create_symlink("/etc/hostname", dir + "/abs");
  fs::create_symlink("loop2", dir + "/loop1");
  fs::create_symlink("loop1", dir + "/loop2");
  git(dir, {"add", "-A"});
  git(dir, {"commit", "--quiet", "-m", "tree"});
  std::string head = git(dir, {"rev-parse", "HEAD"});
  // Files in the working tree do not count: only the commit does.
  WriteFile(dir + "/a/b/file.txt", "changed");

  auto tree = Tree::AtHead(dir);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(tree->Commit(), head);
  struct Case {
    std::string path, resolved;
    bool file, isDir;
  } cases[] = {
      {"a/b/file.txt", "a/b/file.txt", true, false},
      {"a/near", "a/b/file.txt", true, false},
      {"c/file.txt", "a/b/file.txt", true, false},
      {"a/back", "a/b/file.txt", true, false},
      {"./a/../c", "a/b", false, true},
      {"a/up", "../outside", false, false},
      {"a/up/x", "../outside/x", false, false},
      {"abs", "/etc/hostname", false, false},
      {"a/missing/x", "a/missing/x", false, false},
      {"a/b/file.txt/x", "a/b/file.txt/x", false, false},
      {"", "", false, true},
  };
  for (const auto& c : cases) {
    auto r = tree->Resolve(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->Path, c.resolved) << c.path;
    EXPECT_EQ(r->Entry.has_value(), c.file) << c.path;
    EXPECT_EQ(r->IsDir, c.isDir) << c.path;
    if (r->Entry) {
      EXPECT_EQ(*tree->Read(*r->Entry), "content") << c.path;
    }
  }
  EXPECT_FALSE(tree->Resolve("loop1"));

  auto files = tree->Files("a");
  ASSERT_TRUE(files) << files.error().Message();
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.Path + " " + std::to_string(f.Mode));
  EXPECT_EQ(names, (std::vector<std::string>{"a/b/file.txt 33188", "a/back 40960", "a/near 40960", "a/run.sh 33261",
                                             "a/up 40960"}));
  EXPECT_EQ(*tree->Read((*files)[2]), "b/file.txt");
  EXPECT_FALSE(tree->Files("a/run.sh"));
}

}  // namespace
}  // namespace vellicor::git
