// A job's failure stays that job's: a job past its time limit or a failing
// leg of a matrix fails that job, the jobs that do not need it run, those
// that need it follow their `if`, and the end of the run names the job as
// its own lines do.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/exec_testing.h"
#include "tests/fixtures/git_server.h"
#include "tests/fixtures/silent_server.h"

namespace {

using namespace e2etest;

// The program with the tests' seams, one minute of timeout-minutes lasting
// three seconds there.
const std::string kSeamedProgram = VELLICOR_TEST_RUNNER;
const std::vector<std::string> kShortMinute{"VELLICOR_TEST_MINUTE_MS=3000"};

// The job `limited` passes its limit before it starts, in its last step,
// in a middle step, or in the job of the workflow it calls; `after` needs
// it and always runs, `later` needs it and runs only on its success,
// `alone` needs nothing.
TEST(ExecResultsTest, ATimeLimitFailsItsJobAlone) {
  const std::string steps = "    steps:\n      - run: echo first\n      - run: sleep 600\n";
  struct Case {
    std::string where;
    std::string limited;  // the job's body
    std::string called;   // the workflow it calls (none: empty)
    std::string overJob;  // the log name of the job past its limit
    std::string minutes;
  } cases[] = {
      {"before the start", "    runs-on: self-hosted\n    timeout-minutes: 0\n    steps:\n      - run: echo never\n",
       "", "w/limited", "0"},
      {"in the last step", "    runs-on: self-hosted\n    timeout-minutes: 1\n" + steps, "", "w/limited", "1"},
      {"in a middle step", "    runs-on: self-hosted\n    timeout-minutes: 1\n" + steps + "      - run: echo never\n",
       "", "w/limited", "1"},
      {"in a called workflow", "    uses: ./.tuvel/workflows/called.yml\n",
       "name: called\non: workflow_call\njobs:\n  inner:\n    runs-on: self-hosted\n    timeout-minutes: 1\n" + steps +
           "      - run: echo never\n",
       "limited/called/inner", "1"},
  };
  // The cases run side by side: each waits for its limit.
  std::vector<std::unique_ptr<Repo>> repos;
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    auto& repo = *repos.emplace_back(std::make_unique<Repo>());
    repo.Workflow("w.yml", jobAmongOthers("limited", c.limited));
    if (!c.called.empty()) repo.Workflow("called.yml", c.called);
    pids.push_back(repo.Start(Repo::ExecArgs("-self-hosted", {}), kShortMinute, -1, kSeamedProgram));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.where);
    auto r = repos[i]->Wait(pids[i]);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(
        printedBy(r.out, c.overJob, "The job has exceeded the maximum execution time of " + c.minutes + " minutes"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "| never")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/limited", "🏁  Job failed")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/after", "| after saw failure")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/alone", "| alone-ran")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/alone", "🏁  Job succeeded")) << r.out;
    EXPECT_FALSE(contains(r.out, "later-ran")) << r.out;
    EXPECT_TRUE(contains(r.err, "Error: Job 'w/limited' failed\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "deadline exceeded")) << r.err;
  }
}

// A job past its timeout-minutes is cut short and then, as on GitHub, runs
// the steps it had not reached whose `if` holds (always(), failure(); not
// success()), each within its own timeout-minutes, all of them within a
// grace of five minutes (15 s here) after the job's limit: a step still
// running then is cut, and the steps after it do not run.
TEST(ExecResultsTest, StepsWhoseIfHoldsRunAfterTheJobsLimit) {
  const std::string head = "name: w\non: push\njobs:\n  limited:\n    runs-on: self-hosted\n    timeout-minutes: 1\n"
                           "    steps:\n      - run: echo first\n      - run: sleep 600\n      - run: echo never\n";
  Repo within, past;
  within.Workflow("w.yml", head + R"(      - if: always()
        run: echo "always ran with ${{ job.status }}"
      - if: failure()
        run: echo "failure ran"
      - if: success()
        run: echo never-on-success
      - if: always()
        timeout-minutes: 1
        run: echo "slow always started"; sleep 600
      - if: always()
        run: echo "after the slow one"
)");
  past.Workflow("w.yml", head + R"(      - if: always()
        run: echo "past the grace started"; sleep 600
      - if: always()
        run: echo never-after-the-grace
)");
  pid_t withinPid = within.Start(Repo::ExecArgs("-self-hosted", {}), kShortMinute, -1, kSeamedProgram);
  pid_t pastPid = past.Start(Repo::ExecArgs("-self-hosted", {}), kShortMinute, -1, kSeamedProgram);
  const auto start = std::chrono::steady_clock::now();
  auto r = within.Wait(withinPid);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(printedBy(r.out, "w/limited", "The job has exceeded the maximum execution time of 1 minutes")) << r.out;
  EXPECT_FALSE(contains(r.out, "| never")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/limited", "| always ran with failure")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/limited", "| failure ran")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/limited", "| slow always started")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/limited", "| after the slow one")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/limited", "🏁  Job failed")) << r.out;
  EXPECT_TRUE(contains(r.err, "Error: Job 'w/limited' failed\n")) << r.err;

  r = past.Wait(pastPid);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(printedBy(r.out, "w/limited", "| past the grace started")) << r.out;
  EXPECT_FALSE(contains(r.out, "| never")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w/limited", "🏁  Job failed")) << r.out;
  // The job's limit (3 s) and the grace (15 s), not the step's ten minutes.
  EXPECT_GE(took, 17s);
  EXPECT_LT(took, 60s);
}

// Each leg of a matrix reports its own result; the job's result, which
// the job that needs it reads, fails when any leg failed, and the end of
// the run names the failed leg as its lines do.
TEST(ExecResultsTest, MatrixLegsReportTheirOwnResults) {
  struct Case {
    std::string kinds;
    std::string buildResult;
    std::vector<std::string> succeeded, failed;  // log names of the legs
  } cases[] = {
      {"[bad, good]", "failure", {"w/build good-2"}, {"w/build bad-1"}},
      {"[good, bad]", "failure", {"w/build good-1"}, {"w/build bad-2"}},
      {"[good, fine]", "success", {"w/build good-1", "w/build fine-2"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kinds);
    Repo repo;
    repo.Workflow("w.yml", R"(
name: w
on: push
jobs:
  build:
    name: build ${{ matrix.kind }}
    runs-on: self-hosted
    strategy:
      max-parallel: 1
      matrix:
        kind: )" + c.kinds + R"(
    steps:
      - run: test ${{ matrix.kind }} != bad
  report:
    needs: build
    if: always()
    runs-on: self-hosted
    steps:
      - run: echo "build was ${{ needs.build.result }}"
)");
    auto r = repo.Exec({});
    EXPECT_EQ(r.status, c.failed.empty() ? 0 : 1) << r.out << r.err;
    for (const auto& leg : c.succeeded) {
      EXPECT_TRUE(printedBy(r.out, leg, "🏁  Job succeeded")) << leg << "\n" << r.out;
      EXPECT_FALSE(printedBy(r.out, leg, "🏁  Job failed")) << leg << "\n" << r.out;
    }
    for (const auto& leg : c.failed) {
      EXPECT_TRUE(printedBy(r.out, leg, "🏁  Job failed")) << leg << "\n" << r.out;
      EXPECT_TRUE(contains(r.err, "Error: Job '" + leg + "' failed\n")) << r.err;
    }
    EXPECT_TRUE(printedBy(r.out, "w/report", "| build was " + c.buildResult)) << r.out;
    EXPECT_FALSE(contains(r.err, "${{")) << r.err;
  }
}

// An error of a job itself fails that job alone, as a time limit does: a
// job-level `if` that does not evaluate, a timeout-minutes that does not,
// an environment that does not start (a `container:` image that is not
// there, or no engine to run it), a `uses` that names no workflow, a
// called workflow that cannot be cloned (from --default-actions-url, here
// a port nobody listens on, when no instance is given) and one that is not
// there. `after` needs the
// bad job and always runs, `later` needs it and runs only on its success,
// `alone` needs nothing; the end of the run names the job and the cause.
TEST(ExecResultsTest, AJobsOwnErrorFailsItsJobAlone) {
  struct Case {
    std::string kind;
    std::string bad;    // the bad job's body
    std::string cause;  // what the job's log and the end line after the job's name say
  } cases[] = {
      {"if that does not evaluate",
       "    if: fromJSON('{')\n    runs-on: self-hosted\n    steps:\n      - run: echo never\n",
       "Error in if-expression: \"if: fromJSON('{')\""},
      {"timeout-minutes that does not evaluate",
       "    runs-on: self-hosted\n    timeout-minutes: ${{ fromJSON('{') }}\n    steps:\n      - run: echo never\n",
       "timeout-minutes of the job: "},
      // The engine's own error (no registry, no engine) names no image:
      // any cause will do.
      {"container image that is not there",
       "    runs-on: self-hosted\n    container: vellicor-test/not-there:none\n    steps:\n      - run: echo never\n",
       ""},
      {"uses that names no workflow", "    uses: not-a-workflow\n",
       "`uses` key references invalid workflow path 'not-a-workflow'"},
      {"called workflow that cannot be cloned", "    uses: owner/repo/.tuvel/workflows/x.yml@main\n",
       "unable to clone http://127.0.0.1:1/owner/repo at main"},
      {"called workflow that is not there", "    uses: ./.tuvel/workflows/missing.yml\n", "missing.yml"},
  };
  std::vector<std::unique_ptr<Repo>> repos;
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    auto& repo = *repos.emplace_back(std::make_unique<Repo>());
    repo.Workflow("w.yml", jobAmongOthers("bad", c.bad));
    pids.push_back(repo.Start(Repo::ExecArgs("-self-hosted", {"--default-actions-url", "http://127.0.0.1:1"})));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind);
    auto r = repos[i]->Wait(pids[i]);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "| never")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/bad", c.cause.empty() ? "image=vellicor-test/not-there:none" : c.cause)) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/bad", "🏁  Job failed")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/after", "| after saw failure")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/alone", "| alone-ran")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/alone", "🏁  Job succeeded")) << r.out;
    EXPECT_FALSE(contains(r.out, "later-ran")) << r.out;
    const std::string end = "Error: Job 'w/bad' failed: ";
    ASSERT_TRUE(contains(r.err, end)) << r.err;
    const std::string line = r.err.substr(r.err.find(end), r.err.find('\n', r.err.find(end)) - r.err.find(end));
    EXPECT_TRUE(contains(line, c.cause)) << line;
    EXPECT_GT(line.size(), end.size()) << line;
  }
}

// A called workflow named owner/repo/.tuvel/workflows/x.yml@ref, with no
// instance given, comes from where remote actions come from.
TEST(ExecResultsTest, ARemoteCalledWorkflowComesFromTheActionsServer) {
  vellicor::testfixtures::GitServer server;
  ASSERT_TRUE(server.Start().ok());
  const std::string work = server.AddRepo("owner/repo");
  fs::create_directories(fs::path(work) / ".tuvel/workflows");
  std::ofstream(fs::path(work) / ".tuvel/workflows/x.yml") << R"(on: workflow_call
jobs:
  inner:
    runs-on: self-hosted
    steps:
      - run: echo "called from the server"
)";
  vellicor::testfixtures::GitServer::Git(work, {"add", "-A"});
  vellicor::testfixtures::GitServer::Git(work, {"commit", "--quiet", "-m", "called"});
  vellicor::testfixtures::GitServer::Git(work, {"branch", "-M", "main"});
  server.Publish("owner/repo");
  Repo repo;
  repo.Workflow("w.yml", "name: w\non: push\njobs:\n  call:\n    uses: owner/repo/.tuvel/workflows/x.yml@main\n");
  auto r = repo.Exec({"--default-actions-url", server.URL()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| called from the server")) << r.out;
  EXPECT_FALSE(contains(r.out + r.err, "malformed")) << r.out << r.err;
}

// A git server that accepts and never answers, or answers the first bytes
// and then stalls: the clone of a remote action ends at its job's time
// limit, and a signal (a second one too) ends the run within seconds while
// a remote action or a called workflow is cloned from it.
TEST(ExecResultsTest, AGitServerThatNeverAnswersHoldsARunNoLongerThanItsLimitOrASignal) {
  using namespace std::chrono_literals;
  const std::string stalls =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-git-upload-pack-advertisement\r\nContent-Length: 1000\r\n\r\n0";
  for (const std::string& start : {std::string(), stalls}) {
    SCOPED_TRACE(start.empty() ? "silent" : "stalls");
    vellicor::testfixtures::SilentServer silent(start);
    Repo repo;
    repo.Workflow("w.yml", jobAmongOthers("fetch", "    runs-on: self-hosted\n    timeout-minutes: 1\n    steps:\n"
                                                   "      - uses: owner/tools@v1\n      - run: echo never\n"));
    const auto begun = std::chrono::steady_clock::now();
    // A minute of 1.5 s: the limit and the grace after it (5 minutes) pass
    // in 9 s; the run may take a little longer to start and end.
    auto r = repo.Wait(repo.Start(Repo::ExecArgs("-self-hosted", {"--default-actions-url", silent.URL()}),
                                  {"VELLICOR_TEST_MINUTE_MS=1500"}, -1, kSeamedProgram));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 40s);
    EXPECT_GT(silent.Accepted(), 0);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "| never")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/fetch", "The job has exceeded the maximum execution time of 1 minutes")) << r.out;
    EXPECT_TRUE(printedBy(r.out, "w/fetch", "🏁  Job failed")) << r.out;
  }
  struct Case {
    std::string what;
    std::string job;  // the body of the job that clones
    int signal;
    bool twice;
  };
  const std::string action = "    runs-on: self-hosted\n    steps:\n      - uses: owner/tools@v1\n";
  const std::string called = "    uses: owner/repo/.tuvel/workflows/x.yml@main\n";
  const Case cases[] = {
      {"action, interrupt twice", action, SIGINT, true}, {"called workflow, interrupt", called, SIGINT, false},
      {"action, termination", action, SIGTERM, false},   {"called workflow, hang-up", called, SIGHUP, false},
      {"action, quit", action, SIGQUIT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vellicor::testfixtures::SilentServer silent;
    Repo repo;
    repo.Workflow("w.yml", "name: w\non: push\njobs:\n  fetch:\n" + c.job);
    const pid_t pid = repo.Start(Repo::ExecArgs("-self-hosted", {"--default-actions-url", silent.URL()}));
    for (int i = 0; i < 3000 && silent.Accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(silent.Accepted(), 0);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, c.signal), 0);
    if (c.twice) {
      std::this_thread::sleep_for(100ms);
      (void)::kill(pid, c.signal);
    }
    auto r = repo.Wait(pid);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 15s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Job succeeded")) << r.out;
  }
}

}  // namespace
