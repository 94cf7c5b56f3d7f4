// Every error inside a job in a container is that job's result: a post or
// pre stage that fails, a remote action that cannot be had and a job env
// that does not evaluate fail their job alone, and so does a step that
// removes its own job container, whose clean-up still removes the job's
// volumes and network. Nothing of the runs stays on the engine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/exec_docker_testing.h"
#include "tests/exec_job_errors_testing.h"
#include "tests/exec_testing.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/git_server.h"

namespace {

using namespace e2etest;
using vellicor::testfixtures::GitServer;

TEST(ExecJobErrorsDockerTest, EachErrorOfAJobInAContainerFailsThatJobAlone) {
  VELLICOR_NEED_DOCKER();
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  PublishFailingActions(server);
  // Removes the job's own container through the engine's socket, which
  // kills the step; the engine takes a moment to finish the removal.
  const std::string removeSelf =
      "    runs-on: self-hosted\n    steps:\n      - run: |\n          node -e '\n"
      "            const req = require(\"http\").request({socketPath: \"/var/run/docker.sock\", method: \"DELETE\",\n"
      "              path: \"/containers/\" + process.env.JOB_CONTAINER_NAME + \"?force=true\"}, () => {});\n"
      "            req.end();'\n          sleep 30\n      - run: echo never\n";
  const JobErrorCase cases[] = {
      {"local post stage that fails",
       "    runs-on: self-hosted\n    steps:\n" + LocalPostAction() + "      - run: echo next\n",
       "Post ./act: exitcode '1'",
       {"| main of act", "| post of act", "| next"}},
      {"remote pre stage that fails",
       FailingPreJob("self-hosted"),
       "Pre owner/acts/pre@v1: exitcode '1'",
       {"| pre of pre", "| always-ran"}},
      {"ref that is not there", UsesJob("self-hosted", "owner/acts/post@v9-missing"), "v9-missing"},
      {"job env that does not evaluate",
       "    runs-on: self-hosted\n    env:\n      A: ${{ format('{0}{1}', 'x') }}\n    steps:\n      - run: echo "
       "never\n",
       "the job's env A: Unable to interpolate expression"},
      {"step that removes its own job container", removeSelf, ""},
  };
  std::vector<std::unique_ptr<Repo>> repos;
  std::vector<pid_t> pids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& repo = *repos.emplace_back(std::make_unique<Repo>());
    repo.Workflow("w.yml", jobAmongOthers("bad", cases[i].bad, workflowName("je" + std::to_string(i))));
    pids.push_back(
        repo.Start(Repo::ExecArgs(vellicor::testfixtures::kNodeImage, {"--default-actions-url", server.URL()})));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const JobErrorCase& c = cases[i];
    SCOPED_TRACE(c.kind);
    const std::string workflow = workflowName("je" + std::to_string(i));
    auto r = repos[i]->Wait(pids[i]);
    expectJobErrorCase(r, c, workflow);
    EXPECT_FALSE(contains(r.out, "Error while stop job container")) << r.out;
    EXPECT_EQ(leftovers(workflow), std::vector<std::string>{}) << r.out;
  }
}

}  // namespace
