// End-to-end tests of `exec` with actions that meet the Docker engine:
// remote actions in job containers, Docker actions and image steps in jobs
// on this machine. Remote actions come from a local git server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exec_testing.h"
#include "support/docker/client.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/git_server.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using vellicor::testfixtures::GitServer;
using vellicor::testfixtures::kBusyboxImage;
using vellicor::testfixtures::kNodeImage;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A workflow name of this test process, so that what its jobs create on
// the engine carries a name of its own.
std::string workflowName(const std::string& test) { return "e2ea" + std::to_string(::getpid()) + test; }

TEST(ExecActionsDockerTest, RemoteScriptAboveTheActionFolderInAJobContainer) {
  VELLICOR_NEED_DOCKER();
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("owner/tools");
  writeFile(fs::path(work) / "restore/action.yml", "runs:\n  using: node20\n  main: ../dist/restore/index.js\n");
  writeFile(fs::path(work) / "dist/restore/index.js", "console.log('restore main in ' + __dirname);\n");
  GitServer::Git(work, {"add", "-A"});
  GitServer::Git(work, {"commit", "--quiet", "-m", "tools"});
  server.Publish("owner/tools");

  Repo repo;
  repo.Workflow("w.yml", "name: " + workflowName("script") + R"(
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    steps:
      - uses: owner/tools/restore@main
)");
  // The container reaches the git server only through the runner: the
  // clone happens on this machine and is copied in.
  auto r = repo.Wait(repo.Start(Repo::ExecArgs(kNodeImage, {"--default-actions-url", server.URL()})));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| restore main in /var/run/oxa/actions/")) << r.out;
  EXPECT_TRUE(contains(r.out, "/dist/restore\n")) << r.out;
}

}  // namespace
