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

#include "exec_docker_testing.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/git_server.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using vellicor::testfixtures::GitServer;
using vellicor::testfixtures::WriteFile;
using vellicor::testfixtures::kBusyboxImage;
using vellicor::testfixtures::kNodeImage;

TEST(ExecActionsDockerTest, RemoteScriptAboveTheActionFolderInAJobContainer) {
  VELLICOR_NEED_DOCKER();
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("owner/tools");
  WriteFile(fs::path(work) / "restore/action.yml", "runs:\n  using: node20\n  main: ../dist/restore/index.js\n");
  WriteFile(fs::path(work) / "dist/restore/index.js", "console.log('restore main in ' + __dirname);\n");
  server.CommitAndPublish("owner/tools", "tools");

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

// In a job on this machine a Docker action and an image step see the
// checked-out files, and what they write to their step files reaches the
// job; nothing of the job stays on the engine; the engine-wide container
// options reach the Docker action only.
TEST(ExecActionsDockerTest, DockerActionAndImageStepInAHostJob) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("hostdocker");
  Sweep sweep{wf};
  Repo repo;
  const fs::path files = repo.root() / "files";
  WriteFile(files / "data.txt", "checked out");
  WriteFile(files / "act/action.yml", "runs:\n  using: docker\n  image: ../image/Dockerfile\n");
  WriteFile(files / "image/Dockerfile", std::string("FROM ") + kBusyboxImage +
                                            "\nCOPY entry.sh /entry.sh\nENTRYPOINT [\"/bin/sh\", \"/entry.sh\"]\n");
  WriteFile(files / "image/entry.sh", "echo \"action reads $(cat data.txt) in $PWD, option ${FROM_OPTS:-absent}\"\n"
                                      "echo \"said=from-action\" >> \"$GITHUB_OUTPUT\"\n"
                                      "echo \"ACTION_ENV=set-by-action\" >> \"$GITHUB_ENV\"\n"
                                      "echo \"$(dirname \"$GITHUB_PATH\")\" > path-dir.txt\n");
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "self-hosted", R"Y(    steps:
      - run: cp -r ')Y") + files.string() +
                             R"Y(/.' .
      - id: action
        uses: ./act
      - id: image
        uses: docker://vellicor-test/busybox
        with:
          entrypoint: /bin/sh
          args: -c 'echo "image reads $(cat data.txt), option ${FROM_OPTS:-absent}"; echo "said=from-image" >> "$GITHUB_OUTPUT"'
      - run: |
          echo "outputs ${{ steps.action.outputs.said }} ${{ steps.image.outputs.said }} env $ACTION_ENV"
          echo "engine directory in the container: $(cat path-dir.txt)"
)Y");
  auto r = repo.Exec({"--container-opts", "-e FROM_OPTS=given"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| action reads checked out in /")) << r.out;
  EXPECT_TRUE(contains(r.out, ", option given")) << r.out;
  EXPECT_TRUE(contains(r.out, "| image reads checked out, option absent")) << r.out;
  EXPECT_TRUE(contains(r.out, "| outputs from-action from-image env set-by-action")) << r.out;
  EXPECT_TRUE(contains(r.out, "| engine directory in the container: /var/run/oxa/workflow")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// An image build that fails leaves no stopped intermediate container.
TEST(ExecActionsDockerTest, AFailedActionImageBuildLeavesNoContainer) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("badbuild");
  Sweep sweep{wf};
  Repo repo;
  const std::string label = "vellicor-test-build=" + wf;
  WriteFile(repo.root() / "files/act/action.yml", "runs:\n  using: docker\n  image: Dockerfile\n");
  WriteFile(repo.root() / "files/act/Dockerfile",
            std::string("FROM ") + kBusyboxImage + "\nLABEL " + label + "\nRUN echo building; exit 3\n");
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "self-hosted", R"(    steps:
      - run: cp -r ')") + (repo.root() / "files").string() +
                             R"(/.' .
      - uses: ./act
)");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto cli = engine();
  ASSERT_TRUE(cli);
  auto left = cli->ContainerList(Context::Background(), {{"label", {label}}}, true);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_TRUE(left->empty()) << left->size() << " containers of the build are left";
  for (const auto& c : *left) (void)cli->ContainerRemove(Context::Background(), c.ID, true, true);  // tidy up
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// A remote Docker action is built from its clone's objects: its Dockerfile
// may lie above the action's folder, its .dockerignore holds, and a
// Dockerfile that is a link out of the clone is refused.
TEST(ExecActionsDockerTest, RemoteDockerActionBuiltFromItsClone) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("remotedocker");
  Sweep sweep{wf};
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("owner/tools");
  WriteFile(fs::path(work) / "act/action.yml", "runs:\n  using: docker\n  image: ../image/Dockerfile\n");
  WriteFile(fs::path(work) / "image/Dockerfile",
            std::string("FROM ") + kBusyboxImage + "\nCOPY . /ctx\nENTRYPOINT [\"/bin/sh\", \"/ctx/entry.sh\"]\n");
  WriteFile(fs::path(work) / "image/entry.sh", "echo \"remote docker action ran with\" $(ls /ctx)\n");
  WriteFile(fs::path(work) / "image/.dockerignore", "secret.txt\n");
  WriteFile(fs::path(work) / "image/secret.txt", "not for the image\n");
  WriteFile(fs::path(work) / "link/action.yml", "runs:\n  using: docker\n  image: Dockerfile\n");
  fs::create_symlink("/etc/hostname", fs::path(work) / "link/Dockerfile");
  server.CommitAndPublish("owner/tools", "tools");

  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow(wf, "built", "self-hosted", R"(    steps:
      - uses: owner/tools/act@main
  link:
    runs-on: self-hosted
    steps:
      - uses: owner/tools/link@main
)"));
  auto r = repo.Exec({"--default-actions-url", server.URL()});
  // The action's image is named by its clone: remove what this run built.
  std::string image = "oxa-";
  for (char c : server.URL() + "/owner/tools") {
    if (c == ':') {
      image += "-3a";
    } else if (c == '/') {
      image += "-2f";
    } else {
      image += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
    }
  }
  image += "-main-act-dockeraction:latest";
  if (auto cli = engine()) {
    auto removed = cli->ImageRemove(Context::Background(), image, true, true);
    EXPECT_TRUE(removed) << image << ": " << removed.error().Message();
  }
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| remote docker action ran with Dockerfile entry.sh\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "symlink tries to access file '/etc/hostname' outside of")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

}  // namespace
