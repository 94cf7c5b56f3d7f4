// End-to-end tests of `exec` for masking with every job in a container:
// no secret shows in what a step in the job container prints.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "exec_docker_testing.h"
#include "tests/fixtures/docker_engine.h"

namespace {

using namespace e2etest;

// A token beside its scoped form and another secret, the token printed at
// a fixed column of a line by a step in a busybox job container: hidden
// in every one of 20 runs (each run its own workflow name, so that runs at
// once have containers of their own).
TEST(ExecMaskingDockerTest, ATokenBesideItsScopedFormNeverShows) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("token");
  std::deque<Sweep> sweeps;
  for (int k = 0; k < 20; ++k) sweeps.emplace_back(wf + std::to_string(k));
  ExpectTheTokenNeverShows(20, 4, [&](Repo& repo, int k) {
    repo.Workflow("w.yml", TokenLineWorkflow(wf + std::to_string(k), "ubuntu-latest"));
    return repo.Start(Repo::ExecArgs("vellicor-test/busybox", kTokenSecrets));
  });
  for (int k = 0; k < 20; ++k) EXPECT_EQ(leftovers(wf + std::to_string(k)), std::vector<std::string>{});
}

}  // namespace
