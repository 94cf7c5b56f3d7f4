// End-to-end tests of what a container job reaches of the artifact
// directory: its own run's folder only, and there no link is followed.
#include <filesystem>
#include <string>

#include "exec_docker_testing.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/file_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using vellicor::testfixtures::kBusyboxImage;

// The artifact directory is the repository, which holds a link "1 -> /"
// (git stores links) and files the workspace copy leaves out: a container
// job of run 1 asking through the link, for another run's folder or for
// the repository's own files gets nothing of them, and the run stores its
// own artifact.
TEST(ExecPlantedDockerTest, AContainerJobReadsNothingThroughALinkNorOutsideItsRun) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("planted");
  Sweep sweep{wf};
  Repo repo;
  fs::create_symlink("/", repo.dir() / "1");
  vellicor::testfixtures::WriteFile(repo.dir() / ".env", "TOKEN=the user's");
  vellicor::testfixtures::WriteFile(repo.dir() / "2/keep/file.txt", "run 2's");
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    steps:
      - shell: sh
        run: |
          set +e
          ask() {
            got=$(wget -O - --header "Authorization: Bearer $ACTIONS_RUNTIME_TOKEN" "${ACTIONS_RUNTIME_URL}$1" 2>&1)
            rc=$?
            echo "$1 -> $rc $(echo "$got" | tr '\n' ' ')"
          }
          ask artifact/1/etc/hostname
          ask _apis/pipelines/workflows/1/artifacts
          ask "download/1?itemPath=etc"
          ask artifact/2/keep/file.txt
          ask artifact/.env
          ask _apis/pipelines/workflows/2/artifacts
)Y"));
  const auto before = vellicor::testfixtures::FileTree(repo.dir());
  Args args = Repo::ExecArgs(kBusyboxImage, {});
  args.insert(args.end(), {"--artifact-server-path", repo.dir().string(), "--env", "GITHUB_RUN_ID=1"});
  auto r = repo.Wait(repo.Start(args));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // What the job printed for a request: its exit status and answer.
  auto answer = [&](const std::string& asked) {
    const std::size_t at = r.out.find("| " + asked + " -> ");
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
  };
  for (const char* asked :
       {"artifact/1/etc/hostname", "_apis/pipelines/workflows/1/artifacts", "download/1?itemPath=etc"})
    EXPECT_TRUE(contains(answer(asked), " -> 1 ") && contains(answer(asked), "404")) << asked << "\n" << r.out;
  for (const char* refused : {"artifact/2/keep/file.txt", "artifact/.env", "_apis/pipelines/workflows/2/artifacts"})
    EXPECT_TRUE(contains(answer(refused), " -> 1 ") && contains(answer(refused), "403")) << refused << "\n" << r.out;
  EXPECT_FALSE(contains(r.out, "the user's")) << r.out;
  EXPECT_FALSE(contains(r.out, "run 2's")) << r.out;
  EXPECT_FALSE(contains(r.out, "\"name\"")) << r.out;
  EXPECT_EQ(vellicor::testfixtures::FileTree(repo.dir()), before);
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

}  // namespace
