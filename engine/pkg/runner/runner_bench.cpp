// The engine evaluator on the hot paths: interpolating a step's script and
// evaluating a job's condition again and again. Items per second are
// interpolations or evaluations per second.
#include <benchmark/benchmark.h>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/model/workflow.h"
#include "engine/pkg/runner/expression.h"
#include "engine/pkg/runner/run_context.h"

namespace {

using namespace vellicor;
using runner::RunContext;

// One run context for the "build" job's combination os=linux, node=20 of a two-job workflow, with
// an evaluator built over it, shared by every benchmark below.
struct Job {
  std::shared_ptr<RunContext> rc = std::make_shared<RunContext>();
  std::shared_ptr<runner::ExpressionEvaluator> ee;
  support::Context ctx;

  Job() {
    auto w = model::ReadWorkflow(R"(
name: ci
on: push
env: {BUILD_TYPE: Release}
jobs:
  prep:
    runs-on: ubuntu-latest
    steps: [{run: x}]
  build:
    needs: prep
    runs-on: ubuntu-latest
    strategy:
      matrix:
        os: [linux]
        node: [18, 20]
    steps: [{run: x}]
)");
    auto config = std::make_shared<runner::Config>();
    config->Env = {{"GITHUB_REPOSITORY", "octo/runner"}, {"SHA_REF", "1f2e3d4c"}, {"GITHUB_REF", "refs/heads/main"}};
    config->EventName = "push";
    config->Secrets = {{"TOKEN", "t0ken"}};
    rc->Config = config;
    rc->Run = std::make_shared<model::Run>(model::Run{*w, "build"});
    rc->Matrix = {{"os", support::Value("linux")}, {"node", support::Value(20)}};
    rc->EventJSON = R"({"ref":"refs/heads/main","repository":{"name":"runner","default_branch":"main"}})";
    (*w)->Jobs.at("prep")->Result = "success";
    auto logger = std::make_shared<support::log::Logger>();
    // Output is discarded so that writing log lines stays out of the measured time.
    logger->SetOutputDiscard();
    logger->SetLevel(support::log::Level::Info);
    ctx = common::WithLogger(support::Context::Background(), logger->AsEntry());
    ee = rc->NewExpressionEvaluator(ctx);
  }
};

// Builds 40 lines. Every fourth line (i = 0, 4, ..., 36) echoes one expression, and i / 4 runs
// from 0 to 9, so each of the ten expressions appears exactly once. The other 30 lines hold no
// expression and are only scanned.
std::string script() {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    if (i % 4 == 0) {
      static const char* exprs[] = {"matrix.os",         "matrix.node",
                                    "env.BUILD_TYPE",    "github.sha",
                                    "github.ref_name",   "needs.prep.result",
                                    "github.repository", "secrets.TOKEN",
                                    "runner.os",         "format('{0}-{1}', matrix.os, matrix.node)"};
      s += "echo \"step " + std::to_string(i) + ": ${{ " + exprs[i / 4] + " }}\"\n";
    } else {
      s += "cmake --build build --parallel 4 --target all -- -k 0  # line " + std::to_string(i) + "\n";
    }
  }
  return s;
}

void BM_InterpolateRunScript(benchmark::State& state) {
  Job job;
  const std::string text = script();
  for (auto _ : state) {
    auto out = job.ee->Interpolate(job.ctx, text);
    // A failed interpolation stops the benchmark with the error's message instead of timing a
    // failing path.
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  // One item is one interpolation of the whole 40-line script.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterpolateRunScript);

void BM_JobCondition(benchmark::State& state) {
  Job job;
  const std::string condition = "github.event_name == 'push' && matrix.os == 'linux' && needs.prep.result == 'success'";
  for (auto _ : state) {
    // The condition needs all three comparisons to hold, which the fixture makes true; any error
    // or false result skips the benchmark.
    auto ok = runner::EvalBool(job.ctx, *job.ee, condition, exprparser::DefaultStatusCheckSuccess);
    if (!ok || !*ok) state.SkipWithError("condition did not hold");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JobCondition);

void BM_RepeatedSimpleCondition(benchmark::State& state) {
  Job job;
  const std::string condition = "matrix.os == 'linux'";
  for (auto _ : state) {
    // The result is not checked: this measures only the cost of a short single comparison
    // evaluated over and over.
    auto ok = runner::EvalBool(job.ctx, *job.ee, condition, exprparser::DefaultStatusCheckNone);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepeatedSimpleCondition);

}  // namespace
