#include "engine/pkg/runner/job_executor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "engine/pkg/runner/job_testing.h"
#include "engine/pkg/runner/timeout_testing.h"
#include "tests/fixtures/processes.h"

namespace vellicor::runner {
namespace {

using testing::HostJobRun;

// Steps that record their stages and fail where told.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> order;
  std::map<std::string, Error> failures;  // "pre 0" -> error
  std::function<void(const std::string&, const Context&)> onStage;
  Error stage(const std::string& name, const Context& ctx) {
    {
      std::lock_guard lock(mu);
      order.push_back(name);
    }
    if (onStage) onStage(name, ctx);
    auto it = failures.find(name);
    return it == failures.end() ? Error() : it->second;
  }
};

class recordingStep final : public step {
 public:
  recordingStep(std::shared_ptr<model::Step> m, std::shared_ptr<RunContext> rc, std::shared_ptr<Recorder> r)
      : model_(std::move(m)), rc_(std::move(rc)), r_(std::move(r)) {}
  StringMap* getEnv() override { return &env_; }
  model::GithubContext getGithubContext(const Context&) override { return {}; }
  std::string getIfExpression(const Context&, stepStage) override { return ""; }
  std::shared_ptr<RunContext> getRunContext() override { return rc_; }
  std::shared_ptr<model::Step> getStepModel() override { return model_; }
  common::Executor pre() override { return stage("pre"); }
  common::Executor main() override { return stage("main"); }
  common::Executor post() override { return stage("post"); }

 private:
  common::Executor stage(std::string what) {
    // The pipeline keeps the executors, not the step object.
    return common::Executor(
        [m = model_, r = r_, what](const Context& ctx) { return r->stage(what + " " + m->ID, ctx); });
  }
  std::shared_ptr<model::Step> model_;
  std::shared_ptr<RunContext> rc_;
  std::shared_ptr<Recorder> r_;
  StringMap env_;
};

class recordingFactory final : public stepFactory {
 public:
  explicit recordingFactory(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  Result<std::shared_ptr<step>> newStep(std::shared_ptr<model::Step> m, std::shared_ptr<RunContext> rc) override {
    return std::shared_ptr<step>(std::make_shared<recordingStep>(std::move(m), std::move(rc), r_));
  }

 private:
  std::shared_ptr<Recorder> r_;
};

const char* threeSteps = R"(on: push
jobs:
  job:
    runs-on: self
    steps:
      - run: a
      - run: b
      - run: c
)";

Error runRecorded(HostJobRun& run, std::shared_ptr<Recorder> r, const Context& parent = Context::Background()) {
  auto executor = newJobExecutor(run.info, std::make_shared<recordingFactory>(r), run.rc);
  return executor(run.jobContext(parent));
}

TEST(JobExecutorTest, StagesInOrderAndIdsByPosition) {
  HostJobRun run(threeSteps);
  auto r = std::make_shared<Recorder>();
  ASSERT_FALSE(runRecorded(run, r));
  EXPECT_EQ(r->order, (std::vector<std::string>{"pre 0", "pre 1", "pre 2", "main 0", "main 1", "main 2", "post 2",
                                                "post 1", "post 0"}));
  auto steps = run.rc->Run->Job()->Steps;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(steps[i]->ID, std::to_string(i));
    EXPECT_EQ(steps[i]->Number, i);
  }
  EXPECT_EQ(run.info->started, 1);
  EXPECT_EQ(run.info->stopped, 1);
  EXPECT_EQ(run.info->closed, 1);
  EXPECT_EQ(run.Result(), "success");
  EXPECT_TRUE(run.hook->Has("🏁  Job succeeded"));
  EXPECT_TRUE(run.hook->Has("Cleaning up container for job job"));
  EXPECT_FALSE(run.hook->Contains("Matrix"));
  EXPECT_EQ(run.hook->With("stage", "Post").size(), 0u);  // the recording steps log nothing themselves
}

TEST(JobExecutorTest, FailingMainStepLetsTheNextOnesCome) {
  HostJobRun run(threeSteps);
  auto r = std::make_shared<Recorder>();
  r->failures["main 1"] = Error::New("boom");
  EXPECT_FALSE(runRecorded(run, r));
  EXPECT_NE(std::find(r->order.begin(), r->order.end(), "main 2"), r->order.end());
  EXPECT_EQ(r->order.back(), "post 0");
  EXPECT_EQ(run.Result(), "failure");
  auto result = run.hook->With("jobResult", "failure");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].message, "🏁  Job failed");
  // A failed job keeps its environment unless automatic removal is asked.
  EXPECT_EQ(run.info->stopped, 0);
  EXPECT_FALSE(run.hook->Has("Cleaning up container for job job"));
  EXPECT_EQ(run.info->closed, 1);
}

// A pre stage and a post stage that fail are the job's failure, not the
// run's end: the other stages still come (each real step's condition then
// decides whether it runs), the job's error names the first of them, and
// the job executor returns no error.
TEST(JobExecutorTest, PreAndPostErrorsFailTheJob) {
  HostJobRun run(threeSteps);
  run.config->AutoRemove = true;
  auto r = std::make_shared<Recorder>();
  r->failures["pre 0"] = Error::New("E");
  r->failures["post 2"] = Error::New("P");
  EXPECT_FALSE(runRecorded(run, r));
  EXPECT_EQ(r->order, (std::vector<std::string>{"pre 0", "pre 1", "pre 2", "main 0", "main 1", "main 2", "post 2",
                                                "post 1", "post 0"}));
  EXPECT_EQ(run.info->stopped, 1);
  EXPECT_EQ(run.Result(), "failure");
  EXPECT_EQ(run.rc->Run->Job()->FailedCause, "Pre a: E");
  EXPECT_TRUE(run.hook->Has("P"));
  EXPECT_TRUE(run.hook->Has("🏁  Job failed"));
}

// A combination that succeeds after another one failed: its own line
// says so, the job's record keeps the failure.
TEST(JobExecutorTest, MatrixLegReportsItsOwnResult) {
  HostJobRun run(threeSteps);
  run.rc->Matrix = {{"os", support::Value("linux")}, {"node", support::Value(int64_t{18})}};
  run.rc->Run->Job()->Result = "failure";
  auto r = std::make_shared<Recorder>();
  ASSERT_FALSE(runRecorded(run, r));
  EXPECT_EQ(run.Result(), "failure");
  EXPECT_TRUE(run.hook->Has("🏁  Job succeeded"));
  EXPECT_FALSE(run.hook->Has("🏁  Job failed"));
  EXPECT_TRUE(run.hook->Has("🧪  Matrix: map[node:18 os:linux]"));
}

TEST(JobExecutorTest, NoStepsAndMissingSteps) {
  HostJobRun empty("on: push\njobs:\n  job:\n    runs-on: self\n    steps: []\n");
  auto r = std::make_shared<Recorder>();
  ASSERT_FALSE(runRecorded(empty, r));
  EXPECT_TRUE(empty.hook->Has("No steps found"));
  EXPECT_EQ(empty.info->started, 0);
  EXPECT_EQ(empty.Result(), "");

  HostJobRun missing(threeSteps);
  missing.rc->Run->Job()->Steps[1] = nullptr;
  EXPECT_EQ(runRecorded(missing, r).Message(), "invalid Step 1: missing run or uses key");
  EXPECT_EQ(missing.info->started, 0);
}

TEST(JobExecutorTest, FailedStartStillStopsClosesAndFails) {
  HostJobRun run(threeSteps);
  run.info->startError = Error::New("no environment");
  auto r = std::make_shared<Recorder>();
  // The job's failure alone: the run goes on.
  EXPECT_FALSE(runRecorded(run, r));
  EXPECT_TRUE(r->order.empty());
  EXPECT_EQ(run.info->stopped, 1);
  EXPECT_EQ(run.info->closed, 1);
  EXPECT_EQ(run.Result(), "failure");
  EXPECT_TRUE(run.hook->Has("🏁  Job failed"));
}

// A cancel fails the job wherever it comes, and the post stages still run,
// last step first. A cancel in the main stages also ends the run with the
// cancel; one in the post stages shows only in the result.
TEST(JobExecutorTest, CancelledJobFailsAndRunsPostStages) {
  struct Case {
    std::string cancelAt;
    bool canceledError;
    std::vector<std::string> order;
  } cases[] = {
      {"main 1", true, {"pre 0", "pre 1", "pre 2", "main 0", "main 1", "post 2", "post 1", "post 0"}},
      {"post 2", false, {"pre 0", "pre 1", "pre 2", "main 0", "main 1", "main 2", "post 2", "post 1", "post 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancelAt);
    HostJobRun run(threeSteps);
    auto r = std::make_shared<Recorder>();
    auto [ctx, cancel] = support::WithCancel(Context::Background());
    r->onStage = [cancel, at = c.cancelAt](const std::string& name, const Context&) {
      if (name == at) cancel();
    };
    Error err = runRecorded(run, r, ctx);
    if (c.canceledError) {
      EXPECT_TRUE(support::Is(err, support::Canceled)) << err.Message();
    }
    EXPECT_EQ(r->order, c.order);
    EXPECT_EQ(run.Result(), "failure");
    EXPECT_TRUE(run.hook->Has("🏁  Job failed"));
    EXPECT_FALSE(run.hook->Has("🏁  Job succeeded"));
  }
}

// A job cut short, by the end of the run or by its own time limit, gives
// each step whose main stage never started a result of its own (cancelled,
// skipped), and only then logs what comes after the steps. Its own limit
// fails the job alone: no error leaves it. Past its own limit in a step,
// the job still runs the main stages it had not reached (each step's `if`
// decides, which these recorded steps do not ask), and says that it passed
// its limit once the steps' log has ended.
TEST(JobExecutorTest, AJobCutShortSettlesTheStepsItNeverReached) {
  struct MinuteGuard {
    MinuteGuard() { TimeoutMinutesTesting::SetMinute(std::chrono::milliseconds(300)); }
    ~MinuteGuard() { TimeoutMinutesTesting::SetMinute({}); }
  } minute;
  enum End { runCancelled, ownLimitInStep, ownLimitBeforeStart };
  struct Case {
    End end;
    std::string timeoutMinutes;
    std::string result;  // of the steps not reached
  } cases[] = {
      {runCancelled, "", "cancelled"},
      {ownLimitInStep, "1", "skipped"},
      {ownLimitBeforeStart, "0", "skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    std::string yaml = threeSteps;
    if (!c.timeoutMinutes.empty()) {
      yaml.replace(yaml.find("    steps:"), 0, "    timeout-minutes: " + c.timeoutMinutes + "\n");
    }
    HostJobRun run(yaml);
    auto r = std::make_shared<Recorder>();
    auto [ctx, cancel] = support::WithCancel(Context::Background());
    r->onStage = [&, cancel = cancel](const std::string& name, const Context& stageCtx) {
      if (name != "main 1") return;
      if (c.end == runCancelled) cancel();
      for (int i = 0; i < 3000 && !stageCtx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    Error err = runRecorded(run, r, ctx);
    if (c.end == runCancelled) {
      EXPECT_TRUE(support::Is(err, support::Canceled)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(run.Result(), "failure");
    // Where the limit passes depends on the machine's pace: every step
    // whose main stage did not start has its result.
    auto lines = run.hook->Lines();
    size_t lastStepResult = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string number = std::to_string(i);
      bool started = std::find(r->order.begin(), r->order.end(), "main " + number) != r->order.end();
      if (c.end == ownLimitBeforeStart) {
        EXPECT_FALSE(started);
      }
      size_t settled = 0;
      for (size_t at = 0; at < lines.size(); ++at) {
        if (lines[at].Field("stepNumber") != number || lines[at].Field("stepResult").empty()) continue;
        EXPECT_EQ(lines[at].Field("stage"), "Main");
        EXPECT_EQ(lines[at].Field("stepResult"), c.result);
        lastStepResult = std::max(lastStepResult, at);
        ++settled;
      }
      EXPECT_EQ(settled, started ? 0u : 1u) << "step " << i;
    }
    if (c.end == ownLimitInStep) {
      auto main2 = std::find(r->order.begin(), r->order.end(), "main 2");
      EXPECT_TRUE(main2 != r->order.end() && main2 > std::find(r->order.begin(), r->order.end(), "main 1"));
      EXPECT_EQ(lastStepResult, 0u);
    } else {
      EXPECT_GT(lastStepResult, 0u);
    }
    if (c.end != runCancelled) {
      size_t over = 0, lastStep = 0;
      for (size_t at = 0; at < lines.size(); ++at) {
        if (lines[at].message.starts_with("The job has exceeded the maximum execution time of")) over = at;
        if (!lines[at].Field("stepNumber").empty()) lastStep = at;
      }
      EXPECT_GT(over, lastStepResult);
      EXPECT_GT(over, lastStep);
    }
    EXPECT_TRUE(run.hook->Has("🏁  Job failed"));
  }
}

TEST(JobExecutorTest, CancelledRealStepEndsItsProcesses) {
  HostJobRun run(R"(on: push
jobs:
  job:
    runs-on: self
    steps:
      - id: long
        run: |
          echo started
          sleep 60
)");
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 500 && !run.hook->Has("started\n"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = run.Run(ctx);
  canceller.join();
  EXPECT_FALSE(err) << err.Message();  // the main-stage guard keeps the step's error as the job error
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(run.Result(), "failure");
  EXPECT_TRUE(run.hook->Contains("this step has been cancelled"));
}

TEST(JobExecutorTest, LeftoverBackgroundProcessesEndWithTheJob) {
  HostJobRun run(R"(on: push
jobs:
  job:
    runs-on: self
    steps:
      - run: |
          sleep 300 > /dev/null 2>&1 &
          echo "$!" > "$PIDFILE"
)");
  auto pidFile = run.dir / "pid";
  run.config->Env["PIDFILE"] = pidFile.string();
  ASSERT_FALSE(run.Run());
  int pid = std::stoi(testing::readFile(pidFile));
  // The killed child may stay a zombie of no one for a moment.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = testfixtures::Ended(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(run.hook->Contains("Ended the processes that the job's steps left running"));
}

TEST(JobExecutorTest, JobEnvInterpolatedFromASnapshotInKeyOrder) {
  HostJobRun run(R"(on: push
jobs:
  job:
    runs-on: self
    env:
      A: one
      B: ${{ env.A }}-b
      C: ${{ env.B }}-c
    steps:
      - run: a
)");
  auto r = std::make_shared<Recorder>();
  ASSERT_FALSE(runRecorded(run, r));
  auto& env = *run.rc->Env;
  EXPECT_EQ(env["B"], "one-b");
  EXPECT_EQ(env["C"], "${{ env.A }}-b-c");  // from the value before interpolation
}

TEST(JobExecutorTest, StepIDsAreSettledOnce) {
  HostJobRun run(threeSteps);
  auto job = run.rc->Run->Job();
  job->Steps[1]->ID = "named";
  assignStepIDs(*job);
  EXPECT_EQ(job->Steps[0]->ID, "0");
  EXPECT_EQ(job->Steps[1]->ID, "named");
  EXPECT_EQ(job->Steps[2]->ID, "2");
  EXPECT_EQ(job->Steps[2]->Number, 2);
}

}  // namespace
}  // namespace vellicor::runner
