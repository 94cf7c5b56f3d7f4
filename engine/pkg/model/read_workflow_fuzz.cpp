// Feeds arbitrary bytes to the workflow and action readers and to every
// accessor of what they read: none of it may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/pkg/model/action.h"
#include "engine/pkg/model/workflow.h"
#include "support/log/log.h"

// Runs each input through ReadWorkflow and, when that yields a workflow, through its trigger
// accessors and the job, strategy and step accessors of each job. The same text then goes to
// ReadAction. Every result is discarded, so only a crash or a hang counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellicor;
  // A function-local static runs this setup once. The empty hook turns off decode reporting and
  // the logger discards its output, so the error paths still run but print nothing.
  static const bool quiet = [] {
    model::SetOnDecodeNodeError({});
    support::log::StandardLogger()->SetOutputDiscard();
    return true;
  }();
  (void)quiet;
  // Views the bytes without copying them; a zero size gives an empty text.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto w = model::ReadWorkflow(text, "fuzz.yml")) {
    // The result holds a shared_ptr, so two dereferences reach the Workflow.
    auto& wf = **w;
    wf.On();
    wf.OnSchedule();
    wf.WorkflowDispatchConfig();
    wf.WorkflowCallConfig();
    for (const auto& id : wf.GetJobIDs()) {
      // GetJob also writes the default Name and If into the job, so those writes run here too.
      auto job = wf.GetJob(id);
      if (!job) continue;
      job->Needs();
      job->RunsOn();
      job->Container();
      job->Environment();
      job->Secrets();
      job->Matrix();
      job->Type();
      // Strategy is null when the job has no `strategy`.
      if (job->Strategy) {
        job->Strategy->GetFailFast();
        job->Strategy->GetMaxParallel();
      }
      for (const auto& step : job->Steps) {
        if (!step) continue;
        step->GetEnv();
        step->Type();
        step->ShellCommand();
      }
    }
  }
  (void)model::ReadAction(text, "action.yml");
  return 0;
}
