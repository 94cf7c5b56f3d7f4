// Pulls from a local registry with credentials from the workflow, from
// config.json and from a credential helper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_images.h"
#include "engine/pkg/container/docker_pull.h"
#include "engine/pkg/container/docker_testing.h"
#include "support/docker/config.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/registry.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::container {
namespace {

namespace docker = support::docker;
using support::log::Level;
using testing::CapturingContext;
using testfixtures::LogRecorder;
using testing::ScopedEnv;
using testfixtures::TempDir;
using ::testing::HasSubstr;

// One registry with one user for the pulls below.
class RegistryPull : public ::testing::Test {
 protected:
  // Starts the registry once for the whole suite. When the engine or the registry tools are
  // absent, registry_ stays null, so each test's SetUp decides whether to skip or fail.
  static void SetUpTestSuite() {
    if (!testfixtures::DockerEngineAnswers() || !testfixtures::LocalRegistryAvailable()) return;
    auto reg = testfixtures::LocalRegistry::Start({{"ci", "pa55"}});
    if (!reg) {
      // A start failure is kept in startError_ so that every test's SetUp reports it.
      startError_ = reg.error().Message();
      return;
    }
    registry_ = std::move(*reg);
    // The image is pushed under a name inside the registry. A failed push leaves registry_ set and
    // records only startError_, which is why SetUp checks both.
    if (auto err = registry_->Push(testfixtures::kBusyboxImage, "vellicor/busybox:1")) startError_ = err.Message();
  }
  static void TearDownTestSuite() { registry_.reset(); }

  void SetUp() override {
    VELLICOR_NEED_DOCKER();
    if (!testfixtures::LocalRegistryAvailable()) {
      // When DockerRequired is true, the absent tools fail the test instead of skipping it.
      if (testfixtures::DockerRequired()) FAIL() << "docker-registry or htpasswd is missing";
      GTEST_SKIP() << "docker-registry or htpasswd is missing (run scripts/docker-test-kit)";
    }
    ASSERT_TRUE(registry_) << startError_;
    ASSERT_EQ(startError_, "");
    // Naming the image through the registry host makes every pull below go to this registry.
    image_ = registry_->Host() + "/vellicor/busybox:1";
    // The local copy is dropped first, so the executor has to pull instead of finding the image
    // present.
    removeLocal();
  }
  void TearDown() override {
    // In a skipped test registry_ may be null, and image_ is still empty.
    if (registry_) removeLocal();
  }
  // Drops only this reference: the image it names is the test image.
  void removeLocal() {
    auto cli = docker::Client::FromEnv();
    // The result is ignored: the reference may already be gone.
    if (cli) (void)(*cli)->ImageRemove(support::Context::Background(), image_, false, true);
  }
  // A failed lookup counts as absent.
  bool present() { return ImageExistsLocally(support::Context::Background(), image_, "").value_or(false); }

  static inline std::unique_ptr<testfixtures::LocalRegistry> registry_;
  static inline std::string startError_;
  std::string image_;
  // Each test gets its own empty Docker configuration, so credentials come only from what the test
  // writes. config_ is declared before env_, so its path exists when env_ reads it.
  TempDir config_{"docker-config"};
  ScopedEnv env_{"DOCKER_CONFIG", config_.path().string()};
};

TEST_F(RegistryPull, WithWorkflowCredentials) {
  auto capture = std::make_shared<LogRecorder>();
  auto ctx = CapturingContext(capture);
  auto err = NewDockerPullExecutor({.Image = image_, .Username = "ci", .Password = "pa55"})(ctx);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(present());
  EXPECT_TRUE(capture->Has(Level::Debug, std::string(DockerLogPrefix) + "docker pull " + image_));
  EXPECT_TRUE(capture->Has(Level::Debug, "using authentication for docker pull"));

  // Present now: no second pull, unless forced.
  auto again = std::make_shared<LogRecorder>();
  // Without ForcePull the image already present ends the executor before any pull. The "Image
  // exists? true" line and the absent "pulling image" show this.
  ASSERT_FALSE(NewDockerPullExecutor({.Image = image_})(CapturingContext(again)));
  EXPECT_TRUE(again->Has(Level::Debug, "Image exists? true"));
  EXPECT_FALSE(again->Contains("pulling image"));
  auto forced = std::make_shared<LogRecorder>();
  ASSERT_FALSE(NewDockerPullExecutor({.Image = image_, .ForcePull = true, .Username = "ci", .Password = "pa55"})(
      CapturingContext(forced)));
  EXPECT_TRUE(forced->Contains("pulling image '" + image_ + "' ()"));
}

TEST_F(RegistryPull, WithConfigFileAndWithCredentialHelper) {
  // The auths entry is keyed by the registry host. The pull finds it from the image's registry, as
  // the Info-level line confirms.
  config_.Write("config.json",
                R"({"auths":{")" + registry_->Host() + R"(":{"auth":")" + docker::Base64Encode("ci:pa55") + R"("}}})");
  auto capture = std::make_shared<LogRecorder>();
  auto err = NewDockerPullExecutor({.Image = image_})(CapturingContext(capture));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(present());
  EXPECT_TRUE(capture->Has(Level::Info, "using DockerAuthConfig authentication for docker pull"));
  // Removed again so that the pull through the credential helper really has to run.
  removeLocal();

  TempDir bin("cred-helper");
  // The script answers only "get". It reads the server name from stdin and prints it back as JSON
  // with the user and secret. The owner gets execute permission.
  bin.Write("docker-credential-vtest",
            "#!/bin/sh\n[ \"$1\" = get ] || exit 1\nread server\n"
            "echo \"{\\\"ServerURL\\\":\\\"$server\\\",\\\"Username\\\":\\\"ci\\\",\\\"Secret\\\":\\\"pa55\\\"}\"\n",
            std::filesystem::perms::owner_all);
  // Putting the helper's directory first on PATH lets the credHelpers suffix "vtest" resolve to
  // this script.
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  // This configuration has no auths entry, so the credentials can only come from the helper.
  config_.Write("config.json", R"({"credHelpers":{")" + registry_->Host() + R"(":"vtest"}})");
  err = NewDockerPullExecutor({.Image = image_})(CapturingContext(capture));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(present());
}

TEST_F(RegistryPull, FailuresAreReported) {
  auto ctx = CapturingContext(std::make_shared<LogRecorder>());
  // The credentials are valid, but the registry lacks this tag, so the registry's "not found" ends
  // the pull.
  auto missingTag = NewDockerPullExecutor(
      {.Image = registry_->Host() + "/vellicor/busybox:nope", .Username = "ci", .Password = "pa55"})(ctx);
  ASSERT_TRUE(missingTag);
  EXPECT_THAT(missingTag.Message(), HasSubstr("not found"));

  // A wrong password is retried once without credentials, which the
  // registry refuses too.
  auto capture = std::make_shared<LogRecorder>();
  auto wrong =
      NewDockerPullExecutor({.Image = image_, .Username = "ci", .Password = "wrong"})(CapturingContext(capture));
  ASSERT_TRUE(wrong);
  EXPECT_THAT(wrong.Message(), HasSubstr("no basic auth credentials"));
  EXPECT_TRUE(capture->Contains("failed with credentials"));
  // Neither try brought the image.
  EXPECT_FALSE(present());

  // A context made with true as its second argument gives success, yet no image arrives.
  auto dry = NewDockerPullExecutor({.Image = image_, .Username = "ci", .Password = "pa55"})(
      CapturingContext(std::make_shared<LogRecorder>(), true));
  EXPECT_FALSE(dry);
  EXPECT_FALSE(present());
}

}  // namespace
}  // namespace vellicor::container
