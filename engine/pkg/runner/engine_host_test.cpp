// Whole workflows through the engine, run on the runner machine.
#include <gtest/gtest.h>

#include "engine/pkg/runner/job_testing.h"
#include "engine/pkg/runner/logger.h"
#include "engine/pkg/runner/runner.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

namespace fs = std::filesystem;

// Sets up a work directory, a SYNC directory handed to steps through the environment, and a log
// recorder for one workflow run on the host.
struct EngineRun {
  testfixtures::TempDir tmp{"vellicor-engine"};
  fs::path dir = tmp.path();
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  Config config;

  EngineRun() {
    fs::create_directories(dir / "work");
    config.Workdir = (dir / "work").string();
    // Every runs-on label list is given the same platform string.
    config.PlatformPicker = [](const std::vector<std::string>&) { return std::string("-self-hosted"); };
    config.Env["SYNC"] = (dir / "sync").string();
    fs::create_directories(dir / "sync");
  }
  // Plans every job of the one workflow and runs the plan on the host, with job directories under
  // "jobs".
  Error Run(std::string_view yaml) {
    auto planner = model::NewSingleWorkflowPlanner("workflow.yml", yaml);
    EXPECT_TRUE(planner.has_value());
    auto plan = (*planner)->PlanAll();
    return testing::runPlanOnHost(config, plan.Plan, dir / "jobs", hook);
  }
  std::vector<std::string> Output() {
    std::vector<std::string> out;
    // Only log entries tagged raw_output are a step's printed lines; their trailing line feeds are
    // cut so that lines compare exactly.
    for (const auto& l : hook->With("raw_output", "true")) {
      std::string m = l.message;
      while (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }
  bool Printed(const std::string& line) {
    auto out = Output();
    return std::find(out.begin(), out.end(), line) != out.end();
  }
};

TEST(EngineHostTest, NeedsOutputsAndASecret) {
  EngineRun run;
  run.config.Secrets["TOKEN"] = "hunter2hunter2";
  Error err = run.Run(R"yaml(on: push
jobs:
  produce:
    runs-on: self-hosted
    outputs:
      value: ${{ steps.make.outputs.value }}
    steps:
      - id: make
        run: echo "value=from-produce" >> "$GITHUB_OUTPUT"
  consume:
    needs: produce
    runs-on: self-hosted
    steps:
      - run: echo "got ${{ needs.produce.outputs.value }}"
      - env:
          TOKEN: ${{ secrets.TOKEN }}
        run: echo "token $TOKEN"
)yaml");
  EXPECT_FALSE(err) << err.Message();
  // The consuming job sees the output that the first job set through GITHUB_OUTPUT.
  EXPECT_TRUE(run.Printed("got from-produce"));
  EXPECT_EQ(run.hook->With("jobResult", "success").size(), 2u);
}

TEST(EngineHostTest, FailingStepFailsThePlan) {
  EngineRun run;
  Error err = run.Run(R"yaml(on: push
jobs:
  broken:
    runs-on: self-hosted
    steps:
      - run: exit 4
      - if: always()
        run: echo after
)yaml");
  EXPECT_EQ(err.Message(), "Job 'workflow.yml/broken' failed");
  // A step with if: always() still runs after the failing one.
  EXPECT_TRUE(run.Printed("after"));
  EXPECT_EQ(run.hook->With("jobResult", "failure").size(), 1u);
}

TEST(EngineHostTest, MaxParallelOneRunsCombinationsOneByOne) {
  EngineRun run;
  // Each combination holds a slot while it runs and fails when it finds
  // another one held.
  Error err = run.Run(R"yaml(on: push
jobs:
  m:
    runs-on: self-hosted
    strategy:
      max-parallel: 1
      matrix:
        n: [1, 2, 3]
    steps:
      - run: |
          touch "$SYNC/slot-${{ matrix.n }}"
          sleep 0.2
          test "$(ls "$SYNC" | wc -l)" -eq 1
          rm "$SYNC/slot-${{ matrix.n }}"
)yaml");
  // With one combination at a time, the count of slot files in SYNC is always 1; two at once would
  // make a test command fail and so fail the job.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(run.hook->With("jobResult", "success").size(), 3u);
}

TEST(EngineHostTest, MaxParallelTwoRunsTwoAtOnce) {
  EngineRun run;
  // A barrier: each of the two combinations waits until both are in.
  Error err = run.Run(R"yaml(on: push
jobs:
  m:
    runs-on: self-hosted
    strategy:
      max-parallel: 2
      matrix:
        n: [1, 2]
    steps:
      - run: |
          touch "$SYNC/in-${{ matrix.n }}"
          for i in $(seq 1 200); do [ "$(ls "$SYNC" | wc -l)" -ge 2 ] && exit 0; sleep 0.05; done
          exit 1
)yaml");
  // Each combination polls up to 200 times, 0.05 s apart, for both "in" files; if the two ran one
  // after the other, the first would give up and exit 1.
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace vellicor::runner
