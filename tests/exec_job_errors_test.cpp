// Every error inside a job is that job's result: a post or pre stage that
// fails, a remote action that cannot be had, a job env that does not
// evaluate, a clean-up that fails and a matrix made at run time past its
// bound each fail their job alone. The jobs that need it follow their
// `if`, the others run, the end of the run names the job and the cause,
// and the job is never shown as succeeded. Post stages end within the
// job's time limit and its grace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/exec_job_errors_testing.h"
#include "tests/exec_testing.h"
#include "tests/fixtures/git_server.h"
#include "tests/fixtures/mounts.h"

namespace {

using namespace e2etest;
using vellicor::testfixtures::GitServer;
using vellicor::testfixtures::MountsBelow;
using vellicor::testfixtures::UnmountBelow;

// The program with the tests' seams, one minute of timeout-minutes lasting
// three seconds there.
const std::string kSeamedProgram = VELLICOR_TEST_RUNNER;
const std::vector<std::string> kShortMinute{"VELLICOR_TEST_MINUTE_MS=3000"};

TEST(ExecJobErrorsTest, EachErrorOfAJobFailsThatJobAlone) {
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  PublishFailingActions(server);
  const std::string gen = "  gen:\n    runs-on: self-hosted\n    outputs:\n      list: ${{ steps.make.outputs.list }}\n"
                          "    steps:\n      - id: make\n        run: echo \"list={\\\"n\\\":[$(seq -s, 1 5000)]}\" >> "
                          "\"$GITHUB_OUTPUT\"\n";
  const JobErrorCase cases[] = {
      {"local post stage that fails",
       "    runs-on: self-hosted\n    steps:\n" + LocalPostAction() + "      - run: echo next\n",
       "Post ./act: exit status 1",
       {"| main of act", "| post of act", "| next"}},
      {"remote post stage that fails",
       "    runs-on: self-hosted\n    steps:\n      - uses: owner/acts/post@v1\n",
       "Post owner/acts/post@v1: exit status 1",
       {"| main of post", "| post of post"}},
      {"remote pre stage that fails",
       FailingPreJob("self-hosted"),
       "Pre owner/acts/pre@v1: exit status 1",
       {"| pre of pre", "| always-ran"}},
      {"ref that is not there", UsesJob("self-hosted", "owner/acts/post@v9-missing"), "v9-missing"},
      {"path without an action.yml", UsesJob("self-hosted", "owner/acts/nothing@v1"), "action.yml"},
      {"action.yml that is no YAML", UsesJob("self-hosted", "owner/acts/broken@v1"),
       "Pre owner/acts/broken@v1: action.yml: line 3"},
      {"unknown runs.using", UsesJob("self-hosted", "owner/acts/odd@v1"), "node8"},
      {"server that refuses the connection", UsesJob("self-hosted", "http://127.0.0.1:1/owner/acts/post@v1"),
       "127.0.0.1"},
      {"job env that does not evaluate",
       "    runs-on: self-hosted\n    env:\n      A: ${{ format('{0}{1}', 'x') }}\n    steps:\n      - run: echo "
       "never\n",
       "the job's env A: Unable to interpolate expression"},
      {"matrix made at run time past its bound",
       "    needs: gen\n    runs-on: self-hosted\n    strategy:\n      matrix: ${{ fromJSON(needs.gen.outputs.list) "
       "}}\n"
       "    steps:\n      - run: echo never\n",
       "Matrix expands to more than 4096 combinations",
       {},
       {},
       gen},
      {"clean-up that meets a mount",
       "    runs-on: self-hosted\n    steps:\n      - run: mkdir scratch && mount -t tmpfs none scratch && touch "
       "scratch/f\n",
       "the clean-up of the job: ",
       {},
       {},
       "",
       true},
      {"clean-up without an engine",
       "    runs-on: self-hosted\n    container: vellicor-test/busybox\n    steps:\n      - run: echo never\n",
       "*",
       {},
       {"DOCKER_HOST=unix:///vellicor-no-engine.sock"}},
  };
  std::vector<std::unique_ptr<Repo>> repos;
  std::vector<std::unique_ptr<UnmountBelow>> unmounts;
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    auto& repo = *repos.emplace_back(std::make_unique<Repo>());
    unmounts.push_back(std::make_unique<UnmountBelow>(UnmountBelow{repo.root()}));
    if (c.root && ::geteuid() != 0) {
      pids.push_back(-1);
      continue;
    }
    repo.Workflow("w.yml", jobAmongOthers("bad", c.bad) + c.more);
    pids.push_back(repo.Start(Repo::ExecArgs("-self-hosted", {"--default-actions-url", server.URL()}), c.env));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const JobErrorCase& c = cases[i];
    SCOPED_TRACE(c.kind);
    if (pids[i] < 0) continue;  // mounting needs root
    auto r = repos[i]->Wait(pids[i]);
    expectJobErrorCase(r, c);
    if (c.root) {
      // The clean-up went on past the mount: only the way to it is left.
      auto mounts = MountsBelow(repos[i]->root());
      ASSERT_EQ(mounts.size(), 1u) << r.out;
      const fs::path jobDir = fs::path(mounts[0]).parent_path().parent_path().parent_path();
      EXPECT_FALSE(fs::exists(jobDir / "oxa")) << jobDir;
      EXPECT_FALSE(fs::exists(jobDir / "tmp")) << jobDir;
      EXPECT_TRUE(printedBy(r.out, "w/bad", "device or resource busy")) << r.out;
    }
  }
}

// A post stage that never ends is cut at the job's time limit and the
// grace after it (3 s and 15 s here), whether it started before the limit
// or after the job passed it in a step; the line says which stage was cut
// and why, and the job fails alone.
TEST(ExecJobErrorsTest, PostStagesEndAtTheLimitAndItsGrace) {
  const std::string hangingPost = LocalPostAction("setInterval(() => {}, 1000)");
  struct Case {
    std::string when;
    std::string steps;
  } cases[] = {
      {"started before the limit", hangingPost},
      {"started after the limit", hangingPost + "      - run: sleep 600\n"},
  };
  std::vector<std::unique_ptr<Repo>> repos;
  std::vector<pid_t> pids;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    auto& repo = *repos.emplace_back(std::make_unique<Repo>());
    repo.Workflow("w.yml",
                  jobAmongOthers("bad", "    runs-on: self-hosted\n    timeout-minutes: 1\n    steps:\n" + c.steps));
    pids.push_back(repo.Start(Repo::ExecArgs("-self-hosted", {}), kShortMinute, -1, kSeamedProgram));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].when);
    auto r = repos[i]->Wait(pids[i]);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(printedBy(r.out, "w/bad", "| post of act")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/bad",
                          "The post stage of './act' was cut: the job's time limit of 1 minutes and the 5 minutes of "
                          "grace after it have passed"))
        << r.out;
    expectFailedAlone(r.out, r.err, i == 0 ? "Post ./act: " : std::string());
    EXPECT_GE(took, 17s);
    EXPECT_LT(took, 60s);
  }
}

}  // namespace
