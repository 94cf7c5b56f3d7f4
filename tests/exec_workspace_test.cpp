// End-to-end tests of what numbers a run and what the copy of its
// workspace holds: every run of `exec` has a github.run_id of its own on
// the machine, whether it stores artifacts or not and however many start
// at once; the artifact store is no part of a copied workspace; and the
// copy is a checkout that git sees as clean.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exec_links_testing.h"
#include "support/process/process.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;

const Args kHost = {"exec", "-i", "-self-hosted", "--artifact-server-addr", "127.0.0.1", "--artifact-server-port", "0"};

Args hostWith(const Args& extra) {
  Args args = kHost;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

const std::string kPrintRunID = OneJobWorkflow("w", "j", "self-hosted", R"W(    steps:
      - run: echo "run id ${{ github.run_id }} $GITHUB_RUN_ID."
)W");

// The run id that the job printed (the github context's and the
// environment's, which must agree); 0 when it printed none.
std::uint64_t printedRunID(const std::string& out) {
  const std::string head = "| run id ";
  const std::size_t at = out.find(head);
  if (at == std::string::npos) return 0;
  const std::size_t end = out.find('.', at);
  const std::string both = out.substr(at + head.size(), end - at - head.size());
  const std::size_t blank = both.find(' ');
  if (blank == std::string::npos || both.substr(0, blank) != both.substr(blank + 1)) return 0;
  return std::stoull(both.substr(0, blank));
}

fs::path stateOf(const Repo& repo) { return repo.root() / "state/vellicor_runner"; }

// Where the runs' count is kept: beside the step cache it keys.
fs::path countOf(const Repo& repo) { return repo.root() / ".cache/oxacache"; }

void git(const fs::path& dir, Args args) {
  args.insert(args.begin(), {"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t", "-c",
                             "protocol.file.allow=always"});
  auto run = vellicor::support::process::Capture(
      vellicor::support::Context::Background(),
      vellicor::support::process::Command{.Path = "git", .SearchPath = true, .Args = args});
  ASSERT_FALSE(run.Err) << run.Err.Message() << run.Stderr;
}

// Two runs one after the other take two numbers, the second one past the
// first, whether or where their artifact server keeps its files; each is
// the github context's run_id and GITHUB_RUN_ID. Neither stores anything,
// so neither leaves a folder. A dry run takes no number.
TEST(ExecWorkspaceTest, EveryRunHasARunIDOfItsOwn) {
  for (const std::string store : {"default", "temporary", "elsewhere"}) {
    SCOPED_TRACE(store);
    Repo repo;
    repo.Workflow("w.yml", kPrintRunID);
    Args extra;
    if (store == "temporary") extra = {"--artifact-server-path="};
    if (store == "elsewhere") extra = {"--artifact-server-path", (repo.root() / "store").string()};
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
      auto r = repo.Wait(repo.Start(hostWith(extra)));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      ids.push_back(printedRunID(r.out));
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(slurp(countOf(repo) / "exec-run-number"), "2\n");
    Args dry = extra;
    dry.push_back("-n");
    auto r = repo.Wait(repo.Start(hostWith(dry)));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(slurp(countOf(repo) / "exec-run-number"), "2\n");
    for (const fs::path& dir : {repo.dir(), repo.root() / "store"})
      for (const char* folder : {"1", "2", "3"}) EXPECT_FALSE(fs::exists(dir / folder)) << dir / folder;
  }
}

// A run's number is also past every numbered folder of its artifact
// directory, so that it stores into no folder that an earlier run made.
TEST(ExecWorkspaceTest, ARunIDIsPastTheArtifactFoldersThere) {
  Repo repo;
  repo.Workflow("w.yml", kPrintRunID);
  fs::create_directories(repo.dir() / "41");
  auto r = repo.Wait(repo.Start(kHost));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(printedRunID(r.out), 42u);
  r = repo.Wait(repo.Start(hostWith({"--artifact-server-path="})));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(printedRunID(r.out), 43u);
}

// Runs that start at once, each in its own repository, take numbers of
// their own from the one count of their step cache; runs with one home
// and different state directories do too, past the count a release
// before kept in the state directory.
TEST(ExecWorkspaceTest, RunsAtOnceTakeDifferentRunIDs) {
  constexpr int kRuns = 8;
  Repo first;
  const std::string home = "HOME=" + first.root().string();
  std::vector<std::unique_ptr<Repo>> repos;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRuns; ++i) {
    repos.push_back(std::make_unique<Repo>());
    repos.back()->Workflow("w.yml", kPrintRunID);
  }
  for (const auto& repo : repos) pids.push_back(repo->Start(kHost, {home}));
  std::set<std::uint64_t> ids;
  for (int i = 0; i < kRuns; ++i) {
    auto r = repos[i]->Wait(pids[i]);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ids.insert(printedRunID(r.out));
  }
  std::set<std::uint64_t> expected;
  for (int i = 1; i <= kRuns; ++i) expected.insert(i);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(slurp(countOf(first) / "exec-run-number"), std::to_string(kRuns) + "\n");

  Repo repo;
  repo.Workflow("w.yml", kPrintRunID);
  vellicor::testfixtures::WriteFile(stateOf(repo) / "exec-run-number", "5\n");
  std::vector<std::uint64_t> taken;
  for (const char* state : {"state", "other-state"}) {
    auto r = repo.Wait(repo.Start(kHost, {"XDG_STATE_HOME=" + (repo.root() / state).string()}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    taken.push_back(printedRunID(r.out));
  }
  EXPECT_EQ(taken, (std::vector<std::uint64_t>{6, 7}));
}

// A signal while another run holds the lock of the run numbers ends the
// run at once: it neither waits out the lock nor starts the run after it.
TEST(ExecWorkspaceTest, ASignalWhileTheRunNumbersAreLockedEndsTheRun) {
  for (int sig : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    Repo repo;
    repo.Workflow("w.yml", kPrintRunID);
    fs::create_directories(countOf(repo));
    const std::string lockPath = (countOf(repo) / "exec-run-number.lock").string();
    const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const pid_t pid = repo.Start(kHost);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, sig), 0);
    auto r = repo.Wait(pid);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
    ::close(held);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "wait for the lock of the run numbers: context canceled")) << r.err;
    EXPECT_EQ(printedRunID(r.out), 0u) << r.out;
    EXPECT_FALSE(contains(r.out, "Job succeeded")) << r.out;
  }
}

// Where the count cannot be kept (a link, or something other than a file,
// at the count's names), the run
// still runs, with a random number past 10^9 and a line that says why;
// nothing is written through the link, and no FIFO is waited on.
TEST(ExecWorkspaceTest, ARunWhoseCountCannotBeKeptTakesARandomRunID) {
  ForEachLinkKind([](const Repo& repo, const LinkKind& kind) {
    repo.Workflow("w.yml", kPrintRunID);
    fs::create_directories(countOf(repo));
    fs::create_symlink(kind.target, countOf(repo) / "exec-run-number");
    const auto before = Outside(repo);
    auto r = repo.Wait(repo.Start(kHost));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(printedRunID(r.out), 1'000'000'000u) << r.out;
    EXPECT_TRUE(contains(r.err, "no run number is kept under " + countOf(repo).string() + " (refusing " +
                                    (countOf(repo) / "exec-run-number").string() + ": it is a symbolic link"))
        << r.err;
    EXPECT_EQ(Outside(repo), before);
  });

  struct Planted {
    std::string name;
    std::string file;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  const std::vector<Planted> table = {
      {"fifo", "exec-run-number", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is a FIFO, not a regular file"},
      {"lock fifo", "exec-run-number.lock", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is a FIFO, not a regular file"},
      {"directory", "exec-run-number", [](const fs::path& p) { fs::create_directories(p / "x"); }, "is a directory"},
      {"no number", "exec-run-number", [](const fs::path& p) { std::ofstream(p) << "seven\n"; }, "holds no run number"},
  };
  for (const Planted& planted : table) {
    SCOPED_TRACE(planted.name);
    Repo repo;
    repo.Workflow("w.yml", kPrintRunID);
    fs::create_directories(countOf(repo));
    planted.make(countOf(repo) / planted.file);
    auto r = repo.Wait(repo.Start(kHost));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(printedRunID(r.out), 1'000'000'000u) << r.out;
    EXPECT_TRUE(contains(r.err, "no run number is kept under " + countOf(repo).string())) << r.err;
    EXPECT_TRUE(contains(r.err, planted.why)) << r.err;
  }
}

// A job that lists its checked-out workspace and stores an artifact.
const std::string kListAndStore = OneJobWorkflow("w", "j", "self-hosted", R"W(    steps:
      - uses: actions/checkout@v4
      - run: find . -path ./.git -prune -o -print | sort | sed 's/^/listed /'
      - run: |
          curl -sSf -X PUT -H "Authorization: Bearer $ACTIONS_RUNTIME_TOKEN" --data-binary stored \
            "${ACTIONS_RUNTIME_URL}upload/$GITHUB_RUN_ID?itemPath=art/file.txt"
          echo
          echo "stored by $GITHUB_RUN_ID"
)W");

// The artifact store, where it lies in the repository, is no part of a
// copied workspace: with the default store (the repository itself) the
// runs' folders and the server's upload folder are left out, with a store
// in a folder of the repository that folder; what git tracks is copied all
// the same, a numbered folder of the user's included (which the run
// numbers pass), whatever the ignore rules.
TEST(ExecWorkspaceTest, TheArtifactStoreStaysOutOfTheWorkspace) {
  struct Case {
    std::string name;
    Args extra;
    std::string store;                 // below the repository
    std::vector<std::string> numbers;  // of the two runs
  };
  for (const Case& c : std::vector<Case>{{"default", {}, "", {"2025", "2026"}},
                                         {"no ignore rules", {"--use-gitignore=false"}, "", {"2025", "2026"}},
                                         {"folder", {"--artifact-server-path", "store"}, "store", {"1", "2"}}}) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.Workflow("w.yml", kListAndStore);
    vellicor::testfixtures::WriteFile(repo.dir() / "src/a.txt", "a");
    vellicor::testfixtures::WriteFile(repo.dir() / "2024/notes.txt", "the user's");
    vellicor::testfixtures::WriteFile(repo.dir() / "store/tracked.txt", "the user's");
    git(repo.dir(), {"init", "-q"});
    git(repo.dir(), {"add", "."});
    git(repo.dir(), {"commit", "-qm", "x"});
    const fs::path store = repo.dir() / c.store;
    for (const std::string& run : c.numbers) {
      auto r = repo.Wait(repo.Start(hostWith(c.extra)));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(contains(r.out, "| stored by " + run)) << r.out;
      EXPECT_EQ(slurp(store / run / "art/file.txt"), "stored");
      for (const char* listed : {"./src/a.txt", "./2024/notes.txt", "./store/tracked.txt", "./.tuvel/workflows/w.yml"})
        EXPECT_TRUE(contains(r.out, std::string("| listed ") + listed)) << listed << "\n" << r.out;
      const std::string inStore = c.store.empty() ? "./" : "./" + c.store + "/";
      EXPECT_FALSE(contains(r.out, "| listed " + inStore + c.numbers[0])) << r.out;
      EXPECT_FALSE(contains(r.out, "| listed " + inStore + ".vellicor-uploads")) << r.out;
    }
  }
}

// Only what the store holds of its own is left out: an untracked file
// named by digits, and an untracked numbered folder of the user's that no
// run made, are copied, the folder with a line that says so; with the
// store moved out of the repository, the folders that earlier runs left
// there are copied, with a line that names them.
TEST(ExecWorkspaceTest, OnlyTheStoresOwnRunFoldersAreLeftOut) {
  Repo repo;
  repo.Workflow("w.yml", kListAndStore);
  vellicor::testfixtures::WriteFile(repo.dir() / "src/a.txt", "a");
  git(repo.dir(), {"init", "-q"});
  git(repo.dir(), {"add", "."});
  git(repo.dir(), {"commit", "-qm", "x"});
  vellicor::testfixtures::WriteFile(repo.dir() / "7", "the user's file");
  vellicor::testfixtures::WriteFile(repo.dir() / "2023/post.md", "the user's post");
  auto r = repo.Wait(repo.Start(kHost));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| stored by 2024")) << r.out;
  for (const char* listed : {"./7", "./2023/post.md"})
    EXPECT_TRUE(contains(r.out, std::string("| listed ") + listed)) << listed << "\n" << r.out;
  EXPECT_TRUE(contains(r.err, "holds folders named like the run folders of earlier runs (2023)")) << r.err;
  EXPECT_EQ(slurp(repo.dir() / ".vellicor-runs"), "2024\n");

  // The store's own run folder stays out of the next run's copy.
  r = repo.Wait(repo.Start(kHost));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| stored by 2025")) << r.out;
  EXPECT_FALSE(contains(r.out, "| listed ./2024")) << r.out;
  EXPECT_FALSE(contains(r.out, "| listed ./.vellicor-runs")) << r.out;

  // With the store elsewhere, the earlier runs' folders are the copy's.
  fs::remove_all(repo.dir() / "2023");
  r = repo.Wait(repo.Start(hostWith({"--artifact-server-path", (repo.root() / "store").string()})));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| listed ./2024/art/file.txt")) << r.out;
  EXPECT_TRUE(contains(r.err, "holds the run folders of earlier runs' artifacts (2024, 2025)")) << r.err;
}

// The copy's git index holds the copy's own stat data: `git diff-index
// --quiet HEAD` (what `meson dist` asks) finds the copy clean, submodules
// included, while a change the user staged stays staged and a file the
// job changes is seen as changed.
TEST(ExecWorkspaceTest, TheCopiedWorkspaceIsACleanCheckout) {
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"W(    steps:
      - uses: actions/checkout@v4
      - run: |
          git diff-index --quiet HEAD && echo "top clean"
          git -C sub diff-index --quiet HEAD && echo "submodule clean"
          git diff --quiet && echo "nothing unstaged"
          git diff-index --cached --name-only HEAD | sed 's/^/staged /'
          echo changed >> src/a.txt
          git diff-index --quiet HEAD || echo "change seen"
)W"));
  const fs::path sub = repo.root() / "subrepo";
  vellicor::testfixtures::WriteFile(sub / "s.txt", "in the submodule");
  git(sub, {"init", "-q"});
  git(sub, {"add", "."});
  git(sub, {"commit", "-qm", "s"});
  vellicor::testfixtures::WriteFile(repo.dir() / "src/a.txt", "a");
  vellicor::testfixtures::WriteFile(repo.dir() / "src/b.txt", "b");
  git(repo.dir(), {"init", "-q"});
  git(repo.dir(), {"submodule", "add", "-q", sub.string(), "sub"});
  git(repo.dir(), {"add", "."});
  git(repo.dir(), {"commit", "-qm", "x"});
  vellicor::testfixtures::WriteFile(repo.dir() / "src/b.txt", "b, staged");
  git(repo.dir(), {"add", "src/b.txt"});
  auto r = repo.Wait(repo.Start(kHost));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {"submodule clean", "nothing unstaged", "staged src/b.txt", "change seen"})
    EXPECT_TRUE(contains(r.out, std::string("| ") + line)) << line << "\n" << r.out;
  EXPECT_FALSE(contains(r.out, "| top clean")) << r.out;  // the staged change

  git(repo.dir(), {"commit", "-qm", "y"});
  r = repo.Wait(repo.Start(kHost));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {"top clean", "submodule clean", "nothing unstaged", "change seen"})
    EXPECT_TRUE(contains(r.out, std::string("| ") + line)) << line << "\n" << r.out;
  // The repository itself is as it was.
  auto status = vellicor::support::process::Capture(
      vellicor::support::Context::Background(),
      vellicor::support::process::Command{
          .Path = "git", .SearchPath = true, .Args = {"git", "-C", repo.dir().string(), "status", "--porcelain"}});
  EXPECT_EQ(status.Stdout, "");
}

// A repository that is a linked worktree of another (its ".git" a file
// that names the other's git directory) is copied as a repository of its
// own: a commit the job makes stays in the copy, the user's branch and
// index are as they were, the copy is a clean checkout of the worktree's
// branch, and a change the user staged there stays staged. A bare
// repository's worktree is copied as one with a working tree.
TEST(ExecWorkspaceTest, ALinkedWorktreeIsCopiedAsARepositoryOfItsOwn) {
  for (const bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "worktree of a bare repository" : "worktree");
    Repo repo;
    const fs::path main = repo.root() / "main";
    vellicor::testfixtures::WriteFile(main / "a.txt", "a");
    vellicor::testfixtures::WriteFile(main / "b.txt", "b");
    vellicor::testfixtures::WriteFile(main / ".tuvel/workflows/w.yml",
                                      OneJobWorkflow("w", "j", "self-hosted", R"W(    steps:
      - uses: actions/checkout@v4
      - run: |
          git rev-parse --abbrev-ref HEAD | sed 's/^/branch /'
          git diff-index --cached --name-only HEAD | sed 's/^/staged /'
          git diff --quiet && echo "nothing unstaged"
          test -d .git && echo "own git directory"
          echo changed >> a.txt
          git -c user.name=j -c user.email=j@j commit -qam "commit made by the job" && echo "committed"
)W"));
    git(main, {"init", "-q"});
    git(main, {"add", "."});
    git(main, {"commit", "-qm", "x"});
    fs::remove_all(repo.dir());
    fs::path source = main;
    if (bare) {
      source = repo.root() / "bare.git";
      git(repo.root(), {"clone", "-q", "--bare", main.string(), source.string()});
    }
    git(source, {"worktree", "add", "-q", repo.dir().string(), "-b", "feature"});
    vellicor::testfixtures::WriteFile(repo.dir() / "b.txt", "b, staged");
    git(repo.dir(), {"add", "b.txt"});
    // The worktree's file is as committed, its stat data not as the index
    // holds them.
    fs::last_write_time(repo.dir() / "a.txt", fs::last_write_time(repo.dir() / "a.txt") - std::chrono::hours(1));
    const fs::path gitDir = (bare ? source : main / ".git") / "worktrees/repo";
    const std::string index = slurp(gitDir / "index");
    auto r = repo.Wait(repo.Start(kHost));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line : {"branch feature", "staged b.txt", "nothing unstaged", "own git directory", "committed"})
      EXPECT_TRUE(contains(r.out, std::string("| ") + line)) << line << "\n" << r.out;
    EXPECT_EQ(slurp(gitDir / "index"), index);
    const auto after = vellicor::support::process::Capture(
        vellicor::support::Context::Background(),
        vellicor::support::process::Command{
            .Path = "git", .SearchPath = true, .Args = {"git", "-C", repo.dir().string(), "log", "--format=%s", "feature"}});
    EXPECT_EQ(after.Stdout, "x\n");
    EXPECT_EQ(slurp(repo.dir() / ".git").substr(0, 8), "gitdir: ");
  }
}

// Folders swapped for links to a folder outside the repository while the
// workspace is copied: the copy never holds a file from outside, whether
// it was made or refused the folder that changed under it.
TEST(ExecWorkspaceTest, AFolderSwappedForALinkDuringTheCopyIsNotFollowed) {
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", std::string(R"W(    steps:
      - uses: actions/checkout@v4
      - run: )W") + kLookForOutside + "\n"));
  FolderSwapper swapper(repo);
  int copied = 0;
  for (int run = 0; run < 6; ++run) {
    auto r = repo.Wait(repo.Start(kHost));
    EXPECT_FALSE(contains(r.out, "| leaked from outside")) << r.out;
    if (contains(r.out, "| nothing from outside")) ++copied;
  }
  swapper.Stop();
  EXPECT_GT(copied, 0);
}

}  // namespace
