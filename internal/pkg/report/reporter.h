// The reporter of one task: it keeps the task's state (result, steps, times
// and log positions) and the log rows the instance has not acknowledged
// yet, fed by the job loggers through its log hook, and sends both to the
// instance once a second and a last time when the task ends. Secret values
// are replaced by "***" in every row it sends and in every entry it echoes
// to the process log.
// Every member may be called from any thread; Fire may block its caller
// while the task's pending rows fill both of their bounds (see Fire).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/gofmt/gofmt.h"
#include "support/log/log.h"

namespace runner::v1 {
class Task;
class TaskState;
class LogRow;
}  // namespace runner::v1

namespace vellicor::client {
class Client;
}

namespace vellicor::common {
class RunMasks;
}

namespace vellicor::report {

// The wait before attempt k + 1 (k from 1) of the final report: 100 ms *
// 2^(k-1) plus a random extra below 100 ms, so about 51 s of waiting
// before the tenth attempt.
std::chrono::nanoseconds DefaultRetryWait(int k);

// Settings of the daemon and of tests; the defaults are the reporter's own.
struct Options {
  // The time of the rows the runner writes itself and of the stop time
  // Close settles; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // The pause between the end of one periodic report and the next.
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // The wait before attempt k + 1 of the final report; DefaultRetryWait
  // when empty.
  std::function<std::chrono::nanoseconds(int k)> retryWait;
  // The bound of each call to the instance, so that an instance that
  // stalls in the middle of an answer holds up no report for longer.
  std::chrono::nanoseconds callTimeout = std::chrono::seconds(30);
  // The final report runs under a context of its own, so that a task
  // ended by a cancellation or its time-out still sends its last rows and
  // its final state with every attempt. Only the daemon's shutdown bounds
  // it: once `shutdown` has ended (the poller cut its jobs short), what is
  // left of the report has finalTimeout at most.
  support::Context shutdown;
  std::chrono::nanoseconds finalTimeout = std::chrono::seconds(10);
  // The most bytes of pending rows held in memory, and the most bytes of
  // them in a file of the task's own, made in the first of spoolDirs that
  // takes it (see RowSpool). When both are reached, the log hook waits for
  // the instance to take rows, and the job's output waits with it, until
  // the task ends.
  std::size_t memoryRowBytes = 4 << 20;
  std::vector<std::string> spoolDirs;
  std::size_t spoolBytes = 0;
};

// The number of attempts Close makes at the final report.
inline constexpr int FinalReportAttempts = 10;
// The most rows one UpdateLog request carries, and the most bytes of rows
// (unless one row alone is larger); more pending rows go in several
// requests.
inline constexpr std::size_t MaxRowsPerRequest = 1000;
inline constexpr std::size_t MaxRequestRowBytes = 4 << 20;
// Outputs with longer names or values are not sent.
inline constexpr std::size_t MaxOutputNameBytes = 255;
inline constexpr std::size_t MaxOutputValueBytes = 1024 * 1024;

class Reporter final : public support::log::Hook {
 public:
  // Use NewReporter.
  Reporter(support::Context ctx, support::CancelFunc cancel, std::shared_ptr<const client::Client> client,
           const ::runner::v1::Task& task, Options options);
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The log hook: every level, and an entry handler that never fails and
  // never calls the network. An error entry of a step's main stage gets
  // "raw_output" set to true in the entry itself. While the pending rows
  // fill both of their bounds it waits, under no lock of the sender's, for
  // the periodic sender to make room, so that the step that logs waits on
  // its writes; the log then holds a row that says so, before the entry's
  // own. Once the task context has ended it waits no more: rows past the
  // bounds are dropped then, and counted in a row that Close adds. Once
  // Close has begun, no entry adds a row (the final report sends what is
  // pending then); a hook waiting then goes on at once.
  std::vector<support::log::Level> Levels() const;
  bool Wants(support::log::Level level) const override;
  support::Error Fire(support::log::Entry& entry) override;

  // Adds a row written by the runner itself (dropped while steps run).
  template <class... A>
  void Logf(std::string_view format, const A&... args) {
    addRunnerRow(support::gofmt::Sprintf(format, args...));
  }
  // Adds n step states with the ids 0 to n-1.
  void ResetSteps(int n);

  // Sends the rows and the state at once, then goes on once a second
  // until Close, the end of the task context or the reporter's
  // destruction. Rows and state go on threads of their own, each pausing
  // a second after its last call, so that a slow instance or a backlog of
  // rows never holds up the state, whose answer carries a cancellation.
  // Errors of the periodic reports are ignored.
  void RunDaemon();
  // UpdateLog calls with the rows pending now, at most MaxRowsPerRequest
  // in each; acknowledged rows leave. noMore is set on the request that
  // carries the last of them.
  support::Error ReportLog(bool noMore);
  // One UpdateTask call with a copy of the state and the outputs not yet
  // confirmed; an answer that the task is cancelled cancels the task
  // context.
  support::Error ReportState();
  // Records the job outputs to send; the first value given for a name wins.
  void SetOutputs(const std::map<std::string, std::string>& outputs);
  // Ends the report: stops the periodic reporting, settles a missing job
  // result (adding the last words, or "Early termination", as a row), then
  // sends the last rows with no_more and the final state, at most
  // FinalReportAttempts times (see Options::shutdown for the bound). A task
  // whose context ended before its job did, by a cancellation of the
  // instance, its time-out or the daemon's shutdown, is reported
  // cancelled, and so are its steps that had not finished. When the rows
  // cannot be delivered in those attempts (or within the first part of
  // the shutdown's bound), the final state is still sent, with its own
  // attempts: the log then ends with a row saying that it is incomplete
  // (if that row can still go), and the process log warns of it. Rows it
  // could not deliver are dropped with it, and their file is closed.
  support::Error Close(std::string_view lastWords);

  // The task's masks (its tokens and secrets), which every line of the
  // task's run hides: the engine's run takes them as its own.
  std::shared_ptr<const common::RunMasks> Masks() const;

  // Copies of the current state and of the pending rows.
  ::runner::v1::TaskState State() const;
  std::vector<::runner::v1::LogRow> PendingRows() const;
  // The log position of the first pending row.
  int64_t LogOffset() const;

 private:
  struct Impl;
  void addRunnerRow(std::string text);
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Reporter> NewReporter(support::Context ctx, support::CancelFunc cancel,
                                      std::shared_ptr<const client::Client> client, const ::runner::v1::Task& task,
                                      Options options = {});

}  // namespace vellicor::report
