// Creates a container on the real Docker engine from a rich option text and
// reads it back, so that every field name of the create settings is checked
// by the engine itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/pkg/container/docker_cli.h"
#include "engine/pkg/container/docker_merge.h"
#include "support/docker/client.h"

namespace vellicor::container {
namespace {

using nlohmann::json;

// The image must already exist on the engine: engineOrSkip checks it with ImageInspectWithRaw, and
// the test never pulls it.
constexpr const char* kImage = "vellicor-test/busybox:latest";

// Runs three checks in order: a client built from the environment, a successful ping, then an
// inspect of kImage. It returns the client only if all three pass; otherwise it writes the first
// failing step's message into *why and returns nullptr.
std::shared_ptr<support::docker::Client> engineOrSkip(const support::Context& ctx, std::string* why) {
  auto client = support::docker::Client::FromEnv();
  if (!client) {
    *why = client.error().Message();
    return nullptr;
  }
  if (auto ping = (*client)->Ping(ctx); !ping) {
    *why = ping.error().Message();
    return nullptr;
  }
  if (auto image = (*client)->ImageInspectWithRaw(ctx, kImage); !image) {
    *why = image.error().Message();
    return nullptr;
  }
  return *client;
}

TEST(ContainerOptionsEngine, CreateAndInspect) {
  support::Context ctx;
  std::string why;
  auto client = engineOrSkip(ctx, &why);
  if (!client) {
    // Setting VELLICOR_REQUIRE_DOCKER to exactly "1" turns the skip into a failure, so a run that
    // needs an engine cannot pass quietly by skipping.
    const char* require = std::getenv("VELLICOR_REQUIRE_DOCKER");
    if (require && std::string(require) == "1") FAIL() << "no Docker engine: " << why;
    GTEST_SKIP() << "no Docker engine with " << kImage << ": " << why;
  }

  NewContainerInput input;
  // The quoted arguments 'true' and 'c 1:3 mr' must each arrive as a single word; the Healthcheck
  // and DeviceCgroupRules checks below confirm this.
  input.Options =
      "-e OPT=1 --label vellicor.test=options --hostname opts --user 1000:1000 -w /tmp --tty "
      "--memory 64m --memory-swap -1 --cpus 0.5 --cpu-shares 512 --pids-limit 100 --shm-size 32m "
      "--ulimit nofile=1024:2048 --cap-add NET_ADMIN --cap-drop MKNOD --dns 10.0.0.53 --dns-search example.com "
      "--dns-option ndots:2 --add-host db=10.0.0.2 --tmpfs /run:size=16m --mount "
      "type=bind,source=/tmp,target=/m,readonly "
      "-p 127.0.0.1:18080:80/tcp --expose 9000 --restart on-failure:2 --security-opt no-new-privileges "
      "--health-cmd 'true' --health-interval 30s --stop-timeout 7 --stop-signal SIGINT --init "
      "--sysctl net.ipv4.ip_unprivileged_port_start=0 --read-only --log-driver json-file --log-opt max-size=1m "
      "--device-cgroup-rule 'c 1:3 mr' -v /tmp:/host-tmp:ro -v /anon";
  input.NetworkMode = "none";
  // /tmp is the source of both the -v bind and the --mount bind, and the checks below expect both
  // to survive merging and sanitizing.
  input.ValidVolumes = {"/tmp"};

  ContainerConfig config;
  config.Image = kImage;
  config.Cmd = {"true"};
  // BASE=1 is set before merging; the Env checks expect it to stay first, with OPT=1 from the
  // option text appended after it.
  config.Env = {"BASE=1"};
  HostConfig host;
  host.NetworkMode = "none";
  // mergeContainerConfigs returns an error value, so a false result means the merge succeeded;
  // sanitizeConfig runs only after that.
  ASSERT_FALSE(mergeContainerConfigs(ctx, input, config, host));
  sanitizeConfig(ctx, input, config, host);

  // Adding the process id keeps concurrent runs from colliding; the result of removing any
  // leftover container with this name is ignored because usually none exists.
  std::string name = "vellicor-options-test-" + std::to_string(getpid());
  (void)client->ContainerRemove(ctx, name, true, true);
  auto created = client->ContainerCreate(ctx, ContainerCreateBody(config, host, NetworkingConfig{}), name);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  auto inspect = client->ContainerInspectWithRaw(ctx, created->ID);
  (void)client->ContainerRemove(ctx, created->ID, true, true);
  ASSERT_TRUE(inspect.has_value()) << inspect.error().Message();

  json got = json::parse(inspect->JSON);
  const json& c = got["Config"];
  const json& h = got["HostConfig"];
  // Asserting the size first stops the [0] and [1] lookups below from reading past the end of Env.
  ASSERT_GE(c["Env"].size(), 2u) << c["Env"];
  EXPECT_EQ(c["Env"][0], "BASE=1");
  EXPECT_EQ(c["Env"][1], "OPT=1");
  EXPECT_EQ(c["Labels"]["vellicor.test"], "options");
  EXPECT_EQ(c["Hostname"], "opts");
  EXPECT_EQ(c["User"], "1000:1000");
  EXPECT_EQ(c["WorkingDir"], "/tmp");
  EXPECT_EQ(c["Tty"], true);
  EXPECT_TRUE(c["ExposedPorts"].contains("80/tcp"));
  EXPECT_TRUE(c["ExposedPorts"].contains("9000/tcp"));
  EXPECT_TRUE(c["Volumes"].contains("/anon"));
  // A --health-cmd value is stored in CMD-SHELL form, so 'true' becomes ["CMD-SHELL","true"].
  EXPECT_EQ(c["Healthcheck"]["Test"], json::array({"CMD-SHELL", "true"}));
  // Durations are in nanoseconds: 30s = 30 × 1,000,000,000 = 30000000000.
  EXPECT_EQ(c["Healthcheck"]["Interval"], 30000000000LL);
  EXPECT_EQ(c["StopTimeout"], 7);
  EXPECT_EQ(c["StopSignal"], "SIGINT");

  // 64m is 64 × 1024 × 1024 = 67108864 bytes.
  EXPECT_EQ(h["Memory"], 64 * 1024 * 1024);
  EXPECT_EQ(h["MemorySwap"], -1);
  // --cpus 0.5 becomes NanoCpus 0.5 × 1,000,000,000 = 500000000.
  EXPECT_EQ(h["NanoCpus"], 500000000);
  EXPECT_EQ(h["CpuShares"], 512);
  EXPECT_EQ(h["PidsLimit"], 100);
  EXPECT_EQ(h["ShmSize"], 32 * 1024 * 1024);
  EXPECT_EQ(h["Ulimits"], json::parse(R"([{"Name":"nofile","Soft":1024,"Hard":2048}])"));
  EXPECT_EQ(h["CapAdd"], json::array({"NET_ADMIN"}));
  EXPECT_EQ(h["CapDrop"], json::array({"MKNOD"}));
  EXPECT_EQ(h["Dns"], json::array({"10.0.0.53"}));
  EXPECT_EQ(h["DnsSearch"], json::array({"example.com"}));
  EXPECT_EQ(h["DnsOptions"], json::array({"ndots:2"}));
  EXPECT_EQ(h["ExtraHosts"], json::array({"db:10.0.0.2"}));
  EXPECT_EQ(h["Tmpfs"]["/run"], "size=16m");
  ASSERT_EQ(h["Mounts"].size(), 1u) << h["Mounts"];
  EXPECT_EQ(h["Mounts"][0], json::parse(R"({"Type":"bind","Source":"/tmp","Target":"/m","ReadOnly":true})"));
  EXPECT_EQ(h["PortBindings"]["80/tcp"], json::parse(R"([{"HostIp":"127.0.0.1","HostPort":"18080"}])"));
  EXPECT_EQ(h["RestartPolicy"]["Name"], "on-failure");
  EXPECT_EQ(h["RestartPolicy"]["MaximumRetryCount"], 2);
  EXPECT_EQ(h["SecurityOpt"], json::array({"no-new-privileges"}));
  EXPECT_EQ(h["Init"], true);
  EXPECT_EQ(h["Sysctls"]["net.ipv4.ip_unprivileged_port_start"], "0");
  EXPECT_EQ(h["ReadonlyRootfs"], true);
  EXPECT_EQ(h["LogConfig"]["Type"], "json-file");
  EXPECT_EQ(h["LogConfig"]["Config"]["max-size"], "1m");
  EXPECT_EQ(h["DeviceCgroupRules"], json::array({"c 1:3 mr"}));
  EXPECT_EQ(h["Binds"], json::array({"/tmp:/host-tmp:ro"}));
  EXPECT_EQ(h["NetworkMode"], "none");
  // Adding a capability and a device cgroup rule must not turn on privileged mode.
  EXPECT_EQ(h["Privileged"], false);
}

}  // namespace
}  // namespace vellicor::container
