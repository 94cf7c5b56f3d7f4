// End-to-end tests of `exec` with remote actions served over smart HTTP by
// a local git server, run on this machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exec_testing.h"
#include "tests/fixtures/git_server.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using vellicor::testfixtures::GitServer;
using vellicor::testfixtures::WriteFile;

// Whether a line of the job (its prefix padded to the longest job name)
// holds the text.
bool jobPrinted(const std::string& out, const std::string& job, const std::string& text) {
  return printedBy(out, "w.yml/" + job, text);
}

// The clones of owner/tools in the run's action cache (not their lock
// files beside them).
std::vector<std::string> toolsClones(Repo& repo) {
  std::vector<std::string> clones;
  for (const auto& e : fs::directory_iterator(repo.root() / "cache/oxa")) {
    const std::string name = e.path().filename().string();
    if (contains(name, "tools") && !name.ends_with(".lock")) clones.push_back(name);
  }
  return clones;
}

// An action's script may lie anywhere in its repository (or, for a local
// action, the workspace), above the action's own folder too; what leaves
// that root, by ".." or by a link, is refused.
TEST(ExecActionsTest, ScriptsAnywhereInTheirRepository) {
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("owner/tools");
  WriteFile(fs::path(work) / "restore/action.yml",
            "runs:\n  using: node20\n  main: ../dist/restore/index.js\n  post: ../dist/restore/post.js\n");
  WriteFile(fs::path(work) / "dist/restore/index.js",
            "console.log('restore main from ' + __dirname.split('/').slice(-2).join('/'));\n");
  WriteFile(fs::path(work) / "dist/restore/post.js", "console.log('restore post');\n");
  WriteFile(fs::path(work) / "escape/action.yml", "runs:\n  using: node20\n  main: ../../escape.js\n");
  WriteFile(fs::path(work) / "link/action.yml", "runs:\n  using: node20\n  main: main.js\n");
  fs::create_symlink("/etc/hostname", fs::path(work) / "link/main.js");
  server.CommitAndPublish("owner/tools", "tools", "v1");

  Repo repo;
  WriteFile(repo.root() / "local/act/action.yml", "runs:\n  using: node20\n  main: ../lib/index.js\n");
  WriteFile(repo.root() / "local/lib/index.js", "console.log('local main from lib');\n");
  repo.Workflow("w.yml", R"(
on: push
jobs:
  remote:
    runs-on: self-hosted
    steps:
      - uses: owner/tools/restore@v1
      - uses: owner/tools/restore@v1
  local:
    runs-on: self-hosted
    steps:
      - run: cp -r ')" + (repo.root() / "local").string() +
                             R"(/.' .
      - uses: ./act
  escape:
    runs-on: self-hosted
    steps:
      - uses: owner/tools/escape@v1
  link:
    runs-on: self-hosted
    steps:
      - uses: owner/tools/link@v1
)");
  auto r = repo.Exec({"--default-actions-url", server.URL()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The second use of the clone in the job runs from the same copy.
  size_t mains = 0;
  for (size_t at = 0; (at = r.out.find("| restore main from dist/restore", at)) != std::string::npos; ++at) ++mains;
  EXPECT_EQ(mains, 2u) << r.out;
  EXPECT_TRUE(jobPrinted(r.out, "remote", "  | restore post")) << r.out;
  EXPECT_TRUE(jobPrinted(r.out, "remote", "🏁  Job succeeded")) << r.out;
  EXPECT_TRUE(jobPrinted(r.out, "local", "  | local main from lib")) << r.out;
  EXPECT_TRUE(jobPrinted(r.out, "local", "🏁  Job succeeded")) << r.out;
  EXPECT_TRUE(jobPrinted(r.out, "escape", "the action's script '../../escape.js' lies outside '")) << r.out;
  EXPECT_TRUE(jobPrinted(r.out, "escape", "🏁  Job failed")) << r.out;
  EXPECT_TRUE(jobPrinted(r.out, "link", "symlink tries to access file '/etc/hostname' outside of")) << r.out;
  EXPECT_TRUE(jobPrinted(r.out, "link", "🏁  Job failed")) << r.out;
  // The three actions of one repository at one ref share one clone.
  auto clones = toolsClones(repo);
  EXPECT_EQ(clones.size(), 1u) << ::testing::PrintToString(clones);
}

// Actions pinned to commits of a pull request from a fork, which only the
// upstream's refs/pull/1/head reaches: by the commit at its head, by one
// below it, and by the ref itself. A server that refuses commits it does not
// advertise still serves them through the fetch of every ref.
TEST(ExecActionsTest, ActionsPinnedToAPullRequestsCommits) {
  for (bool serverAllows : {true, false}) {
    SCOPED_TRACE(serverAllows ? "server takes unadvertised commits" : "server refuses unadvertised commits");
    GitServer server;
    ASSERT_TRUE(server.Start().ok());
    std::string work = server.AddRepo("owner/tools");
    auto commitAction = [&](const std::string& says) {
      WriteFile(fs::path(work) / "action.yml",
                "runs:\n  using: composite\n  steps:\n    - run: echo 'tools say " + says + "'\n      shell: bash\n");
      GitServer::Git(work, {"add", "-A"});
      GitServer::Git(work, {"commit", "--quiet", "-m", says});
      return GitServer::Git(work, {"rev-parse", "HEAD"});
    };
    commitAction("main");
    server.Publish("owner/tools");
    std::string below = commitAction("below the head");
    std::string head = commitAction("at the head");
    GitServer::Git(work, {"push", "--quiet", "origin", head + ":refs/pull/1/head"});
    if (serverAllows) {
      GitServer::Git(server.BarePath("owner/tools"), {"config", "uploadpack.allowReachableSHA1InWant", "true"});
    }

    Repo repo;
    repo.Workflow("w.yml", R"(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - uses: owner/tools@)" + head +
                               R"(
      - uses: owner/tools@)" + below +
                               R"(
      - uses: owner/tools@refs/pull/1/head
)");
    auto r = repo.Exec({"--default-actions-url", server.URL()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
    for (const std::string said : {"at the head", "below the head"}) {
      EXPECT_TRUE(jobPrinted(r.out, "j", "| tools say " + said)) << said << "\n" << r.out;
    }
    size_t heads = 0;
    for (size_t at = 0; (at = r.out.find("| tools say at the head", at)) != std::string::npos; ++at) ++heads;
    EXPECT_EQ(heads, 2u) << r.out;
    EXPECT_TRUE(jobPrinted(r.out, "j", "🏁  Job succeeded")) << r.out;
  }
}

// Two jobs at once use two actions of one repository: one clone, and each
// job runs from its own copy, which holds the commit's files and no
// repository; a synthetic action's script goes into the job's copy.
TEST(ExecActionsTest, JobsCopyTheCommitsFilesOfOneClone) {
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("owner/tools");
  const std::string script =
      "const fs = require('fs'), path = require('path');\n"
      "const root = path.join(__dirname, '..');\n"
      "console.log(path.basename(__dirname) + ' sees git=' + fs.existsSync(path.join(root, '.git')) +\n"
      "  ' ignore=' + fs.existsSync(path.join(root, '.gitignore')) +\n"
      "  ' lib=' + fs.readFileSync(path.join(root, 'lib/shared.txt'), 'utf8').trim() +\n"
      "  ' mode=' + (fs.statSync(path.join(root, 'lib/tool.sh')).mode & 0o777).toString(8));\n";
  for (std::string a : {"restore", "save"}) {
    WriteFile(fs::path(work) / a / "action.yml", "runs:\n  using: node20\n  main: index.js\n");
    WriteFile(fs::path(work) / a / "index.js", script);
  }
  WriteFile(fs::path(work) / "lib/shared.txt", "shared\n");
  WriteFile(fs::path(work) / "lib/tool.sh", "#!/bin/sh\n");
  fs::permissions(fs::path(work) / "lib/tool.sh", fs::perms(0755));
  WriteFile(fs::path(work) / ".gitignore", "lib/\n");
  WriteFile(fs::path(work) / "bare/README", "no metadata here\n");
  GitServer::Git(work, {"add", "-A", "-f"});
  GitServer::Git(work, {"commit", "--quiet", "-m", "tools"});
  GitServer::Git(work, {"tag", "v1"});
  server.Publish("owner/tools");

  Repo repo;
  repo.Workflow("w.yml", R"Y(
on: push
jobs:
  one:
    runs-on: self-hosted
    steps:
      - uses: owner/tools/restore@v1
      - uses: owner/tools/bare@v1
        with:
          args: echo "synthetic in $(basename "$PWD")"
      - uses: owner/tools/bare@v1
        with:
          args: echo synthetic again
  two:
    runs-on: self-hosted
    steps:
      - uses: owner/tools/save@v1
)Y");
  auto r = repo.Exec({"--default-actions-url", server.URL()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(jobPrinted(r.out, "one", "| restore sees git=false ignore=true lib=shared mode=755")) << r.out;
  EXPECT_TRUE(jobPrinted(r.out, "two", "| save sees git=false ignore=true lib=shared mode=755")) << r.out;
  EXPECT_TRUE(jobPrinted(r.out, "one", "| synthetic in bare")) << r.out;
  EXPECT_TRUE(jobPrinted(r.out, "one", "| synthetic again")) << r.out;
  // One clone, and it holds no files of its own beside the repository.
  auto clones = toolsClones(repo);
  ASSERT_EQ(clones.size(), 1u) << ::testing::PrintToString(clones);
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(repo.root() / "cache/oxa" / clones[0])) {
    names.push_back(f.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{".git"});
}

// The action cache is a folder that host jobs write into: a link a job put
// at a clone's name (here to a copy of the clone elsewhere) is replaced by
// a clone of its own at the next use, and nothing it points at changes.
TEST(ExecActionsTest, ALinkAtAClonesNameIsReplacedNotFollowed) {
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("owner/tools");
  WriteFile(fs::path(work) / "say/action.yml", "runs:\n  using: node20\n  main: index.js\n");
  WriteFile(fs::path(work) / "say/index.js", "console.log('the tool says hi');\n");
  server.CommitAndPublish("owner/tools", "tools", "v1");

  Repo repo;
  repo.Workflow("w.yml", R"(
on: push
jobs:
  say:
    runs-on: self-hosted
    steps:
      - uses: owner/tools/say@v1
)");
  auto r = repo.Exec({"--default-actions-url", server.URL()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto clones = toolsClones(repo);
  ASSERT_EQ(clones.size(), 1u) << ::testing::PrintToString(clones);
  const fs::path at = repo.root() / "cache/oxa" / clones[0], outside = repo.root() / "outside";
  fs::create_directories(outside);
  fs::rename(at, outside / "clone");
  fs::create_directory_symlink(outside / "clone", at);
  auto listing = [&] {
    std::string out;
    for (auto it = fs::recursive_directory_iterator(outside); it != fs::recursive_directory_iterator(); ++it) {
      out += it->path().string() + " " + std::to_string(it->is_regular_file() ? fs::file_size(it->path()) : 0) + "\n";
    }
    return out;
  };
  const std::string before = listing();

  r = repo.Exec({"--default-actions-url", server.URL()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(jobPrinted(r.out, "say", "| the tool says hi")) << r.out;
  EXPECT_FALSE(fs::is_symlink(at));
  EXPECT_TRUE(fs::is_directory(at / ".git"));
  EXPECT_EQ(listing(), before);
}

// Runs of `exec` at once that share one home share its action cache: one
// fetches into a clone, or replaces it, only while no other run reads it,
// and no run reads a clone half made. Every job of every run gets the
// action whole.
TEST(ExecActionsTest, RunsAtOnceShareTheActionCache) {
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("owner/tools");
  WriteFile(fs::path(work) / "action.yml",
            "runs:\n  using: composite\n  steps:\n    - run: echo \"tool ran\"\n      shell: sh\n");
  server.CommitAndPublish("owner/tools", "tools", "v1");
  std::string jobs = "on: push\njobs:\n";
  for (int j = 0; j < 4; ++j)
    jobs += "  j" + std::to_string(j) + ":\n    runs-on: self-hosted\n    steps:\n      - uses: owner/tools@v1\n";
  constexpr int kRuns = 3;
  std::vector<std::unique_ptr<Repo>> repos;
  for (int i = 0; i < kRuns; ++i) {
    repos.push_back(std::make_unique<Repo>());
    repos.back()->Workflow("w.yml", jobs);
  }
  const fs::path home = repos[0]->root();
  const std::vector<std::string> shared = {"HOME=" + home.string(), "XDG_CACHE_HOME=" + (home / "cache").string()};
  for (int round = 0; round < 4; ++round) {
    std::vector<pid_t> pids;
    for (const auto& repo : repos)
      pids.push_back(repo->Start(Repo::ExecArgs("-self-hosted", {"--default-actions-url", server.URL()}), shared));
    for (int i = 0; i < kRuns; ++i) {
      auto r = repos[i]->Wait(pids[i]);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      std::size_t ran = 0;
      for (std::size_t at = 0; (at = r.out.find("| tool ran", at)) != std::string::npos; ++at) ++ran;
      EXPECT_EQ(ran, 4u) << r.out;
    }
  }
}

}  // namespace
