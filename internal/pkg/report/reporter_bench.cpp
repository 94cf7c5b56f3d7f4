// A task streaming 100,000 log lines: rows per second reaching the
// instance (a local Connect stub that stores them) and the process's peak
// memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>

#include "internal/pkg/client/client.h"
#include "internal/pkg/report/reporter.h"
#include "protocol/connect/testing/stub_server.h"
#include "protocol/runner/v1/messages.pb.h"

namespace vellicor::report {
namespace {

using connect::testing::StubReply;
using connect::testing::StubRequest;
using connect::testing::StubServer;

// Each iteration builds a fresh reporter against one shared stub, fires `lines` main-stage raw
// entries of step 0 through the hook, then closes it. The timed part therefore covers masking,
// queuing, the periodic sends every 100 ms and the final report.
void BM_StreamLogLines(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::atomic<int64_t> stored{0};
  // The stub acknowledges every row it is sent (ack_index = index + rows), so the pending rows
  // always drain; any other call gets an empty UpdateTaskResponse.
  StubServer server([&](const StubRequest& r) {
    if (r.target.ends_with("/UpdateLog")) {
      ::runner::v1::UpdateLogRequest req;
      (void)req.ParseFromString(r.body);
      stored += req.rows_size();
      ::runner::v1::UpdateLogResponse resp;
      resp.set_ack_index(req.index() + req.rows_size());
      return StubReply::Proto(resp.SerializeAsString());
    }
    return StubReply::Proto(::runner::v1::UpdateTaskResponse().SerializeAsString());
  });
  // A true result of Start means the server did not start, and the benchmark then reports an error
  // instead of a timing.
  if (server.Start()) {
    state.SkipWithError("no stub server");
    return;
  }
  auto cl = client::New(server.URL(), false, "u", "t", "v");
  ::runner::v1::Task task;
  task.set_id(1);
  (*task.mutable_secrets())["S"] = "hidden-value";
  for (auto _ : state) {
    // Reset on each iteration, so the rows_stored counter reflects only the last iteration,
    // including any row Close adds.
    stored = 0;
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    Options options;
    options.interval = std::chrono::milliseconds(100);
    auto r = NewReporter(ctx, cancel, cl, task, options);
    r->ResetSteps(1);
    r->RunDaemon();
    for (int i = 0; i < lines; ++i) {
      support::log::Entry e;
      e.message = "line " + std::to_string(i) + " of the step's output, with hidden-value inside";
      e.level = support::log::Level::Info;
      e.data() = {{"stage", "Main"}, {"stepNumber", 0}, {"raw_output", true}};
      (void)r->Fire(e);  // the hook never fails
    }
    (void)r->Close("");  // counted through the stub
    cancel();
  }
  server.Stop();
  // On Linux ru_maxrss is the peak resident size in kilobytes, so dividing by 1024 gives
  // megabytes.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // kIsRate divides by the elapsed time, giving the rate of lines over all iterations.
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(lines) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["rows_stored"] = static_cast<double>(stored.load());
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
// Timed by wall clock, because much of the work runs on the reporter's own threads.
BENCHMARK(BM_StreamLogLines)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vellicor::report

BENCHMARK_MAIN();
