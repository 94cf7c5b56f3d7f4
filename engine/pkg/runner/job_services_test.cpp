// The parts of a job's Docker environment that need no engine: the sleep
// argument, the network name, the service operations and the clean-up over
// stand-in environments that record what was asked of them.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/pkg/runner/job_container.h"
#include "engine/pkg/runner/job_container_testing.h"

namespace vellicor::runner {
namespace {

using support::Error;
using testing::CleanUpFixture;
using testing::runContext;

// std::round takes 2500 ms to 3, a million seconds must stay in plain digits rather than exponent
// form, and anything that rounds below one second (0, 400 ms, a negative span) becomes 1.
TEST(JobContainer, SleepArgumentInWholeSeconds) {
  using namespace std::chrono;
  struct Case {
    nanoseconds lifetime;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{hours(3), "10800"},
                                         {milliseconds(2500), "3"},
                                         {seconds(1000000), "1000000"},
                                         {seconds(0), "1"},
                                         {milliseconds(400), "1"},
                                         {seconds(-5), "1"}}) {
    EXPECT_EQ(sleepArgument(c.lifetime), c.want) << c.lifetime.count();
  }
}

TEST(JobContainer, NetworkName) {
  auto own = networkNameForTuvel(*runContext({}));
  EXPECT_TRUE(own.own);
  // The fixture's run has the job ID "build", so the network the engine owns is the container name
  // plus "-build-network"; a configured mode is used as its name and is not owned.
  EXPECT_EQ(own.name, runContext({})->jobContainerName() + "-build-network");
  for (std::string mode : {"host", "bridge", "my-net"}) {
    Config c;
    c.ContainerNetworkMode = mode;
    auto net = networkNameForTuvel(*runContext(c));
    EXPECT_FALSE(net.own);
    EXPECT_EQ(net.name, mode);
  }
}

// A forced pull is asked of both services, db and cache.
TEST(JobContainer, ServiceOperationsRunForEveryService) {
  CleanUpFixture f;
  auto rc = f.withServices({}, "", "create");
  EXPECT_FALSE(pullServicesImages(rc, true)(f.ctx));
  EXPECT_TRUE(f.logged("db pull-force"));
  EXPECT_TRUE(f.logged("cache pull-force"));
  // Services run side by side, so db's failed create is the error returned while cache's chain
  // still reaches its start.
  Error started = startServiceContainers(rc, "net")(f.ctx);
  EXPECT_EQ(started.Message(), "db create failed");
  EXPECT_FALSE(f.logged("db start")) << "a failed create ends that service's chain";
  EXPECT_TRUE(f.logged("cache start"));

  // Close runs after a failed remove, and its failure names both.
  auto closing = f.withServices({}, "", "close");
  EXPECT_FALSE(stopServiceContainers(rc)(f.ctx));
  Error stopped = stopServiceContainers(closing)(f.ctx);
  // Remove succeeded here, so the Finally wrapper reports the close failure with a nil original
  // error.
  EXPECT_EQ(stopped.Message(), "Error occurred running finally: db close failed (original error: <nil>)");

  // No services: nothing to do, success.
  rc->ServiceContainers.clear();
  EXPECT_FALSE(stopServiceContainers(rc)(f.ctx));
}

TEST(JobContainer, CleanUpOfServicesAndNetworkHappensAfterAFailedRemoval) {
  CleanUpFixture f;
  Config reuse;
  reuse.ReuseContainers = true;
  struct Case {
    const char* name;
    Config config;
    std::string jobFails;
    std::string wantErr;
    bool jobRemoved;
  };
  for (const auto& c : std::vector<Case>{
           {"reuse keeps the job container", reuse, "", "", false},
           {"a failed removal is returned after the services go", {}, "remove", "job remove failed", true},
       }) {
    f.log->clear();
    auto rc = f.withServices(c.config, c.jobFails, "");
    // The network is marked as not owned, so no network removal is expected; in both cases the
    // services are removed and closed after the job container's removal was either skipped for
    // reuse or failed.
    Error err = newJobCleanUp(rc, f.logger, {"net", false})(f.ctx);
    EXPECT_EQ(support::ErrorText(err), c.wantErr.empty() ? "<nil>" : c.wantErr) << c.name;
    EXPECT_EQ(f.logged("job remove"), c.jobRemoved) << c.name;
    EXPECT_TRUE(f.logged("db remove") && f.logged("db close") && f.logged("cache remove")) << c.name;
    EXPECT_TRUE(f.hook->Has("Cleaning up services for job build")) << c.name;
  }
  // Without a job container there is nothing to clean.
  auto none = runContext({});
  // An owned network is given, yet nothing runs, because the run context has no job container.
  EXPECT_FALSE(newJobCleanUp(none, f.logger, {"net", true})(f.ctx));
}

TEST(JobContainer, ExecRunsInTheJobContainer) {
  CleanUpFixture f;
  auto rc = f.withServices({}, "exec", "");
  EXPECT_EQ(rc->execJobContainer({"true"}, {}, "", "")(f.ctx).Message(), "job exec failed");
  auto none = runContext({});
  // With no job container the exec returns an error instead of running anything.
  EXPECT_TRUE(none->execJobContainer({"true"}, {}, "", "")(f.ctx));
}

}  // namespace
}  // namespace vellicor::runner
