// End-to-end tests of `exec` with remote actions served over smart HTTP by
// a local git server, run on this machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("[w.yml/" + job + " ") && !line.starts_with("[w.yml/" + job + "]")) continue;
    if (contains(line.substr(line.find(']') + 1), text)) return true;
  }
  return false;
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
  GitServer::Git(work, {"add", "-A"});
  GitServer::Git(work, {"commit", "--quiet", "-m", "tools"});
  GitServer::Git(work, {"tag", "v1"});
  server.Publish("owner/tools");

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
  std::vector<std::string> clones;
  for (const auto& e : fs::directory_iterator(repo.root() / "cache/oxa")) {
    if (contains(e.path().filename().string(), "tools")) clones.push_back(e.path().filename().string());
  }
  EXPECT_EQ(clones.size(), 1u) << ::testing::PrintToString(clones);
}

}  // namespace
