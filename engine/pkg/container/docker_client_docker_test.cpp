// The engine's architecture and image presence, asked of the Docker engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_images.h"
#include "engine/pkg/container/docker_testing.h"
#include "tests/fixtures/docker_engine.h"

namespace vellicor::container {
namespace {

using testing::ScopedEnv;

// Covers both the failing and the working engine in one test, because the failing half needs no
// engine and must run before VELLICOR_NEED_DOCKER can skip the rest.
TEST(RunnerArch, AsksTheEngineOrGivesEmpty) {
  {
    // A socket path that cannot exist makes every engine question fail. A failed question is not
    // remembered by factsOf, so the later calls with the real DOCKER_HOST still ask the engine.
    ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    EXPECT_EQ(RunnerArch(support::Context::Background()), "");
    auto info = GetHostInfo(support::Context::Background());
    ASSERT_FALSE(info);
    // GetHostInfo passes the client's error through unwrapped, so the connection-failure test
    // still recognises it.
    EXPECT_TRUE(support::docker::IsErrConnectionFailed(info.error()));
  }
  VELLICOR_NEED_DOCKER();
  auto info = GetHostInfo(support::Context::Background());
  ASSERT_TRUE(info) << info.error().Message();
  // RunnerArch answers from the per-address facts cache, which should agree with a fresh Info call
  // mapped by RunnerArchOf.
  EXPECT_EQ(RunnerArch(support::Context::Background()), RunnerArchOf(info->Architecture));
  EXPECT_FALSE(RunnerArch(support::Context::Background()).empty());
}

TEST(Images, PresencePerPlatformAndRemoval) {
  VELLICOR_NEED_DOCKER();
  auto ctx = support::Context::Background();
  auto cli = GetDockerClient(ctx);
  ASSERT_TRUE(cli);
  auto inspect = (*cli)->ImageInspectWithRaw(ctx, testfixtures::kBusyboxImage);
  ASSERT_TRUE(inspect) << "run scripts/docker-test-kit: " << inspect.error().Message();
  std::string native = inspect->Os + "/" + inspect->Architecture;
  // A platform that is surely not the local image's: arm64 images are checked against linux/amd64,
  // all others against linux/arm64.
  std::string other = inspect->Architecture == "arm64" ? "linux/amd64" : "linux/arm64";
  // The test expects "" and "any" to match whatever platform the image has, and an added variant
  // or a capitalised OS not to match.
  for (auto [platform, want] : std::vector<std::pair<std::string, bool>>{{"", true},
                                                                         {"any", true},
                                                                         {native, true},
                                                                         {other, false},
                                                                         {native + "/v8", false},
                                                                         {"Linux/amd64", false}}) {
    auto exists = ImageExistsLocally(ctx, testfixtures::kBusyboxImage, platform);
    ASSERT_TRUE(exists) << exists.error().Message();
    EXPECT_EQ(*exists, want) << platform;
  }
  // value_or(true) makes an error fail the check just as a wrong true answer would.
  EXPECT_FALSE(ImageExistsLocally(ctx, "vellicor-test/never-there:1", "").value_or(true));

  // Removing an image that is not there is expected to succeed and report that nothing was
  // removed.
  auto missing = RemoveImage(ctx, "vellicor-test/never-there:1", true, false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace vellicor::container
