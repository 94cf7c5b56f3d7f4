#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <thread>

#include "engine/pkg/runner/plan_executor.h"
#include "engine/pkg/runner/run_limits.h"
#include "engine/pkg/runner/runner_testing.h"
#include "support/process/cpus.h"

namespace vellicor::runner {
namespace {

using testing::planAll;

// What the stand-in job executor was given.
struct Started {
  std::string name, jobName, logName;
  model::Combination matrix;
  bool ownErrorSlot = false;
};

// Records every job it is given; `body` (when set) runs as the job.
struct Recorder {
  std::mutex mu;
  std::vector<Started> started;
  std::vector<std::string> events;  // "start <name>", "end <name>"
  std::function<support::Error(const support::Context&, RunContext&)> body;

  std::function<common::Executor(std::shared_ptr<RunContext>)> factory() {
    return [this](std::shared_ptr<RunContext> rc) {
      return common::Executor([this, rc](const support::Context& ctx) -> support::Error {
        Started s{rc->Name, rc->JobName, {}, rc->Matrix, false};
        auto logger = common::Logger(ctx);
        if (auto it = logger.data().find("job"); it != logger.data().end()) s.logName = it->second.Text();
        // A fresh, empty job error slot per job.
        s.ownErrorSlot = !common::JobError(ctx);
        common::SetJobError(ctx, support::Error::New("x"));
        s.ownErrorSlot = s.ownErrorSlot && common::JobError(ctx);
        {
          std::lock_guard lock(mu);
          started.push_back(s);
          events.push_back("start " + rc->Name);
        }
        support::Error err = body ? body(ctx, *rc) : support::Error();
        // As the job pipeline does, unless the body settled the result.
        bool settled;
        {
          std::lock_guard lock(jobRecordLock());
          settled = !rc->Run->Job()->Result.empty();
        }
        if (!settled) rc->result(err ? "failure" : "success");
        std::lock_guard lock(mu);
        events.push_back("end " + rc->Name);
        return err;
      });
    };
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : started) out.push_back(s.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct PlanFixture {
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  Recorder recorder;
  jobParts parts = testing::standInParts(hook, recorder.factory());
  std::shared_ptr<model::Workflow> workflow;

  support::Error run(std::string_view yaml, Config config = {}, support::Context ctx = support::Context::Background()) {
    if (config.Platforms.empty()) config.Platforms = {{"ubuntu-latest", "img"}};
    auto engine = newRunnerWithParts(std::make_shared<const Config>(std::move(config)), parts);
    EXPECT_TRUE(engine.has_value());
    return (*engine)->NewPlanExecutor(planAll(yaml, &workflow))(ctx);
  }
};

TEST(PlanExecutorTest, EmptyPlanSucceedsWithoutParts) {
  auto engine = newRunnerWithParts(std::make_shared<const Config>(), jobParts{});
  ASSERT_TRUE(engine.has_value());
  EXPECT_FALSE((*engine)->NewPlanExecutor(std::make_shared<model::Plan>())(support::Context::Background()));
  EXPECT_FALSE((*engine)->NewPlanExecutor(nullptr)(support::Context::Background()));
  // A plan with jobs needs them.
  auto err = (*engine)->NewPlanExecutor(planAll("on: push\njobs:\n  a:\n    runs-on: x\n    steps: [{run: x}]\n"))(
      support::Context::Background());
  EXPECT_EQ(err.Message(), "the engine cannot run jobs: no [expression evaluator condition evaluator job logger]");
}

TEST(PlanExecutorTest, StagesRunInOrderOfNeeds) {
  PlanFixture f;
  ASSERT_FALSE(f.run(R"(
name: w
on: push
jobs:
  build:
    runs-on: ubuntu-latest
    steps: [{run: "true"}]
  lint:
    runs-on: ubuntu-latest
    steps: [{run: "true"}]
  test:
    needs: [build, lint]
    runs-on: ubuntu-latest
    steps: [{run: "true"}]
  deploy:
    needs: test
    runs-on: ubuntu-latest
    steps: [{run: "true"}]
)"));
  auto& ev = f.recorder.events;
  auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_LT(at("end build"), at("start test"));
  EXPECT_LT(at("end lint"), at("start test"));
  EXPECT_LT(at("end test"), at("start deploy"));
}

TEST(PlanExecutorTest, MatrixCombinationsGetTheirOwnRunContexts) {
  PlanFixture f;
  Config config;
  config.Matrix = {{"os", {{"linux", true}, {"mac", false}}}};
  ASSERT_FALSE(f.run(R"(
name: w
on: push
jobs:
  a:
    runs-on: ubuntu-latest
    steps: [{run: "true"}]
  build:
    runs-on: ubuntu-latest
    strategy:
      matrix:
        os: [linux, mac, windows]
        v: [1, 2]
        exclude:
          - {os: mac, v: 2}
    steps: [{run: "true"}]
  single:
    runs-on: ubuntu-latest
    strategy:
      matrix:
        os: [linux]
    steps: [{run: "true"}]
)",
                     config));
  // linux-1, linux-2, mac-1 remain after the filter and the exclude.
  EXPECT_EQ(f.recorder.names(), (std::vector<std::string>{"a", "build-1", "build-2", "build-3", "single"}));
  std::lock_guard lock(f.recorder.mu);
  std::set<std::string> combos;
  for (const auto& s : f.recorder.started) {
    EXPECT_TRUE(s.ownErrorSlot) << s.name;
    if (s.name.starts_with("build")) {
      EXPECT_EQ(s.jobName, "build");
      combos.insert(s.matrix.at("os").AsString() + std::to_string(s.matrix.at("v").AsInt()));
    } else {
      EXPECT_EQ(s.jobName, s.name);
    }
    // Every log name is padded to the longest name of the plan (w/build-1).
    EXPECT_EQ(s.logName.size(), std::string("w/build-1").size()) << s.logName;
    EXPECT_TRUE(s.logName.starts_with("w/" + s.name)) << s.logName;
  }
  EXPECT_EQ(combos, (std::set<std::string>{"linux1", "linux2", "mac1"}));
}

TEST(PlanExecutorTest, LogNamesPaddedToTheLongestName) {
  PlanFixture f;
  ASSERT_FALSE(f.run("name: w\non: push\njobs:\n  a:\n    runs-on: ubuntu-latest\n    steps: [{run: x}]\n"
                     "  bbbbbb:\n    runs-on: ubuntu-latest\n    steps: [{run: x}]\n"));
  std::lock_guard lock(f.recorder.mu);
  std::set<std::string> logNames;
  for (const auto& s : f.recorder.started) logNames.insert(s.logName);
  EXPECT_EQ(logNames, (std::set<std::string>{"w/a     ", "w/bbbbbb"}));
}

TEST(SelectMatrixesTest, Filter) {
  using support::Value;
  std::vector<model::Combination> combos{
      {{"os", Value("linux")}, {"version", Value(1)}},
      {{"os", Value("windows")}, {"version", Value(1)}},
      {{"version", Value(2)}},
      {{"os", Value("linux")}, {"version", Value(1.5)}},
      {{"os", Value("linux")}, {"version", Value(true)}},
  };
  struct Case {
    std::map<std::string, std::map<std::string, bool>> filter;
    std::vector<size_t> kept;
  } cases[] = {
      {{}, {0, 1, 2, 3, 4}},
      {{{"os", {{"linux", false}}}}, {0, 2, 3, 4}},
      {{{"version", {{"1", true}}}}, {0, 1}},
      {{{"version", {{"1.5", true}, {"true", true}}}}, {3, 4}},
      {{{"arch", {{"x64", true}}}}, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    std::vector<model::Combination> want;
    for (size_t i : c.kept) want.push_back(combos[i]);
    EXPECT_EQ(selectMatrixes(combos, c.filter), want);
  }
}

// Runs a job with `n` combinations and the given max-parallel text and
// gives the most combinations that ran at once. Combination e stays until
// combination e + expect - 1 has started, so `expect` combinations are
// inside at every moment the limit allows it and a worker beyond the limit
// finds them there. The first time the limit is full, the job that filled
// it gives a worker beyond the limit a moment to show up.
int highWater(int n, const std::string& maxParallel, int expect) {
  std::string yaml = "name: w\non: push\njobs:\n  j:\n    runs-on: ubuntu-latest\n    strategy:\n";
  if (!maxParallel.empty()) yaml += "      max-parallel: " + maxParallel + "\n";
  yaml += "      matrix:\n        i: [";
  for (int i = 0; i < n; ++i) yaml += (i ? ", " : "") + std::to_string(i);
  yaml += "]\n    steps: [{run: x}]\n";

  PlanFixture f;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, running = 0, most = 0;
  bool probed = false;
  f.recorder.body = [&](const support::Context&, RunContext&) -> support::Error {
    std::unique_lock lock(mu);
    int e = entered++;
    most = std::max(most, ++running);
    int until = std::min(e + expect, n);
    cv.notify_all();
    if (!probed && running == expect && entered < n) {
      probed = true;
      cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return running > expect; });
    }
    cv.wait(lock, [&] { return entered >= until; });
    --running;
    return {};
  };
  EXPECT_FALSE(f.run(yaml));
  EXPECT_EQ(f.recorder.names().size(), static_cast<size_t>(n));
  return most;
}

TEST(PlanExecutorTest, CombinationsRunUpToMaxParallel) {
  EXPECT_EQ(highWater(5, "2", 2), 2);
  EXPECT_EQ(highWater(6, "", 4), 4);  // a strategy without max-parallel
  EXPECT_EQ(highWater(3, "8", 3), 3);
  for (std::string one : {"0", "-1", "many"}) EXPECT_EQ(highWater(3, one, 1), 1) << one;
  // Past the run's threads, the matrix runs as many as those.
  EXPECT_EQ(highWater(kRunThreads + 6, "100", kRunThreads), static_cast<int>(kRunThreads));
}

// A combination's run context is made when its job starts and goes when
// the job ends: before the first job, only the one that evaluates the
// matrix was made, and no job finds the context of an earlier one alive.
TEST(PlanExecutorTest, RunContextsAreMadeAsTheirJobsStart) {
  PlanFixture f;
  std::atomic<int> made = 0;
  auto evaluator = f.parts.newExpressionEvaluator;
  f.parts.newExpressionEvaluator = [&made, evaluator](const support::Context& ctx, RunContext& rc) {
    ++made;
    return evaluator(ctx, rc);
  };
  std::vector<int> madeAtStart;
  std::vector<std::weak_ptr<RunContext>> earlier;
  int alive = 0;
  f.recorder.body = [&](const support::Context&, RunContext& rc) -> support::Error {
    madeAtStart.push_back(made.load());
    for (const auto& w : earlier) alive += !w.expired();
    earlier.push_back(rc.shared_from_this());
    return {};
  };
  ASSERT_FALSE(f.run(R"(
name: w
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    strategy:
      max-parallel: 1
      matrix:
        i: [1, 2, 3, 4, 5, 6]
    steps: [{run: x}]
)"));
  EXPECT_EQ(madeAtStart, (std::vector<int>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(alive, 0);
}

// The job runs of a run, matrices expanded, are bounded: past the bound the
// run ends with the error that names it and the workflow, before any job of
// the plan starts where the matrices are written out, and before the jobs
// of the stage whose matrices expressions make.
TEST(PlanExecutorTest, TheJobRunsOfARunAreBounded) {
  std::string values;
  for (int i = 0; i < 64; ++i) values += (i ? "," : "") + std::to_string(i);
  auto wide = [&](const std::string& id, const std::string& y) {
    return "  " + id +
           ":\n    needs: first\n    runs-on: ubuntu-latest\n    strategy:\n      max-parallel: 1\n"
           "      matrix:\n        x: [" +
           values + "]\n        y: " + y + "\n    steps: [{run: x}]\n";
  };
  const std::string head = "name: w\non: push\njobs:\n  first:\n    runs-on: ubuntu-latest\n    steps: [{run: x}]\n";
  struct Case {
    std::string name, y;
    std::vector<std::string> started;
  } cases[] = {
      {"written out", "[" + values + "]", {}},
      {"made by an expression", "${{ fromJSON('[" + values + "]') }}", {"first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture f;
    support::Error err = f.run(head + wide("a", c.y) + wide("b", c.y) + wide("c", c.y));
    EXPECT_EQ(err.Message(),
              "the workflow is not valid. w (workflow.yml) brings the run to more than 10000 job runs, counting each "
              "combination of a matrix and each job of a called workflow");
    EXPECT_EQ(f.recorder.names(), c.started);
  }
}

TEST(PlanExecutorTest, RunsOfAStageRunSideBySide) {
  if (support::process::UsableCPUs() < 2) GTEST_SKIP() << "one processor";
  PlanFixture f;
  std::latch both(2);
  f.recorder.body = [&](const support::Context&, RunContext&) -> support::Error {
    both.arrive_and_wait();
    return {};
  };
  EXPECT_FALSE(f.run("name: w\non: push\njobs:\n  a:\n    runs-on: ubuntu-latest\n    steps: [{run: x}]\n"
                     "  b:\n    runs-on: ubuntu-latest\n    steps: [{run: x}]\n"));
}

TEST(PlanExecutorTest, FailuresEndThePlan) {
  const char* yaml = R"(
name: w
on: push
jobs:
  bad:
    runs-on: ubuntu-latest
    steps: [{run: x}]
  good:
    runs-on: ubuntu-latest
    steps: [{run: x}]
  later:
    needs: [bad, good]
    if: always()
    runs-on: ubuntu-latest
    steps: [{run: x}]
)";
  {
    // An error of a job: the other run of the stage ends, later stages
    // do not start.
    PlanFixture f;
    f.recorder.body = [](const support::Context&, RunContext& rc) -> support::Error {
      return rc.JobName == "bad" ? support::Error::New("boom") : support::Error();
    };
    EXPECT_EQ(f.run(yaml).Message(), "boom");
    EXPECT_EQ(f.recorder.names(), (std::vector<std::string>{"bad", "good"}));
  }
  {
    // A failed result without an error: every stage runs, then the plan
    // fails naming the job.
    PlanFixture f;
    f.recorder.body = [](const support::Context&, RunContext& rc) -> support::Error {
      rc.result(rc.JobName == "bad" ? "failure" : "success");
      return {};
    };
    EXPECT_EQ(f.run(yaml).Message(), "Job 'w/bad' failed");
    EXPECT_EQ(f.recorder.names(), (std::vector<std::string>{"bad", "good", "later"}));
  }
  {
    // A job whose need failed is skipped by its condition; the plan still
    // reports the failed one.
    PlanFixture f;
    f.recorder.body = [](const support::Context&, RunContext& rc) -> support::Error {
      rc.result(rc.JobName == "bad" ? "failure" : "success");
      return {};
    };
    std::string noAlways = yaml;
    noAlways.replace(noAlways.find("    if: always()\n"), 17, "");
    EXPECT_EQ(f.run(noAlways).Message(), "Job 'w/bad' failed");
    EXPECT_EQ(f.recorder.names(), (std::vector<std::string>{"bad", "good"}));
    EXPECT_TRUE(f.hook->Has("Skipping job 'later' due to 'success()'"));
  }
}

TEST(PlanExecutorTest, AMatrixThatCannotBeExpandedFailsItsJobAndThePlan) {
  PlanFixture f;
  support::Error err = f.run(R"(
name: w
on: push
jobs:
  badmatrix:
    runs-on: ubuntu-latest
    strategy:
      matrix:
        os: [linux]
        exclude:
          - {arch: x64}
    steps: [{run: x}]
  nowhere:
    runs-on: no-such-label
    steps: [{run: x}]
  fine:
    runs-on: ubuntu-latest
    steps: [{run: x}]
)");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Matrix exclude key \"arch\""), std::string::npos) << err.Message();
  // The other jobs of the stage still run; the bad one is failed with the
  // error in its own log.
  EXPECT_EQ(f.recorder.names(), std::vector<std::string>{"fine"});
  EXPECT_EQ(f.workflow->Jobs.at("badmatrix")->Result, "failure");
  bool logged = false;
  for (const auto& l : f.hook->Lines()) {
    if (l.Field("job").starts_with("w/badmatrix") && l.Field("jobResult") == "failure" &&
        l.message.starts_with("Error while get job's matrix: ")) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST(PlanExecutorTest, AMatrixWhoseExpressionFailsFailsItsJob) {
  PlanFixture f;
  support::Error err = f.run(R"(
name: w
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    strategy:
      matrix:
        os: ${{ fromJSON('[') }}
    steps: [{run: x}]
)");
  EXPECT_TRUE(err.Message().starts_with("Job 'w/j' failed: Error while evaluating matrix: ")) << err.Message();
  EXPECT_TRUE(f.recorder.names().empty());
  EXPECT_EQ(f.workflow->Jobs.at("j")->Result, "failure");
}

// A job whose `uses` names nothing to run fails alone, in its own log:
// nothing of it runs, and the end of the plan names it and the cause.
TEST(PlanExecutorTest, InvalidUsesFailsItsJobAlone) {
  PlanFixture f;
  std::atomic<int> loggers{0};
  auto inner = f.parts.withJobLogger;
  f.parts.withJobLogger = [&loggers, inner](const support::Context& ctx, const std::string& id, const std::string& name,
                                            const Config& c, MaskList* m, const model::Combination& mx) {
    ++loggers;
    return inner(ctx, id, name, c, m, mx);
  };
  support::Error err = f.run("name: w\non: push\njobs:\n  bad:\n    uses: nowhere\n");
  EXPECT_TRUE(err.Message().starts_with("Job 'w/bad' failed: `uses` key references invalid workflow path 'nowhere'"))
      << err.Message();
  EXPECT_EQ(loggers.load(), 1);
  EXPECT_TRUE(f.recorder.names().empty());
}

TEST(PlanExecutorTest, CalledWorkflowJobsStartPending) {
  PlanFixture f;
  auto callerRecord = std::make_shared<caller>();
  callerRecord->runContext = std::make_shared<RunContext>();
  callerRecord->runContext->Name = "outer";
  std::string seen;
  f.recorder.body = [&](const support::Context&, RunContext& rc) -> support::Error {
    std::lock_guard lock(rc.caller->updateResultLock);
    seen = rc.caller->reusedWorkflowJobResults.at(rc.JobName);
    return {};
  };
  auto engine = std::make_shared<runnerImpl>();
  Config config;
  config.Platforms = {{"ubuntu-latest", "img"}};
  engine->config = std::make_shared<const Config>(config);
  engine->caller = callerRecord;
  engine->parts = std::make_shared<const jobParts>(f.parts);
  ASSERT_TRUE(engine->configure().has_value());
  auto plan =
      planAll("name: inner\non: workflow_call\njobs:\n  j:\n    runs-on: ubuntu-latest\n    steps: [{run: x}]\n");
  ASSERT_FALSE(engine->NewPlanExecutor(plan)(support::Context::Background()));
  EXPECT_EQ(seen, "pending");
  std::lock_guard lock(f.recorder.mu);
  EXPECT_EQ(f.recorder.started.at(0).logName, "outer/inner/j");
}

TEST(PlanExecutorTest, CancellationEndsThePlan) {
  PlanFixture f;
  std::latch running(2);
  f.recorder.body = [&](const support::Context& ctx, RunContext&) -> support::Error {
    running.count_down();
    ctx.Wait();
    return ctx.Err();
  };
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  std::thread canceller([&running, cancel = cancel] {
    running.wait();
    cancel();
  });
  support::Error err = f.run(R"(
name: w
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    strategy:
      matrix:
        i: [1, 2]
    steps: [{run: x}]
  after:
    needs: j
    runs-on: ubuntu-latest
    steps: [{run: x}]
)",
                             {}, ctx);
  canceller.join();
  EXPECT_TRUE(support::Is(err, support::CanceledError())) << err.Message();
  EXPECT_EQ(f.recorder.names(), (std::vector<std::string>{"j-1", "j-2"}));
}

}  // namespace
}  // namespace vellicor::runner
