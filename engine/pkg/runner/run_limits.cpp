#include "engine/pkg/runner/run_limits.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/pkg/model/matrix.h"
#include "engine/pkg/runner/action_clone.h"
#include "engine/pkg/runner/plan_executor.h"
#include "engine/pkg/runner/reusable_workflow.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::runner {

namespace {

// What one run holds across the plans of its workflows.
struct runBounds {
  std::shared_ptr<common::WorkerPool> pool;
  std::atomic<size_t> counted{0};  // job runs made
  std::mutex mu;
  // The job runs of one call of a workflow of the workspace, by its
  // identity, as a look ahead found them.
  std::map<std::string, size_t> calledRuns;  // guarded by mu
};

const support::ContextKey<std::shared_ptr<runBounds>> boundsKey("runner.runBounds");

runBounds* boundsOf(const Context& ctx) {
  const auto* bounds = ctx.Value(boundsKey);
  return bounds ? bounds->get() : nullptr;
}

Error pastTheBound(const model::Workflow& w) {
  return Error::New(
      model::BoundPassed,
      support::gofmt::Sprintf("the workflow is not valid. %s (%s) brings the run to more than %d job runs, counting "
                              "each combination of a matrix and each job of a called workflow",
                              w.Name, w.File, kMaxJobRuns));
}

// The job runs of a plan as far as they are known before it runs, held
// against the room the run has left.
class lookAhead {
 public:
  lookAhead(const Context& ctx, const Config* config, runBounds& bounds, size_t room)
      : ctx_(ctx), config_(config), bounds_(bounds), room_(room) {}

  // The job runs of one run of the plan; past the room, the error that
  // names the workflow whose jobs pass it.
  Result<size_t> plan(const model::Plan& p, size_t depth) {
    size_t total = 0;
    for (const auto& stage : p.Stages) {
      if (!stage) continue;
      for (const auto& run : stage->Runs) {
        auto job = run ? run->Job() : nullptr;
        if (!job) continue;
        auto inner = called(*job, depth);
        if (!inner) return inner;
        const size_t legs = legsOf(*job), each = 1 + *inner;
        if (legs > room_ / each || total + legs * each > room_) return support::Fail(pastTheBound(*run->Workflow));
        total += legs * each;
      }
    }
    return total;
  }

 private:
  // A matrix that does not expand runs nothing.
  size_t legsOf(const model::Job& job) const {
    auto combos = model::LookAheadMatrixes(job);
    if (!combos) return 0;
    if (!config_ || config_->Matrix.empty()) return combos->size();
    return selectMatrixes(*combos, config_->Matrix).size();
  }

  // The job runs of one call of the workflow that the job calls from the
  // workspace. Nothing is counted where the call fails (its error comes
  // when it is made) and for workflows read from elsewhere, which are
  // counted when they are read.
  Result<size_t> called(const model::Job& job, size_t depth) {
    auto [type, typeErr] = job.Type();
    if (typeErr || type != model::JobTypeReusableWorkflowLocal) return 0;
    auto root = localWorkflowRoot(config_);
    if (!root || depth >= kMaxCallDepth) return 0;
    auto found = findLocalWorkflow(*root, job.Uses);
    if (!found || std::find(chain_.begin(), chain_.end(), found->id) != chain_.end()) return 0;
    {
      std::lock_guard lock(bounds_.mu);
      if (auto it = bounds_.calledRuns.find(found->id); it != bounds_.calledRuns.end()) return it->second;
    }
    std::shared_ptr<model::Plan> planned;
    Error readErr = withCloneReadLock(*root, common::Executor([&](const Context&) -> Error {
      auto made = model::LookAheadPlan(found->path, "workflow_call");
      if (!made) return made.error();
      planned = *made;
      return {};
    }))(ctx_);
    if (readErr) return 0;
    chain_.push_back(found->id);
    auto n = plan(*planned, depth + 1);
    chain_.pop_back();
    if (!n) return n;
    std::lock_guard lock(bounds_.mu);
    bounds_.calledRuns.emplace(found->id, *n);
    return n;
  }

  const Context& ctx_;
  const Config* config_;
  runBounds& bounds_;
  const size_t room_;
  std::vector<std::string> chain_;  // the workflows being counted, outermost first
};

}  // namespace

Error lookAheadJobRuns(const Context& ctx, const Config* config, const model::Plan& plan) {
  runBounds* bounds = boundsOf(ctx);
  if (!bounds) return {};
  const size_t counted = bounds->counted.load();
  auto n = lookAhead(ctx, config, *bounds, counted >= kMaxJobRuns ? 0 : kMaxJobRuns - counted).plan(plan, 0);
  return n ? Error() : n.error();
}

Error runWithinBounds(const Context& ctx, const Config* config, const model::Plan& plan,
                      const common::Executor& stages) {
  if (boundsOf(ctx)) return stages(ctx);
  auto bounds = std::make_shared<runBounds>();
  auto [runCtx, cancel] = support::WithCancel(ctx);
  // The pool ends the run through a cancel that lives as long as the run.
  auto end = std::make_shared<support::CancelFunc>(cancel);
  bounds->pool = std::make_shared<common::WorkerPool>(kRunThreads - 1, [weak = std::weak_ptr(end)] {
    if (auto c = weak.lock()) (*c)();
  });
  Context run = common::WithWorkerPool(support::WithValue(runCtx, boundsKey, bounds), bounds->pool);
  Error err = lookAheadJobRuns(run, config, plan);
  if (!err) err = stages(run);
  cancel();
  if (Error failure = bounds->pool->Failure()) return failure;
  return err;
}

Error countJobRuns(const Context& ctx, const model::Workflow& workflow, size_t n) {
  runBounds* bounds = boundsOf(ctx);
  if (!bounds || bounds->counted.fetch_add(n) + n <= kMaxJobRuns) return {};
  return pastTheBound(workflow);
}

}  // namespace vellicor::runner
