// End-to-end tests of `exec` with steps that are cut short (by their own
// time limit, the job's, or an interrupt) while what they started runs in
// a container: an image step's or a Docker action's container goes with its
// step, and a `run` step's processes in the job container end with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "exec_docker_testing.h"
#include "tests/fixtures/docker_engine.h"

namespace {

using namespace e2etest;
using vellicor::testfixtures::kBusyboxImage;

// The program with the tests' seams, one minute of timeout-minutes lasting
// ten seconds there: long enough for a job container to start on two
// loaded cores before the job's limit of two such minutes.
const std::string kSeamedProgram = VELLICOR_TEST_RUNNER;
const std::vector<std::string> kShortMinute{"VELLICOR_TEST_MINUTE_MS=10000"};

// A local Docker action that runs `sleep 600` in a busybox container.
void writeSleepingAction(const Repo& repo) {
  fs::create_directories(repo.dir() / "sleeper");
  std::ofstream(repo.dir() / "sleeper/action.yml")
      << "name: sleeper\nruns:\n  using: docker\n  image: docker://vellicor-test/busybox\n"
         "  entrypoint: sh\n  args: [\"-c\", \"echo sleeper started; sleep 600\"]\n";
}

// A step whose container is still running when its step is cut, by the
// step's time limit, the job's, or an interrupt, on the host and in a job
// container: the container is removed all the same, and the job goes on
// with its always() steps.
TEST(ExecStepEndsDockerTest, AStepsContainerGoesWhenItsStepIsCut) {
  VELLICOR_NEED_DOCKER();
  const std::string imageStep =
      "      - uses: docker://vellicor-test/busybox\n        with:\n          entrypoint: sh\n"
      "          args: -c \"echo sleeper started; sleep 600\"\n";
  const std::string actionStep = "      - uses: actions/checkout@v4\n      - uses: ./sleeper\n";
  const std::string after = "      - if: always()\n        shell: sh\n        run: echo always ran\n";
  struct Case {
    std::string name;
    std::string image;  // -self-hosted for a host job
    std::string limit;  // the job's timeout-minutes line, or none
    std::string steps;
    bool interrupt;
  };
  const std::vector<Case> cases = {
      {"image step, host job, step limit", "-self-hosted", "", imageStep + "        timeout-minutes: 1\n" + after,
       false},
      {"image step, job container, job limit", kBusyboxImage, "    timeout-minutes: 2\n", imageStep + after, false},
      {"docker action, job container, step limit", kBusyboxImage, "",
       actionStep + "        timeout-minutes: 1\n" + after, false},
      {"docker action, host job, interrupt", "-self-hosted", "", actionStep + after, true},
      {"image step, job container, interrupt", kBusyboxImage, "", imageStep + after, true},
  };
  std::vector<std::unique_ptr<Repo>> repos;
  std::vector<std::unique_ptr<Sweep>> sweeps;
  std::vector<pid_t> pids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string wf = workflowName("cut" + std::to_string(i));
    sweeps.push_back(std::make_unique<Sweep>(wf));
    auto& repo = *repos.emplace_back(std::make_unique<Repo>());
    writeSleepingAction(repo);
    repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", c.limit + "    steps:\n" + c.steps));
    pids.push_back(repo.Start(Repo::ExecArgs(c.image, {}), kShortMinute, -1, kSeamedProgram));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string wf = workflowName("cut" + std::to_string(i));
    if (c.interrupt) {
      ASSERT_TRUE(waitForOutput(*repos[i], "| sleeper started")) << slurp(repos[i]->root() / "stdout");
      ASSERT_EQ(::kill(pids[i], SIGINT), 0);
    }
    auto r = repos[i]->Wait(pids[i]);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "| sleeper started")) << r.out;
    if (!c.interrupt) EXPECT_TRUE(contains(r.out, "| always ran")) << r.out;
    EXPECT_FALSE(contains(r.out, "failed to remove container")) << r.out;
    EXPECT_FALSE(contains(r.out, "Job succeeded")) << r.out;
    EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
  }
}

// A `run` step in a job container that is cut by its own time limit or by
// the job's ends there with what it started in the background: a later
// step sees neither its beats nor its child's go on.
TEST(ExecStepEndsDockerTest, ARunStepCutShortEndsInTheJobContainer) {
  VELLICOR_NEED_DOCKER();
  const std::string beats = "      - name: beats\n        shell: sh\n        run: |\n"
                            "          (while true; do date +%s >> /tmp/child; sleep 1; done) &\n"
                            "          while true; do date +%s >> /tmp/beat; sleep 1; done\n";
  const std::string check =
      "      - if: always()\n        shell: sh\n        run: |\n"
      "          a=$(cat /tmp/beat /tmp/child | wc -l); sleep 3; b=$(cat /tmp/beat /tmp/child | wc -l)\n"
      "          if [ \"$a\" -gt 0 ] && [ \"$a\" = \"$b\" ]; then echo beats stopped; else echo beats $a then $b; fi\n";
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"step limit", "    steps:\n" + beats + "        timeout-minutes: 1\n" + check},
      {"job limit", "    timeout-minutes: 2\n    steps:\n" + beats + check},
  };
  std::vector<std::unique_ptr<Repo>> repos;
  std::vector<std::unique_ptr<Sweep>> sweeps;
  std::vector<pid_t> pids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string wf = workflowName("beat" + std::to_string(i));
    sweeps.push_back(std::make_unique<Sweep>(wf));
    auto& repo = *repos.emplace_back(std::make_unique<Repo>());
    repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", cases[i].body));
    pids.push_back(repo.Start(Repo::ExecArgs(kBusyboxImage, {}), kShortMinute, -1, kSeamedProgram));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto r = repos[i]->Wait(pids[i]);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "| beats stopped")) << r.out;
    EXPECT_FALSE(contains(r.out, "may still run in the container")) << r.out;
    EXPECT_EQ(leftovers(workflowName("beat" + std::to_string(i))), std::vector<std::string>{});
  }
}

}  // namespace
