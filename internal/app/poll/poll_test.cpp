/*
 * Tests the poller against a client that only answers fetches from a queue. The Limiter test times
 * its tokens. The Poller tests check how tasksVersion follows the answers, how capacity bounds the
 * tasks running at once, that a fault does not stop polling, and that a refused thread ends Poll
 * with an error. The Shutdown tests pair a time-out with a runner that blocks until jobsCtx ends,
 * then check that Shutdown fails only for a job cut short.
 */
#include "internal/app/poll/poll.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>

#include "internal/app/run/runner.h"
#include "internal/pkg/client/client.h"
#include "protocol/ping/v1/messages.pb.h"
#include "protocol/runner/v1/messages.pb.h"

namespace vellicor::poll {
namespace {

using namespace std::chrono_literals;
using ::runner::v1::FetchTaskResponse;

// An instance stand-in for the fetch answers only: the poller's own logic
// (versions, limiter, shutdown) is tested here; the real peer in the
// service's end-to-end tests.
class FakeClient final : public client::Client {
 public:
  // Guards answers and sent, which every polling thread reaches through the const FetchTask.
  mutable std::mutex mu;
  mutable std::deque<FetchTaskResponse> answers;
  mutable std::vector<int64_t> sent;

  std::string Address() const override { return "http://fake"; }
  bool Insecure() const override { return false; }
  support::Result<FetchTaskResponse> FetchTask(const support::Context& ctx,
                                               const ::runner::v1::FetchTaskRequest& req) const override {
    std::unique_lock lock(mu);
    // Every request's tasks_version is recorded, including those that get an empty answer.
    sent.push_back(req.tasks_version());
    if (answers.empty()) {
      lock.unlock();
      (void)ctx.WaitFor(50ms);
      return FetchTaskResponse();
    }
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  // The other client calls always fail; the poller does not reach them in these tests.
  template <class R>
  static support::Result<R> none() {
    return std::unexpected(support::Error::New("not used"));
  }
  support::Result<::runner::v1::DeclareResponse> Declare(const support::Context&,
                                                         const ::runner::v1::DeclareRequest&) const override {
    return none<::runner::v1::DeclareResponse>();
  }
  support::Result<::ping::v1::PingResponse> Ping(const support::Context&,
                                                 const ::ping::v1::PingRequest&) const override {
    return none<::ping::v1::PingResponse>();
  }
  support::Result<::runner::v1::RegisterResponse> Register(const support::Context&,
                                                           const ::runner::v1::RegisterRequest&) const override {
    return none<::runner::v1::RegisterResponse>();
  }
  support::Result<::runner::v1::UpdateLogResponse> UpdateLog(const support::Context&,
                                                             const ::runner::v1::UpdateLogRequest&) const override {
    return none<::runner::v1::UpdateLogResponse>();
  }
  support::Result<::runner::v1::UpdateTaskResponse> UpdateTask(const support::Context&,
                                                               const ::runner::v1::UpdateTaskRequest&) const override {
    return none<::runner::v1::UpdateTaskResponse>();
  }
};

FetchTaskResponse answer(int64_t version, int64_t taskID = 0) {
  FetchTaskResponse r;
  r.set_tasks_version(version);
  // A taskID of 0 means the answer carries no task.
  if (taskID) r.mutable_task()->set_id(taskID);
  return r;
}

std::shared_ptr<config::Config> cfgWith(int capacity, std::chrono::nanoseconds interval) {
  auto c = std::make_shared<config::Config>();
  c->Runner.Capacity = capacity;
  c->Runner.FetchInterval = interval;
  // The long fetch time-out keeps the context's deadline out of the fake's 50ms wait.
  c->Runner.FetchTimeout = 5s;
  return c;
}

TEST(Limiter, FirstTokenAtOnceThenOnePerInterval) {
  Limiter l(100ms);
  auto start = std::chrono::steady_clock::now();
  // An empty Error converts to false, so this means the first token was granted.
  ASSERT_FALSE(l.Wait(support::Context::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  ASSERT_FALSE(l.Wait(support::Context::Background()));
  // 90ms rather than 100ms leaves room for clock rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  cancel();
  // A cancelled context fails before any slot is reserved.
  EXPECT_TRUE(l.Wait(ctx));
  Limiter unlimited(0ns);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(unlimited.Wait(support::Context::Background()));
}

TEST(Poller, TasksVersionFollowsTheAnswers) {
  auto cl = std::make_shared<FakeClient>();
  cl->answers = {answer(5), answer(3), answer(5, 9), answer(7)};
  std::vector<int64_t> ran;
  Poller p(cfgWith(1, 0ns), cl, [&](const support::Context&, const ::runner::v1::Task& t) {
    ran.push_back(t.id());
    return support::Error();
  });
  p.PollOnce();
  ASSERT_EQ(ran, (std::vector<int64_t>{9}));
  // 0 at first; 5 from then on, a lower answer leaves it; the task drops it to 0.
  EXPECT_EQ(cl->sent, (std::vector<int64_t>{0, 5, 5}));
  // PollOnce has already called setDone, so Shutdown returns at once.
  EXPECT_FALSE(p.Shutdown(support::Context::Background()));
}

TEST(Poller, CapacityBoundsTheTasksAtOnce) {
  auto cl = std::make_shared<FakeClient>();
  // Eight tasks, each with version 0, so the version never moves.
  for (int i = 1; i <= 8; ++i) cl->answers.push_back(answer(0, i));
  std::atomic<int> now{0}, most{0}, done{0};
  Poller p(cfgWith(3, 0ns), cl, [&](const support::Context&, const ::runner::v1::Task&) {
    int n = ++now;
    int m = most.load();
    // Raises most to n unless another thread has already stored a higher count.
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    // Each task takes 30ms, long enough for the three polling threads to overlap.
    std::this_thread::sleep_for(30ms);
    --now;
    ++done;
    return support::Error();
  });
  std::thread t([&] { EXPECT_FALSE(p.Poll()); });
  while (done.load() < 8) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(p.Shutdown(support::Context::Background()));
  t.join();
  // With capacity 3, no more than three tasks ran at the same moment.
  EXPECT_EQ(most.load(), 3);
}

TEST(Poller, ShutdownCancelsJobsPastTheTimeout) {
  // With 0ms the time-out has passed before Shutdown starts waiting; with 100ms it passes while
  // the job still blocks.
  for (auto timeout : {0ms, 100ms}) {
    auto cl = std::make_shared<FakeClient>();
    cl->answers = {answer(0, 1)};
    std::atomic<bool> started{false}, sawCancel{false};
    Poller p(cfgWith(1, 0ns), cl, [&](const support::Context& ctx, const ::runner::v1::Task&) {
      started = true;
      // Blocks until Shutdown cancels jobsCtx.
      ctx.Wait();
      sawCancel = true;
      return support::Error::New(run::JobCutShort, "job cut short");
    });
    std::thread t([&] { EXPECT_FALSE(p.Poll()); });
    while (!started.load()) std::this_thread::sleep_for(5ms);
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), timeout);
    support::Error err = p.Shutdown(ctx);
    // Cutting the job short makes Shutdown fail with the time-out's own error.
    EXPECT_TRUE(support::Is(err, support::DeadlineExceeded)) << err.Message();
    EXPECT_TRUE(sawCancel.load());
    t.join();
  }
}

// A task whose job has ended and that goes on sending its final report
// past the time-out is cancelled like a running job, but cut no job short;
// a fault once the context has ended may have.
TEST(Poller, ShutdownFailsOnlyWhenAJobWasCutShort) {
  // Each case names how a cancelled task ends and whether Shutdown must then fail.
  struct Case {
    std::string name;
    std::function<support::Error()> end;  // how the task ends once cancelled
    bool cut;
  };
  const std::vector<Case> cases = {
      {"final report only", [] { return support::Error(); }, false},
      {"the job cut short", [] { return support::Error::New(run::JobCutShort, "job cut short"); }, true},
      {"another error", [] { return support::Error::New("task 1 is already running"); }, false},
      {"a fault", []() -> support::Error { throw std::runtime_error("boom"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = std::make_shared<FakeClient>();
    cl->answers = {answer(0, 1)};
    std::atomic<bool> started{false};
    Poller p(cfgWith(1, 0ns), cl, [&](const support::Context& ctx, const ::runner::v1::Task&) {
      started = true;
      ctx.Wait();
      return c.end();
    });
    std::thread t([&] { EXPECT_FALSE(p.Poll()); });
    while (!started.load()) std::this_thread::sleep_for(5ms);
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 50ms);
    support::Error err = p.Shutdown(ctx);
    EXPECT_EQ(static_cast<bool>(err), c.cut) << err.Message();
    if (c.cut) {
      // A failing Shutdown reports its context's deadline.
      EXPECT_TRUE(support::Is(err, support::DeadlineExceeded)) << err.Message();
    }
    t.join();
  }
}

TEST(Poller, ShutdownOfIdlePollingSucceeds) {
  // A time-out of 0 has passed before the polling threads notice the stop:
  // with no job running, nothing was cancelled.
  for (std::chrono::milliseconds timeout : {0ms, 5000ms}) {
    auto cl = std::make_shared<FakeClient>();
    // Two threads with a 10ms interval and an empty queue, so no task ever runs.
    Poller p(cfgWith(2, 10ms), cl, [](const support::Context&, const ::runner::v1::Task&) { return support::Error(); });
    std::thread t([&] { EXPECT_FALSE(p.Poll()); });
    std::this_thread::sleep_for(50ms);
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), timeout);
    support::Error err = p.Shutdown(ctx);
    EXPECT_FALSE(err) << timeout.count() << "ms: " << err.Message();
    t.join();
  }
}

TEST(Poller, APanicInRunDoesNotStopPolling) {
  auto cl = std::make_shared<FakeClient>();
  cl->answers = {answer(0, 1), answer(0, 2)};
  std::atomic<int> calls{0};
  Poller p(cfgWith(1, 0ns), cl, [&](const support::Context&, const ::runner::v1::Task& t) -> support::Error {
    ++calls;
    // The thrown exception is caught and logged by runTaskWithRecover, and the thread fetches
    // again.
    if (t.id() == 1) throw std::runtime_error("boom");
    return support::Error();
  });
  std::thread th([&] { EXPECT_FALSE(p.Poll()); });
  while (calls.load() < 2) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(p.Shutdown(support::Context::Background()));
  th.join();
}

}  // namespace
}  // namespace vellicor::poll

namespace vellicor::poll {

// A friend of Poller, so tests can set its private beforeThreadStart.
struct PollerTesting {
  static void RefuseThreadsAfter(Poller& p, int n) {
    p.beforeThreadStart = [left = n]() mutable {
      // Allows n starts, then throws the error a refused thread start gives; with n=2, the calls
      // leave 2→1 and 1→0, and the third finds 0 and throws.
      if (left-- <= 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  }
};

namespace {

// A thread the system refuses ends polling with an error, not the
// process: the threads already started end and Poll returns.
TEST(Poller, ARefusedThreadStopsPollingWithAnError) {
  auto cl = std::make_shared<FakeClient>();
  Poller p(cfgWith(5, 0ns), cl, [](const support::Context&, const ::runner::v1::Task&) { return support::Error(); });
  PollerTesting::RefuseThreadsAfter(p, 2);
  support::Error err = p.Poll();
  ASSERT_TRUE(err);
  // Threads 1 and 2 started, thread 3 was refused, and the count is the capacity of 5.
  EXPECT_TRUE(err.Message().starts_with("cannot start polling thread 3 of 5: ")) << err.Message();
  // Poll has already called setDone, so Shutdown succeeds at once.
  EXPECT_FALSE(p.Shutdown(support::Context::Background()));
}

}  // namespace
}  // namespace vellicor::poll
