// Docker actions on the real engine: a Dockerfile action built from the
// local test image and run with args, entrypoint and env; a present image
// is used again only when its build context is the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/runner/action_docker.h"
#include "engine/pkg/runner/action_docker_testing.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

namespace fs = std::filesystem;
using testing::actionStepOf;
using testing::hostJobContext;

// The container runs `/bin/sh -c script arg`, so $0 is the second args entry and $1 is empty. With
// who "you" the expected output is "args:you|"; GREETING and /from show the env and the built
// image.
constexpr const char* kAction = R"(
name: greeter
inputs:
  who: {default: nobody}
runs:
  using: docker
  image: sub/Dockerfile
  entrypoint: /bin/sh -c
  args: ['echo "args:$0|$1" who=$who greeting=$GREETING from=$(cat /from)', '${{ env.who }}']
  env:
    GREETING: hi ${{ env.who }}
)";

// Each test works in a fresh temporary directory holding act/sub/Dockerfile. Names carry the
// process ID so parallel test processes keep apart.
class DockerActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "act" / "sub");
    writeDockerfile("first");
    // The prefix lets the reuse and failure tests list only this process's containers by name.
    config_.ContainerNamePrefix = "vellicor-test-act-" + std::to_string(::getpid());
    config_.ContainerDaemonSocket = "-";
    config_.BindWorkdir = true;
    config_.LogOutput = true;
    // The image name comes from this action name (dockerActionImageName), so it is unique per
    // process and TearDown can remove it.
    actionName_ = "./vellicor-test-" + std::to_string(::getpid()) + "/Act";
  }
  void TearDown() override {
    auto cli = container::GetDockerClient(f_.ctx);
    if (cli) {
      // The two trailing true arguments of ImageRemove are passed as given; a failure is ignored
      // here.
      auto removed = (*cli)->ImageRemove(f_.ctx, dockerActionImageName(actionName_), true, true);
      (void)removed;  // the image may not have been built
      if (rc_) {
        // The env volume is named after the job container of the last run, so it is found only
        // when rc_ was set.
        support::Error err = (*cli)->VolumeRemove(f_.ctx, rc_->jobContainerName() + "-env", true);
        (void)err;  // absent when no container ran
      }
    }
  }
  // The argument is written into /from in the image, so "from=first" or "from=second" in the
  // output shows which build made the image.
  void writeDockerfile(const std::string& from) {
    testfixtures::WriteFile(dir_ / "act" / "sub" / "Dockerfile",
                            std::string("FROM ") + testfixtures::kBusyboxImage + "\nRUN echo " + from + " > /from\n");
  }
  // Each run gets a fresh RunContext, kept in rc_ so TearDown can derive the volume name.
  support::Error run(model::StringMap with, Config config) {
    rc_ = hostJobContext(std::move(config), dir_.string());
    auto s = actionStepOf(rc_, kAction, std::move(with));
    return execAsDocker(s, actionName_, (dir_ / "act").string(), true)(f_.ctx);
  }
  bool logged(const std::string& text) { return f_.hook->Contains(text); }

  testing::CleanUpFixture f_;
  Config config_;
  testfixtures::TempDir tmp_{"vellicor-dockeraction"};
  fs::path dir_ = tmp_.path();
  std::string actionName_;
  std::shared_ptr<RunContext> rc_;
};

TEST_F(DockerActionTest, BuildsAndRunsWithArgsEntrypointAndEnv) {
  VELLICOR_NEED_DOCKER();
  // The `with` value is an expression: "${{ 'you' }}" evaluates to "you", which reaches both the
  // args and GREETING.
  ASSERT_FALSE(run({{"who", "${{ 'you' }}"}}, config_));
  EXPECT_TRUE(logged("docker build -t " + dockerActionImageName(actionName_)));
  EXPECT_TRUE(logged("args:you|"));
  EXPECT_TRUE(logged("who=you greeting=hi you from=first")) << "the container's output";

  // The same context: the image is used as it is.
  f_.hook->Clear();
  // With no `with`, who falls back to its default "nobody", and the unchanged Dockerfile means no
  // build.
  ASSERT_FALSE(run({}, config_));
  EXPECT_FALSE(logged("docker build"));
  EXPECT_TRUE(logged("already exists"));
  EXPECT_TRUE(logged("who=nobody greeting=hi nobody from=first"));

  // `with` args and entrypoint replace the action's own.
  f_.hook->Clear();
  // The `with` entries replace the action's entrypoint and args, so the container prints "with a
  // b".
  ASSERT_FALSE(run({{"args", R"(-c 'echo "with a b"')"}, {"entrypoint", "/bin/sh"}}, config_));
  EXPECT_TRUE(logged("with a b"));
}

TEST_F(DockerActionTest, ImageOfAnotherContextIsRebuilt) {
  VELLICOR_NEED_DOCKER();
  ASSERT_FALSE(run({}, config_));
  EXPECT_TRUE(logged("from=first"));
  // Another repository's action of the same path.
  writeDockerfile("second");
  f_.hook->Clear();
  ASSERT_FALSE(run({}, config_));
  EXPECT_TRUE(logged("docker build -t"));
  EXPECT_TRUE(logged("from=second"));
  // A forced rebuild of an unchanged context builds again.
  f_.hook->Clear();
  Config force = config_;
  force.ForceRebuild = true;
  // ForceRebuild builds again even though the context matches the image.
  ASSERT_FALSE(run({}, force));
  EXPECT_TRUE(logged("docker build -t"));
}

TEST_F(DockerActionTest, ReusedStepContainerStaysAndRunsAgain) {
  VELLICOR_NEED_DOCKER();
  Config reuse = config_;
  reuse.ReuseContainers = true;
  ASSERT_FALSE(run({}, reuse));
  auto cli = container::GetDockerClient(f_.ctx);
  ASSERT_TRUE(cli);
  // With ReuseContainers the step container is expected to outlive the run; it is listed by the
  // per-process prefix.
  auto kept = (*cli)->ContainerList(f_.ctx, {{"name", {config_.ContainerNamePrefix}}});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u) << "the step container stays";
  f_.hook->Clear();
  EXPECT_FALSE(run({}, reuse));
  EXPECT_TRUE(logged("who=nobody greeting=hi nobody from=first"));
  auto again = (*cli)->ContainerList(f_.ctx, {{"name", {config_.ContainerNamePrefix}}});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().ID, kept->front().ID) << "the same container ran again";
  // The kept container is removed here because nothing else removes a reused one.
  EXPECT_FALSE((*cli)->ContainerRemove(f_.ctx, kept->front().ID, true, true));
}

TEST_F(DockerActionTest, AFailingContainerFailsTheAction) {
  VELLICOR_NEED_DOCKER();
  // The container exits with status 3, which must make the action fail and still remove the
  // container.
  support::Error err = run({{"args", "-c 'exit 3'"}, {"entrypoint", "/bin/sh"}}, config_);
  ASSERT_TRUE(err);
  auto cli = container::GetDockerClient(f_.ctx);
  ASSERT_TRUE(cli);
  auto left = (*cli)->ContainerList(f_.ctx, {{"name", {config_.ContainerNamePrefix}}});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "the step container is removed";
}

}  // namespace
}  // namespace vellicor::runner
