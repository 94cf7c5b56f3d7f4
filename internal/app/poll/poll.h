// The poller: asks the instance for tasks on runner.capacity polling
// threads that share one fetch rate limit and one tasks version, hands
// each task to the task runner, and shuts down within a time-out.
// Poll or PollOnce runs on one thread of the caller's; Shutdown is called
// from another thread, once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/pkg/config/config.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace runner::v1 {
class Task;
}
namespace vellicor::client {
class Client;
}
namespace vellicor::run {
class Runner;
}

namespace vellicor::poll {

// Runs one task to its end; an error of kind run::JobCutShort tells that
// the end of the context cut the task's job short.
using RunFunc = std::function<support::Error(const support::Context&, const ::runner::v1::Task&)>;

// Allows one fetch per interval across every polling thread (a bucket of
// one token, full at the start); no limit for an interval of 0 or less.
class Limiter {
 public:
  explicit Limiter(std::chrono::nanoseconds interval) : interval_(interval) {}
  // Waits for a token; fails when ctx ends first.
  support::Error Wait(const support::Context& ctx);

 private:
  std::mutex mu_;
  std::chrono::nanoseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> next_;  // guarded by mu_
};

class Poller {
 public:
  // Use New.
  Poller(std::shared_ptr<const config::Config> cfg, std::shared_ptr<const client::Client> client, RunFunc run);
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts runner.capacity polling threads and blocks until every one
  // has ended. When the system refuses a thread, polling stops, the
  // threads already started end, and the error says so.
  support::Error Poll();
  // One polling pass on the calling thread: fetches until one task
  // arrives and runs it, or until polling stops.
  void PollOnce();
  // Stops polling and waits for running tasks, cancelling them when ctx
  // ends first; then returns ctx's error when a job was cut short, and
  // success when none was (a task that was only sending its final report
  // cut nothing short).
  support::Error Shutdown(const support::Context& ctx);

 private:
  friend struct PollerTesting;
  void poll(Limiter& limiter);
  void pollOnce(Limiter& limiter);
  void runTaskWithRecover(const support::Context& ctx, const ::runner::v1::Task& task);
  std::optional<::runner::v1::Task> fetchTask(const support::Context& ctx);
  void setDone();
  bool waitDone(const support::Context& ctx);

  std::shared_ptr<const client::Client> client;
  RunFunc runner;
  std::shared_ptr<const config::Config> cfg;
  std::atomic<int64_t> tasksVersion{0};
  support::Context pollingCtx;
  support::CancelFunc shutdownPolling;
  support::Context jobsCtx;
  support::CancelFunc shutdownJobs;
  // Set when a task's job was cut short by the end of jobsCtx.
  std::atomic<bool> jobsCancelled{false};

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;  // guarded by doneMu

  // Tests: called before each polling thread is started; may throw as a
  // refused thread start does.
  std::function<void()> beforeThreadStart;
};

std::shared_ptr<Poller> New(std::shared_ptr<const config::Config> cfg, std::shared_ptr<const client::Client> client,
                            std::shared_ptr<run::Runner> runner);

}  // namespace vellicor::poll
