// The clean-up of a job's environment against the real engine: a volume
// that cannot be removed does not keep the services and the network, and
// a service that holds one of the job's volumes goes before them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_network.h"
#include "engine/pkg/container/docker_run.h"
#include "engine/pkg/runner/job_container.h"
#include "engine/pkg/runner/job_container_testing.h"
#include "tests/fixtures/docker_engine.h"

namespace vellicor::runner {
namespace {

using support::Error;
using testfixtures::CountNetworks;
using testfixtures::CountVolumes;
using testing::CleanUpFixture;

// The job container's volume is held by a running container, so the clean-up must return the
// engine's "in use" error, yet both services must still have been removed and the network it
// created must be gone.
TEST(JobCleanUpOnTheEngine, AVolumeInUseStillLetsServicesAndNetworkGo) {
  VELLICOR_NEED_DOCKER();
  CleanUpFixture f;
  Config config;
  // The process id in the prefix keeps the container, volume and network names of test processes
  // that share one engine apart.
  config.ContainerNamePrefix = "vellicor-test-" + std::to_string(::getpid());
  auto rc = f.withServices(config, "", "");
  jobNetwork net = networkNameForTuvel(*rc);
  // The clean-up removes only a network the engine owns, so the test needs this name to be one.
  ASSERT_TRUE(net.own);
  // The network is made on the engine for real, so that counting it at the end shows that the
  // clean-up removed it.
  ASSERT_FALSE(container::NewDockerNetworkCreateExecutor(net.name)(f.ctx));

  // Another container holds the job container's volume.
  auto cli = container::GetDockerClient(f.ctx);
  ASSERT_TRUE(cli);
  // The job container's volume carries the job container's name, so the holder mounts that name.
  std::string volume = rc->jobContainerName();
  // A busybox container that sleeps for 60 seconds with the volume mounted at /data; once it is
  // started, the engine refuses to remove the volume.
  auto holder = (*cli)->ContainerCreate(
      f.ctx, std::string(R"({"Image":")") + testfixtures::kBusyboxImage + R"(","Cmd":["sleep","60"],)" +
                 R"("HostConfig":{"Mounts":[{"Type":"volume","Source":")" + volume + R"(","Target":"/data"}]}})");
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_FALSE((*cli)->ContainerStart(f.ctx, holder->ID));

  // The recording job container and services never fail here, so the returned error can only come
  // from a volume.
  Error err = newJobCleanUp(rc, f.logger, net)(f.ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("in use"), std::string::npos) << err.Message();
  EXPECT_TRUE(f.logged("db remove") && f.logged("cache remove"));
  EXPECT_TRUE(f.hook->Has("Cleaning up network for job build, and network name is: " + net.name));
  EXPECT_EQ(CountNetworks(**cli, net.name), 0u);

  // The holder has to go before the volume, which is free only after that; both removals must
  // succeed.
  EXPECT_FALSE((*cli)->ContainerRemove(f.ctx, holder->ID, true, true));
  EXPECT_FALSE((*cli)->VolumeRemove(f.ctx, volume, true));
}

// A real service container mounts both of the job's volumes; since the clean-up removes services
// before volumes, it must succeed and leave neither volume.
TEST(JobCleanUpOnTheEngine, TheJobsVolumesGoAlthoughAServiceHeldThem) {
  VELLICOR_NEED_DOCKER();
  CleanUpFixture f;
  Config config;
  config.ContainerNamePrefix = "vellicor-test-held-" + std::to_string(::getpid());
  auto rc = f.withServices(config, "", "");
  const std::string volume = rc->jobContainerName();
  auto in = std::make_shared<container::NewContainerInput>();
  in->Image = testfixtures::kBusyboxImage;
  in->Entrypoint = {"sleep", "60"};
  in->Name = volume + "-db";
  in->Mounts = {{volume, "/w"}, {volume + "-env", "/e"}};
  // Both volumes are listed as valid so that the container keeps its mounts; an empty list would
  // drop them.
  in->ValidVolumes = {volume, volume + "-env"};
  std::shared_ptr<container::ExecutionsEnvironment> db = container::NewContainer(in);
  // Pull without force, create, then start, in the order of a service start.
  Error started = common::NewPipelineExecutor({db->Pull(false), db->Create({}, {}), db->Start(false)})(f.ctx);
  ASSERT_FALSE(started) << started.Message();
  rc->ServiceContainers.push_back(db);
  auto cli = container::GetDockerClient(f.ctx);
  ASSERT_TRUE(cli);
  // Mounting the volume created it, so exactly one exists before the clean-up.
  ASSERT_EQ(CountVolumes(**cli, volume), 1u);

  // A network that is not the engine's own is left alone, so "net" is never touched.
  Error err = newJobCleanUp(rc, f.logger, {"net", false})(f.ctx);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(CountVolumes(**cli, volume), 0u);
  EXPECT_EQ(CountVolumes(**cli, volume + "-env"), 0u);
  // After a failed clean-up, what it left is removed with errors ignored, so that no later run
  // finds these names.
  if (err) {
    (void)(*cli)->ContainerRemove(f.ctx, in->Name, true, true);
    for (const auto& v : {volume, volume + "-env"}) (void)(*cli)->VolumeRemove(f.ctx, v, true);
  }
}

}  // namespace
}  // namespace vellicor::runner
