// Local node and composite actions in a job container on the real engine:
// the action is read out of the container and run by the container's node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/pkg/runner/job_testing.h"
#include "engine/pkg/runner/logger.h"
#include "engine/pkg/runner/runner.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

namespace fs = std::filesystem;

using testfixtures::WriteFile;

// The job runs in a container of the node image with the working directory bound in. Its last step
// exits 2 on purpose, so the plan returns the job's failure while the earlier steps' lines and
// every post are still checked.
TEST(LocalActionInAContainer, NodeAndCompositeActions) {
  VELLICOR_NEED_DOCKER();
  testfixtures::TempDir tmp("vellicor-action-docker");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "work");
  // main.js saves a state token built from its input, and post.js prints it back, so each post
  // line names the run it belongs to: who mona gives "post mona-state".
  WriteFile(dir / "work/act/action.yml", R"yaml(inputs:
  who:
    default: world
outputs:
  said: {}
runs:
  using: node20
  main: main.js
  post: post.js
)yaml");
  WriteFile(dir / "work/act/main.js", R"js(const fs = require('fs');
console.log(`main ${process.env.INPUT_WHO} in ${process.cwd()}`);
fs.appendFileSync(process.env.GITHUB_OUTPUT, `said=${process.env.INPUT_WHO}\n`);
fs.appendFileSync(process.env.GITHUB_STATE, `token=${process.env.INPUT_WHO}-state\n`);
if (process.env.INPUT_FAIL === 'yes') process.exit(2);
)js");
  WriteFile(dir / "work/act/post.js", "console.log(`post ${process.env.STATE_token}`);\n");
  // A link that stays inside the action's directory is followed.
  fs::create_directories(dir / "work/linked/meta");
  // These copies plus the relative link below make action.yml resolve to meta/real.yml, which lies
  // inside the action's own directory.
  fs::copy_file(dir / "work/act/action.yml", dir / "work/linked/meta/real.yml");
  fs::copy_file(dir / "work/act/main.js", dir / "work/linked/main.js");
  fs::copy_file(dir / "work/act/post.js", dir / "work/linked/post.js");
  fs::create_symlink("meta/real.yml", dir / "work/linked/action.yml");
  // Only action.yaml: the missing action.yml is told apart from other errors.
  fs::create_directories(dir / "work/yamlonly");
  fs::copy_file(dir / "work/act/action.yml", dir / "work/yamlonly/action.yaml");
  fs::copy_file(dir / "work/act/main.js", dir / "work/yamlonly/main.js");
  fs::copy_file(dir / "work/act/post.js", dir / "work/yamlonly/post.js");
  // The composite's out is the said output of its inner step n. Its second step hands env "yes" to
  // say, which writes COMP=yes to GITHUB_ENV for the job's later steps.
  WriteFile(dir / "work/comp/action.yml", R"yaml(outputs:
  out:
    value: ${{ steps.n.outputs.said }}
runs:
  using: composite
  steps:
    - id: n
      uses: ./act
      with:
        who: inner
    - uses: ./say
      with:
        text: from the composite
        env: "yes"
)yaml");

  WriteFile(dir / "work/say/action.yml", "inputs:\n  text: {}\nruns:\n  using: node16\n  main: say.js\n");
  // say.js prints its text followed by COMP, which is empty until some earlier step has written
  // COMP to GITHUB_ENV.
  WriteFile(dir / "work/say/say.js", R"js(const fs = require('fs');
console.log(`${process.env.INPUT_TEXT} ${process.env.COMP || ''}`);
if (process.env.INPUT_ENV) fs.appendFileSync(process.env.GITHUB_ENV, `COMP=${process.env.INPUT_ENV}\n`);
)js");

  Config config;
  config.Workdir = (dir / "work").string();
  // Binding the workdir and listing it as a valid volume is why main.js, run inside the container,
  // prints the host path of work as its cwd.
  config.BindWorkdir = true;
  config.ValidVolumes = {config.Workdir};
  config.AutoRemove = true;
  config.ContainerMaxLifetime = std::chrono::minutes(10);
  // The process id keeps the names of containers from test processes running side by side apart.
  config.ContainerNamePrefix = "vellicor-action-test-" + std::to_string(::getpid());
  // Every runs-on label picks the node image, which gives the container the node that runs the
  // actions.
  config.PlatformPicker = [](const std::vector<std::string>&) { return std::string(testfixtures::kNodeImage); };
  auto planner = model::NewSingleWorkflowPlanner("workflow.yml", R"yaml(on: push
jobs:
  job:
    runs-on: ubuntu-latest
    steps:
      - id: a
        uses: ./act
        with:
          who: mona
      - id: l
        uses: ./linked
      - uses: ./yamlonly
        with:
          who: yaml
      - id: c
        uses: ./comp
      - uses: ./say
        with:
          text: got ${{ steps.a.outputs.said }} ${{ steps.l.outputs.said }} ${{ steps.c.outputs.out }}
      - uses: ./act
        with:
          who: broken
          fail: "yes"
)yaml");
  ASSERT_TRUE(planner.has_value());
  auto plan = (*planner)->PlanAll();
  auto engine = New(std::make_shared<const Config>(config));
  ASSERT_TRUE(engine.has_value());
  auto hook = std::make_shared<testfixtures::LogRecorder>();
  Context ctx =
      common::WithLoggerHook(WithJobLoggerFactory(Context::Background(), testfixtures::QuietJobLoggers()), hook);
  Error err = (*engine)->NewPlanExecutor(plan.Plan)(ctx);
  EXPECT_EQ(err.Message(), "Job 'workflow.yml/job' failed");
  std::vector<std::string> out;
  // Only entries marked raw_output are the steps' own output; trailing newlines are stripped so
  // that whole lines compare equal.
  for (const auto& l : hook->With("raw_output", "true")) {
    std::string m = l.message;
    while (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(m);
  }
  auto has = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
  std::string workdir = (dir / "work").string();
  std::string errors;
  // Error-level messages are appended to the failure output to show why a step broke.
  for (const auto& l : hook->Lines())
    if (l.level <= support::log::Level::Error) errors += l.message + "\n";
  EXPECT_TRUE(has("main mona in " + workdir)) << ::testing::PrintToString(out) << errors;
  EXPECT_TRUE(has("main yaml in " + workdir));
  EXPECT_TRUE(has("main inner in " + workdir)) << ::testing::PrintToString(out) << errors;
  // mona comes from step a, and world is ./linked's default who. inner is the composite's out, and
  // yes is COMP, written by the composite's say step.
  EXPECT_TRUE(has("got mona world inner yes")) << ::testing::PrintToString(out) << errors;
  // Posts of all four action runs, the failed one first.
  EXPECT_TRUE(has("post broken-state"));
  EXPECT_TRUE(has("post mona-state"));
  // world-state is the post of ./linked, run without inputs, so its who is the default.
  EXPECT_TRUE(has("post world-state"));
  EXPECT_TRUE(has("post inner-state"));
}

}  // namespace
}  // namespace vellicor::runner
