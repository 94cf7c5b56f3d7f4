// End-to-end tests of `exec` with file names that are not plain ASCII, not
// UTF-8 at all, or longer than a tar header field, on every road a file
// takes into the Docker engine: the workspace and a remote action copied
// into the job container, and the build context of a Docker action, local
// (read on this machine or out of the job container) or remote (its clone).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exec_docker_testing.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/file_names.h"
#include "tests/fixtures/git_server.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using vellicor::testfixtures::FileNameListScript;
using vellicor::testfixtures::FileNameTableListing;
using vellicor::testfixtures::GitServer;
using vellicor::testfixtures::kBusyboxImage;
using vellicor::testfixtures::kNodeImage;
using vellicor::testfixtures::MakeFileNameTable;
using vellicor::testfixtures::WriteFile;

// Every line the table lists under `label` is in the output.
void expectListing(const std::string& out, const std::string& label) {
  for (const std::string& line : FileNameTableListing(label)) {
    EXPECT_TRUE(contains(out, "| " + line + "\n")) << label << ": " << line << "\n" << out;
  }
}

// A Docker action in `dir` whose image holds its folder, the table's
// files among them, and lists them under `label` when it runs; its image
// carries `imageLabel`.
void makeDockerAction(const fs::path& dir, const std::string& label, const std::string& imageLabel) {
  WriteFile(dir / "action.yml", "runs:\n  using: docker\n  image: Dockerfile\n");
  WriteFile(dir / "Dockerfile", std::string("FROM ") + kBusyboxImage + "\nLABEL " + imageLabel +
                                    "\nCOPY . /ctx\nENTRYPOINT [\"/bin/sh\", \"/ctx/list.sh\", \"/ctx/names\", \"" +
                                    label + "\"]\n");
  WriteFile(dir / "list.sh", FileNameListScript());
  MakeFileNameTable(dir / "names");
}

// Removes the images this test's builds made.
void removeImages(const std::string& imageLabel) {
  auto cli = engine();
  if (!cli) return;
  auto images = cli->ImageList(Context::Background(), {{"label", {imageLabel}}});
  ASSERT_TRUE(images) << images.error().Message();
  for (const auto& image : *images) {
    auto removed = cli->ImageRemove(Context::Background(), image.ID, true, true);
    EXPECT_TRUE(removed) << image.ID << ": " << removed.error().Message();
  }
}

// In a job container: the checked-out workspace, a remote composite action
// and the build contexts of a local and a remote Docker action all carry
// every name of the table, byte for byte, and the job succeeds.
TEST(ExecNamesDockerTest, EveryNameReachesTheJobContainerAndActionImages) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("names");
  const std::string imageLabel = "vellicor-test-names=" + wf;
  Sweep sweep{wf};
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("owner/names");
  WriteFile(fs::path(work) / "list/action.yml", R"(runs:
  using: composite
  steps:
    - run: sh "$GITHUB_ACTION_PATH/list.sh" "$GITHUB_ACTION_PATH/names" composite
      shell: sh
)");
  WriteFile(fs::path(work) / "list/list.sh", FileNameListScript());
  MakeFileNameTable(fs::path(work) / "list/names");
  makeDockerAction(fs::path(work) / "docker", "remote-docker", imageLabel);
  GitServer::Git(work, {"add", "-A"});
  GitServer::Git(work, {"commit", "--quiet", "-m", "names"});
  server.Publish("owner/names");

  Repo repo;
  const std::string local = "names-act-" + std::to_string(::getpid());
  MakeFileNameTable(repo.dir() / "names");
  WriteFile(repo.dir() / "list.sh", FileNameListScript());
  makeDockerAction(repo.dir() / local, "local-docker", imageLabel);
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    defaults: {run: {shell: sh}}
    steps:
      - uses: actions/checkout@v4
      - run: sh list.sh names workspace
      - uses: owner/names/list@main
      - uses: ./)Y") + local +
                             R"Y(
      - uses: owner/names/docker@main
)Y");
  auto r = repo.Wait(repo.Start(Repo::ExecArgs(kNodeImage, {"--default-actions-url", server.URL()})));
  removeImages(imageLabel);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectListing(r.out, "workspace");
  expectListing(r.out, "composite");
  expectListing(r.out, "local-docker");
  expectListing(r.out, "remote-docker");
  EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// In a job on this machine the build context of a local Docker action is
// packed here: every name reaches the image.
TEST(ExecNamesDockerTest, EveryNameReachesALocalActionsImageInAHostJob) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("hostnames");
  const std::string imageLabel = "vellicor-test-names=" + wf;
  Sweep sweep{wf};
  Repo repo;
  const std::string local = "names-act-" + std::to_string(::getpid());
  makeDockerAction(repo.root() / "files" / local, "host-docker", imageLabel);
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "self-hosted", R"Y(    steps:
      - run: cp -a ')Y") + (repo.root() / "files").string() +
                             R"Y(/.' .
      - uses: ./)Y" + local + "\n");
  auto r = repo.Exec({});
  removeImages(imageLabel);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectListing(r.out, "host-docker");
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// A path deeper than the system takes fails the copy of the workspace with
// an error that says so; the runner ends as usual and leaves nothing.
TEST(ExecNamesDockerTest, APathTooDeepToNameFailsTheCheckoutClearly) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("deep");
  Sweep sweep{wf};
  Repo repo;
  fs::path deep = vellicor::testfixtures::MakeTooDeepTree(repo.dir());
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    steps:
      - uses: actions/checkout@v4
)Y"));
  auto r = repo.Wait(repo.Start(Repo::ExecArgs(kBusyboxImage, {})));
  vellicor::testfixtures::RemoveTree(deep);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "file name too long")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job failed")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

}  // namespace
