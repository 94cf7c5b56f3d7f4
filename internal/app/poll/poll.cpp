/*
 * Runs the poller's fetch-and-run loop. Poll starts the polling threads, which share one Limiter
 * and one tasksVersion; each thread waits for a token, fetches, runs at most one task on jobsCtx,
 * and repeats until pollingCtx ends. Shutdown first ends pollingCtx and waits on doneCv for
 * setDone, which Poll and PollOnce call only after their polling has finished. If its context ends
 * first, Shutdown cancels jobsCtx, waits again, and fails only when jobsCancelled was set.
 */
#include "internal/app/poll/poll.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/app/run/runner.h"
#include "internal/pkg/client/client.h"
#include "protocol/runner/v1/messages.pb.h"
#include "support/gofmt/gofmt.h"
#include "support/log/log.h"

namespace vellicor::poll {

using support::Error;
namespace log = support::log;

Error Limiter::Wait(const support::Context& ctx) {
  // A context that has already ended fails here, before a slot is reserved.
  if (Error err = ctx.Err()) return err;
  if (interval_ <= std::chrono::nanoseconds::zero()) return Error();
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Each caller reserves the next free slot and moves next_ one interval on; with 100ms, a call
    // at 0ms gets slot 0 and sets next_ to 100ms, and a call at 10ms gets slot 100ms, sets next_
    // to 200ms and sleeps 90ms.
    at = next_ && *next_ > now ? *next_ : now;
    next_ = at + interval_;
  }
  const auto wait = at - std::chrono::steady_clock::now();
  if (wait > std::chrono::nanoseconds::zero() && ctx.WaitFor(wait)) {
    // The wait ended early: give the reserved token back.
    std::lock_guard lock(mu_);
    // The slot is given back only if no later caller has reserved after this one; otherwise next_
    // stays as it is, and this slot goes unused.
    if (next_ && *next_ == at + interval_) next_ = at;
    return ctx.Err();
  }
  return Error();
}

Poller::Poller(std::shared_ptr<const config::Config> c, std::shared_ptr<const client::Client> cl, RunFunc run)
    : client(std::move(cl)), runner(std::move(run)), cfg(std::move(c)) {
  // The two contexts are independent: ending polling leaves running jobs alone, and only
  // Shutdown's time-out path ends jobsCtx.
  std::tie(pollingCtx, shutdownPolling) = support::WithCancel(support::Context::Background());
  std::tie(jobsCtx, shutdownJobs) = support::WithCancel(support::Context::Background());
}

std::shared_ptr<Poller> New(std::shared_ptr<const config::Config> cfg, std::shared_ptr<const client::Client> client,
                            std::shared_ptr<run::Runner> runner) {
  // The lambda holds a shared_ptr, so the Runner lives as long as the Poller's RunFunc.
  RunFunc run = [runner](const support::Context& ctx, const ::runner::v1::Task& task) {
    return runner->Run(ctx, task);
  };
  return std::make_shared<Poller>(std::move(cfg), std::move(client), std::move(run));
}

void Poller::setDone() {
  std::lock_guard lock(doneMu);
  done = true;
  doneCv.notify_all();
}

Error Poller::Poll() {
  Limiter limiter(cfg->Runner.FetchInterval);
  std::vector<std::thread> threads;
  // A capacity of 0 or less still runs one polling thread.
  const int64_t capacity = std::max<int64_t>(cfg->Runner.Capacity, 1);
  Error err;
  for (int64_t i = 0; i < capacity; ++i) {
    try {
      if (beforeThreadStart) beforeThreadStart();
      // The limiter is captured by reference; this holds because every thread is joined before
      // Poll returns.
      threads.emplace_back([this, &limiter] { poll(limiter); });
    } catch (const std::system_error& ex) {
      err = support::gofmt::Errorf("cannot start polling thread %d of %d: %s", i + 1, capacity, std::string(ex.what()));
      // Ends the threads already started, so that the joins below finish.
      shutdownPolling();
      break;
    }
  }
  for (auto& t : threads) t.join();
  // This runs after the joins, so Shutdown wakes only when no polling thread can start another
  // task.
  setDone();
  return err;
}

void Poller::PollOnce() {
  Limiter limiter(cfg->Runner.FetchInterval);
  pollOnce(limiter);
  setDone();
}

void Poller::poll(Limiter& limiter) {
  for (;;) {
    pollOnce(limiter);
    // The stop is checked only after a task, so a thread stopped mid-task finishes it first, under
    // jobsCtx.
    if (pollingCtx.Done()) return;
  }
}

void Poller::pollOnce(Limiter& limiter) {
  for (;;) {
    if (Error err = limiter.Wait(pollingCtx)) {
      // Once pollingCtx has ended this is the normal way out, so it is logged only at debug level.
      if (pollingCtx.Done()) log::Std().WithError(err).Debug("limiter wait failed");
      return;
    }
    auto task = fetchTask(pollingCtx);
    // No task, or a failed fetch: try again, paced by the limiter.
    if (!task) continue;
    runTaskWithRecover(jobsCtx, *task);
    return;
  }
}

void Poller::runTaskWithRecover(const support::Context& ctx, const ::runner::v1::Task& task) {
  // A task that ends by a fault once ctx has ended may have been cut short.
  struct NoteFault {
    const support::Context& ctx;
    std::atomic<bool>& cut;
    bool ended = false;
    ~NoteFault() {
      // Runs at function exit, after any catch: ended is set only when the runner returned, so a
      // throw after ctx has ended counts as a job cut short.
      if (!ended && ctx.Done()) cut.store(true);
    }
  } noteFault{ctx, jobsCancelled};
  try {
    Error err = runner(ctx, task);
    noteFault.ended = true;
    if (support::Is(err, run::JobCutShort)) {
      jobsCancelled.store(true);
    } else if (err) {
      log::Std().WithError(err).Error("failed to run task");
    }
  } catch (const std::exception& ex) {
    log::Std()
        .WithField("error", support::gofmt::Sprintf("panic: %v", std::string(ex.what())))
        .Error("panic in runTaskWithRecover");
  } catch (...) {
    log::Std().WithField("error", "panic: unknown exception").Error("panic in runTaskWithRecover");
  }
}

std::optional<::runner::v1::Task> Poller::fetchTask(const support::Context& ctx) {
  auto [reqCtx, cancel] = support::WithTimeout(ctx, cfg->Runner.FetchTimeout);
  support::CancelAtEnd cancelAtEnd(cancel);
  int64_t v = tasksVersion.load();
  ::runner::v1::FetchTaskRequest req;
  req.set_tasks_version(v);
  auto resp = client->FetchTask(reqCtx, req);
  if (!resp) {
    // A fetch that simply ran out of its time-out is routine and is not logged.
    if (!support::Is(resp.error(), support::DeadlineExceeded)) {
      log::Std().WithError(resp.error()).Error("failed to fetch task");
    }
    return std::nullopt;
  }
  // Raises the shared version only if no other thread changed it since it was read; a lower answer
  // leaves it as it is.
  if (resp->tasks_version() > v) tasksVersion.compare_exchange_strong(v, resp->tasks_version());
  if (!resp->has_task()) return std::nullopt;
  int64_t answered = resp->tasks_version();
  // After a task is handed out, the version drops to 0, but only if it still equals the answered
  // one.
  tasksVersion.compare_exchange_strong(answered, 0);
  return resp->task();
}

bool Poller::waitDone(const support::Context& ctx) {
  // Wakes the wait when ctx ends (at once when it has ended already, so it
  // is registered before the lock is taken).
  auto reg = ctx.OnCancel([this] {
    std::lock_guard l(doneMu);
    doneCv.notify_all();
  });
  std::unique_lock lock(doneMu);
  doneCv.wait(lock, [&] { return done || ctx.Done(); });
  return done;
}

Error Poller::Shutdown(const support::Context& ctx) {
  shutdownPolling();
  // Success as soon as polling finishes within ctx.
  if (waitDone(ctx)) return Error();
  {
    std::lock_guard lock(doneMu);
    // done may have been set just as ctx ended; it still counts as finishing in time.
    if (done) return Error();
  }
  // A polling thread may hold a task it fetched just before polling
  // stopped: the jobs are cancelled whether or not one is running, and
  // the shutdown fails only when a job was cut short.
  shutdownJobs();
  (void)waitDone(support::Context::Background());  // waits until done; the answer is always true
  // With a time-out of 0 and only idle threads, nothing was cut short, so shutdown still succeeds.
  if (!jobsCancelled.load()) return Error();
  return ctx.Err();
}

}  // namespace vellicor::poll
