/*
 * Run network create and remove executors and the volume remove executor against a live Docker
 * engine, each test guarded by VELLICOR_NEED_DOCKER. A CapturingContext records the log lines, and
 * passing true as its second argument makes a dry run, which the tests show changes nothing. Names
 * carry the process id, so runs of this test in different processes use different networks and
 * volumes. CountNetworks checks exact names, so a network whose name merely contains another is
 * not counted.
 */
#include "engine/pkg/container/docker_network.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_testing.h"
#include "engine/pkg/container/docker_volume.h"
#include "tests/fixtures/docker_engine.h"

namespace vellicor::container {
namespace {

using support::log::Level;
using testing::CapturingContext;
using testfixtures::CountNetworks;
using testfixtures::LogRecorder;

// The process id suffix keeps names from concurrent test processes apart.
std::string unique(const std::string& what) { return "vellicor-test-" + what + "-" + std::to_string(::getpid()); }

TEST(Network, CreateTwiceRemoveAndRefuseWhileInUse) {
  VELLICOR_NEED_DOCKER();
  auto capture = std::make_shared<LogRecorder>();
  auto ctx = CapturingContext(capture);
  auto cli = GetDockerClient(ctx);
  ASSERT_TRUE(cli);
  std::string name = unique("net");

  // The dry run returns success without creating anything.
  ASSERT_FALSE(NewDockerNetworkCreateExecutor(name)(CapturingContext(capture, true)));
  EXPECT_EQ(CountNetworks(**cli, name), 0u) << "a dry run creates nothing";

  ASSERT_FALSE(NewDockerNetworkCreateExecutor(name)(ctx));
  // The second create finds the network and only logs a debug line, leaving one network.
  ASSERT_FALSE(NewDockerNetworkCreateExecutor(name)(ctx));
  EXPECT_EQ(CountNetworks(**cli, name), 1u);
  EXPECT_TRUE(capture->Has(Level::Debug, "Network " + name + " exists"));
  // A longer name that contains this one is another network.
  EXPECT_EQ(CountNetworks(**cli, name + "-x"), 0u);

  // A running container on the network gives it an endpoint, so the remove that follows must
  // refuse.
  auto c = (*cli)->ContainerCreate(ctx, std::string(R"({"Image":")") + testfixtures::kBusyboxImage +
                                            R"(","Cmd":["sleep","60"],"HostConfig":{"NetworkMode":")" + name + "\"}}");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_FALSE((*cli)->ContainerStart(ctx, c->ID));
  // Refusing is not an error: the executor logs a debug line and returns success.
  ASSERT_FALSE(NewDockerNetworkRemoveExecutor(name)(ctx));
  EXPECT_TRUE(
      capture->Has(Level::Debug, "Refusing to remove network " + name + " because it still has active endpoints"));
  EXPECT_EQ(CountNetworks(**cli, name), 1u);

  ASSERT_FALSE((*cli)->ContainerRemove(ctx, c->ID, true, true));
  // Even with the endpoint gone, a dry run still removes nothing.
  ASSERT_FALSE(NewDockerNetworkRemoveExecutor(name)(CapturingContext(capture, true)));
  EXPECT_EQ(CountNetworks(**cli, name), 1u) << "a dry run removes nothing";
  ASSERT_FALSE(NewDockerNetworkRemoveExecutor(name)(ctx));
  EXPECT_EQ(CountNetworks(**cli, name), 0u);
  // With no network of the name, the executor has nothing to remove and succeeds.
  ASSERT_FALSE(NewDockerNetworkRemoveExecutor(name)(ctx)) << "removing a missing network succeeds";
}

TEST(Network, JobsCreatingOneNetworkAtOnceMakeOne) {
  VELLICOR_NEED_DOCKER();
  auto ctx = CapturingContext(std::make_shared<LogRecorder>());
  auto cli = GetDockerClient(ctx);
  ASSERT_TRUE(cli);
  std::string name = unique("net-race");
  std::vector<std::thread> jobs;
  std::vector<support::Error> results(6);
  for (std::size_t i = 0; i < results.size(); ++i)
    jobs.emplace_back([&, i] { results[i] = NewDockerNetworkCreateExecutor(name)(ctx); });
  for (auto& t : jobs) t.join();
  for (const auto& e : results) EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(CountNetworks(**cli, name), 1u);
  ASSERT_FALSE(NewDockerNetworkRemoveExecutor(name)(ctx));
  EXPECT_EQ(CountNetworks(**cli, name), 0u);
}

TEST(Volume, RemoveExistingAndMissing) {
  VELLICOR_NEED_DOCKER();
  auto capture = std::make_shared<LogRecorder>();
  auto ctx = CapturingContext(capture);
  auto cli = GetDockerClient(ctx);
  ASSERT_TRUE(cli);
  std::string vol = unique("vol");
  // Removing a volume that does not exist succeeds and logs no remove command.
  EXPECT_FALSE(NewDockerVolumeRemoveExecutor(vol, false)(ctx)) << "a missing volume is success";
  EXPECT_FALSE(capture->Contains("docker volume rm"));

  // A container's named mount makes the volume.
  auto c = (*cli)->ContainerCreate(ctx, std::string(R"({"Image":")") + testfixtures::kBusyboxImage +
                                            R"(","HostConfig":{"Binds":[")" + vol + ":/data\"]}}");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_FALSE((*cli)->ContainerRemove(ctx, c->ID, true, false));

  ASSERT_FALSE(NewDockerVolumeRemoveExecutor(vol, false)(CapturingContext(capture, true)));
  // The dry run logs the command it would run but keeps the volume.
  EXPECT_TRUE(capture->Has(Level::Debug, std::string(DockerLogPrefix) + "docker volume rm " + vol));
  auto still = (*cli)->VolumeList(ctx, {{"name", {vol}}});
  ASSERT_TRUE(still);
  EXPECT_EQ(still->size(), 1u);

  ASSERT_FALSE(NewDockerVolumeRemoveExecutor(vol, true)(ctx));
  auto gone = (*cli)->VolumeList(ctx, {{"name", {vol}}});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
}

}  // namespace
}  // namespace vellicor::container
