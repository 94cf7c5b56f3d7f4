// Docker actions without the engine: the built image's name, arguments and
// environment, and image paths that would leave the action directory.
#include <gtest/gtest.h>

#include "engine/pkg/runner/action_docker.h"
#include "engine/pkg/runner/action_docker_testing.h"

namespace vellicor::runner {
namespace {

using testing::actionStepOf;
using testing::hostJobContext;

// Each case traces through dockerActionImageName. In the last, the two bytes of "Ä" become leading
// dashes and are dropped, leaving "b".
TEST(DockerActionImageName, FollowsTheNamingRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"./.github/actions/Hello_World", "oxa-github-actions-hello-world-dockeraction:latest"},
      {"0a1b2c-path-to", "oxa-0a1b2c-path-to-dockeraction:latest"},
      {"", "oxa-dockeraction:latest"},
      {"ÄB", "oxa-b-dockeraction:latest"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(dockerActionImageName(name), want) << name;
}

// The step's with sets shout to "yes", replacing the "no" default. who keeps its default,
// interpolated to "world".
TEST(EvalDockerArgs, InputsThenRunsEnvReachArgsAndEnvironment) {
  auto rc = hostJobContext({}, "/tmp");
  auto s = actionStepOf(rc, R"(
name: a
inputs:
  who: {default: "${{ 'world' }}"}
  shout: {default: "no"}
runs:
  using: docker
  image: Dockerfile
  args: ["hello ${{ env.who }}", "${{ env.shout }}"]
  env:
    GREETING: "to ${{ env.who }}"
)",
                        {{"shout", "${{ 'yes' }}"}});
  // Starts from runs.args, as dockerCommand does when the step gives no args.
  std::vector<std::string> cmd = s->getActionModel()->Runs.Args;
  ASSERT_FALSE(evalDockerArgs(testing::CleanUpFixture{}.ctx, s, *s->getActionModel(), &cmd));
  EXPECT_EQ(cmd, (std::vector<std::string>{"hello world", "yes"}));
  EXPECT_EQ((*s->getEnv())["who"], "world");
  EXPECT_EQ((*s->getEnv())["shout"], "yes");
  EXPECT_EQ((*s->getEnv())["GREETING"], "to world");
}

TEST(ExecAsDocker, RefusesImagePathsOutsideTheWorkspace) {
  auto rc = hostJobContext({}, "/tmp/ws");
  // Every combination must be refused by the path check in prepareBuiltImage. That check comes
  // before any image lookup, so no engine is needed.
  for (std::string basedir : {"/tmp/ws/act", "/tmp/ws/a/b"}) {
    for (std::string image : {"../../../Dockerfile", "sub/../../../../x/Dockerfile", "../../.."}) {
      auto s = actionStepOf(rc, "name: a\nruns:\n  using: docker\n  image: '" + image + "'\n", {});
      support::Error err = execAsDocker(s, "./act", basedir, true)(Context::Background());
      ASSERT_TRUE(err) << basedir << " " << image;
      EXPECT_NE(err.Message().find("leads out of '/tmp/ws'"), std::string::npos) << err.Message();
    }
  }
  // ".." from /tmp/ws/act joins to /tmp/ws itself, which this case expects to be refused as well.
  auto s = actionStepOf(rc, "name: a\nruns:\n  using: docker\n  image: '..'\n", {});
  support::Error err = execAsDocker(s, "./act", "/tmp/ws/act", true)(Context::Background());
  EXPECT_NE(err.Message().find("leads out of '/tmp/ws'"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace vellicor::runner
