// End-to-end tests of `exec` whose jobs meet the Docker engine with
// secrets in what they hand it: the runner's own errors about them are
// masked on both of its outputs.
#include <gtest/gtest.h>

#include <string>

#include "exec_docker_testing.h"
#include "tests/fixtures/docker_engine.h"

namespace {

using namespace e2etest;

// An image named by a secret that is no valid reference: the engine's
// refusal comes back as the runner's error ("unable to determine if image
// already exists for image '...'"), which ends the run and is printed on
// standard error as well as in the job's log.
TEST(ExecSecretsDockerTest, AnErrorAboutAnImageNamedByASecretIsMasked) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("secretimage");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    container:
      image: ${{ secrets.IMAGE }}
    steps:
      - run: echo never
)Y"));
  const std::string secret = "Not-A-Valid-Image-Q7wK2pZr";
  auto r = repo.Wait(repo.Start(Repo::ExecArgs("vellicor-test/busybox", {"-s", "IMAGE=" + secret})));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "unable to determine if image already exists for image '***'")) << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "Q7wK2pZr")) << r.out << r.err;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

}  // namespace
