/*
 * Checks, without an engine, how engine architectures map to runner names, how GetDockerClient
 * reports a host it cannot parse, and that a fixed API version is kept.
 */
#include "engine/pkg/container/docker_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/pkg/container/docker_images.h"
#include "engine/pkg/container/docker_testing.h"

namespace vellicor::container {
namespace {

using testing::ScopedEnv;

TEST(RunnerArch, MapsEngineArchitectures) {
  // Values with no mapping, the empty string among them, come back unchanged.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"x86_64", "X64"},
                                                                          {"amd64", "X64"},
                                                                          {"386", "X86"},
                                                                          {"aarch64", "ARM64"},
                                                                          {"arm64", "ARM64"},
                                                                          {"riscv64", "riscv64"},
                                                                          {"", ""}}) {
    EXPECT_EQ(RunnerArchOf(in), want) << in;
  }
}

TEST(GetDockerClient, BadHostsAndFixedVersions) {
  {
    ScopedEnv host("DOCKER_HOST", "bogus");
    auto cli = GetDockerClient(support::Context::Background());
    ASSERT_FALSE(cli);
    EXPECT_EQ(cli.error().Message(), "failed to connect to docker daemon: unable to parse docker host `bogus`");
  }
  // The fixed version is expected to survive the negotiation that GetDockerClient runs.
  ScopedEnv version("DOCKER_API_VERSION", "1.40");
  auto cli = GetDockerClient(support::Context::Background());
  ASSERT_TRUE(cli);
  EXPECT_EQ((*cli)->ClientVersion(), "1.40");
}

}  // namespace
}  // namespace vellicor::container
