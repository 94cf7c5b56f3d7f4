#include "engine/pkg/common/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/executor_testing.h"

namespace vellicor::common {
namespace {

using support::CanceledError;
using support::Error;

Executor record(std::vector<int>& log, int id, Error result = {}) {
  return Executor([&log, id, result](const Context&) {
    log.push_back(id);
    return result;
  });
}

struct CapturedLogger {
  std::shared_ptr<support::log::Logger> logger = std::make_shared<support::log::Logger>();
  std::shared_ptr<support::StringWriter> out = std::make_shared<support::StringWriter>();
  CapturedLogger() {
    auto f = std::make_shared<support::log::TextFormatter>();
    f->DisableTimestamp = true;
    logger->SetFormatter(f);
    logger->SetOutput(out);
    logger->SetLevel(support::log::Level::Debug);
  }
};

TEST(Pipeline, EmptyAndAbsentEntriesSucceed) {
  EXPECT_FALSE(NewPipelineExecutor({})(Context()));
  EXPECT_FALSE(NewPipelineExecutor({Executor(), Executor()})(Context()));
}

TEST(Pipeline, FirstErrorStopsAndIsReturnedUnchanged) {
  std::vector<int> log;
  Error boom = Error::New("boom");
  Error got = NewPipelineExecutor({record(log, 1), Executor(), record(log, 2, boom), record(log, 3)})(Context());
  EXPECT_TRUE(got.SameAs(boom));
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(Pipeline, ContextTestedBetweenEntriesNotBeforeFirstOrAfterLast) {
  std::vector<int> log;
  auto [ctx, cancel] = support::WithCancel(Context());
  Executor cancelling([&](const Context&) {
    log.push_back(1);
    cancel();
    return Error();
  });
  Error got = NewPipelineExecutor({cancelling, record(log, 2)})(ctx);
  EXPECT_TRUE(Is(got, support::Canceled));
  EXPECT_EQ(log, std::vector<int>{1});
  // Already ended: the first entry still runs; a single entry is returned as is.
  log.clear();
  EXPECT_TRUE(Is(NewPipelineExecutor({record(log, 1), record(log, 2)})(ctx), support::Canceled));
  EXPECT_EQ(log, std::vector<int>{1});
  log.clear();
  EXPECT_FALSE(NewPipelineExecutor({record(log, 7)})(ctx));
  EXPECT_EQ(log, std::vector<int>{7});
}

TEST(Pipeline, WarningIsLoggedAndChainGoesOn) {
  CapturedLogger cl;
  Context ctx = WithLogger(Context(), cl.logger->AsEntry());
  std::vector<int> log;
  EXPECT_FALSE(NewPipelineExecutor({record(log, 1, NewWarning("careful")), record(log, 2)})(ctx));
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_EQ(cl.out->str(), "level=warning msg=careful\n");
}

// A plan runs one executor per stage: a chain of needs as long as a
// workflow may hold many stages, and more, costs no stack.
TEST(Pipeline, LongPipelineRunsInOrderWithoutNesting) {
  constexpr int kLinks = 300000;
  int next = 0;
  bool inOrder = true;
  std::vector<Executor> links;
  for (int i = 0; i < kLinks; ++i) {
    links.emplace_back([&next, &inOrder, i](const Context&) {
      inOrder = inOrder && next == i;
      ++next;
      return Error();
    });
  }
  EXPECT_FALSE(NewPipelineExecutor(std::move(links))(Context()));
  EXPECT_EQ(next, kLinks);
  EXPECT_TRUE(inOrder);
}

TEST(Finally, Messages) {
  Error a = Error::New("A"), b = Error::New("B");
  struct {
    Error main, cleanup;
    std::string want;
  } cases[] = {
      {a, {}, "A"},
      {{}, b, "Error occurred running finally: B (original error: <nil>)"},
      {a, b, "Error occurred running finally: B (original error: A)"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    Error got = NewErrorExecutor(c.main).Finally(NewErrorExecutor(c.cleanup))(Context());
    EXPECT_EQ(got.Message(), c.want);
    EXPECT_FALSE(got.Cause());
  }
  // The clean-up runs on an ended context too.
  auto [ctx, cancel] = support::WithCancel(Context());
  cancel();
  bool ran = false;
  // Only whether the clean-up ran matters here.
  (void)NewErrorExecutor(a).Finally(Executor([&](const Context&) {
    ran = true;
    return Error();
  }))(ctx);
  EXPECT_TRUE(ran);
}

TEST(Conditions, IfIfNotIfBoolAndConditional) {
  std::vector<int> log;
  Conditional yes([](const Context&) { return true; });
  EXPECT_FALSE(record(log, 1).If(yes)(Context()));
  EXPECT_FALSE(record(log, 2).IfNot(yes)(Context()));
  EXPECT_FALSE(record(log, 3).If(yes.Not())(Context()));
  EXPECT_FALSE(record(log, 4).IfBool(true)(Context()));
  EXPECT_FALSE(record(log, 5).IfBool(false)(Context()));
  EXPECT_FALSE(record(log, 6).IfNot(Conditional(Dryrun))(WithDryrun(Context(), false)));
  EXPECT_EQ(log, (std::vector<int>{1, 4, 6}));
  EXPECT_FALSE(NewConditionalExecutor(yes, Executor(), record(log, 9))(Context()));
  EXPECT_FALSE(NewConditionalExecutor(yes.Not(), record(log, 8), record(log, 10))(Context()));
  EXPECT_EQ(log.back(), 10);
}

TEST(InfoDebugExecutors, LogThroughContextLogger) {
  CapturedLogger cl;
  Context ctx = WithLogger(Context(), cl.logger->AsEntry());
  EXPECT_FALSE(NewInfoExecutor("hello %s %d", "x", 3)(ctx));
  EXPECT_FALSE(NewDebugExecutor("dbg %q", "y")(ctx));
  EXPECT_EQ(cl.out->str(), "level=info msg=\"hello x 3\"\nlevel=debug msg=\"dbg \\\"y\\\"\"\n");
}

TEST(Parallel, WorkerLimitIsReachedButNeverExceeded) {
  constexpr int kWorkers = 3;
  std::atomic<int> running = 0, highWater = 0, ran = 0;
  std::barrier sync(kWorkers);
  std::vector<Executor> list;
  for (int i = 0; i < 9; i++) {
    list.emplace_back([&](const Context&) {
      int now = ++running;
      for (int seen = highWater; now > seen && !highWater.compare_exchange_weak(seen, now);) {
      }
      running--;
      sync.arrive_and_wait();  // three at a time, or this never returns
      ran++;
      return Error();
    });
  }
  EXPECT_FALSE(NewParallelExecutor(kWorkers, list)(Context()));
  EXPECT_EQ(ran, 9);
  EXPECT_LE(highWater, kWorkers);
}

TEST(Parallel, OneWorkerRunsInListOrder) {
  std::vector<int> log;
  std::vector<Executor> list;
  for (int i = 0; i < 5; i++) list.push_back(record(log, i));
  EXPECT_FALSE(NewParallelExecutor(1, list)(Context()));
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Parallel, FirstErrorToCompleteWins) {
  std::latch releaseOthers(1);
  auto slowFail = [&](const char* msg) {
    return Executor([&releaseOthers, msg](const Context&) {
      releaseOthers.wait();
      return Error::New(msg);
    });
  };
  // Workers take e0, e1, e2; e2 fails at once, and its worker then runs e3,
  // which lets the other two fail.
  std::vector<Executor> list{slowFail("e0"), slowFail("e1"), NewErrorExecutor(Error::New("e2")),
                             Executor([&](const Context&) {
                               releaseOthers.count_down();
                               return Error();
                             })};
  EXPECT_EQ(NewParallelExecutor(3, list)(Context()).Message(), "e2");
}

TEST(Parallel, ContextErrorWinsOnceAllRan) {
  auto [ctx, cancel] = support::WithCancel(Context());
  std::atomic<int> ran = 0;
  std::vector<Executor> list;
  for (int i = 0; i < 4; i++) {
    list.emplace_back([&, i](const Context&) {
      ran++;
      if (i == 0) cancel();
      return i == 3 ? Error::New("late") : Error();
    });
  }
  EXPECT_TRUE(Is(NewParallelExecutor(2, list)(ctx), support::Canceled));
  EXPECT_EQ(ran, 4);
  EXPECT_TRUE(Is(NewParallelExecutor(2, {})(ctx), support::Canceled));
  EXPECT_FALSE(NewParallelExecutor(2, {})(Context()));
}

TEST(Parallel, ThrowingEntryBecomesItsError) {
  std::vector<Executor> list{Executor([](const Context&) -> Error { throw std::runtime_error("bad"); })};
  EXPECT_EQ(NewParallelExecutor(2, list)(Context()).Message(), "panic: bad");
}

TEST(Parallel, WorkerCountBelowOneIsRaisedAndLoggedOnce) {
  CapturedLogger cl;
  auto std = support::log::StandardLogger();
  auto oldOut = std->Output();
  auto oldLevel = std->GetLevel();
  auto oldFormatter = std->GetFormatter();
  std->SetOutput(cl.out);
  std->SetFormatter(cl.logger->GetFormatter());
  std->SetLevel(support::log::Level::Debug);
  for (int n : {0, -3}) {
    std::vector<int> log;
    Executor e = NewParallelExecutor(n, {record(log, 1), record(log, 2)});
    EXPECT_FALSE(e(Context()));
    EXPECT_FALSE(e(Context()));
    EXPECT_EQ(log, (std::vector<int>{1, 2, 1, 2}));
  }
  std->SetOutput(oldOut);
  std->SetLevel(oldLevel);
  std->SetFormatter(oldFormatter);
  EXPECT_EQ(cl.out->str(), "level=debug msg=\"Parallel tasks (0) below minimum, setting to 1\"\n"
                           "level=debug msg=\"Parallel tasks (-3) below minimum, setting to 1\"\n");
}

// Parallel executors nested three deep, four wide at each level, as jobs
// that call workflows whose jobs call workflows: whatever the pool has,
// every leaf runs, no wait stalls for a thread, and no more threads run
// the work at once than the pool's and the one that runs the outer list.
TEST(WorkerPool, NestedParallelExecutorsStayWithinThePoolAndFinish) {
  for (size_t threads : {0, 1, 3, 16}) {
    auto pool = std::make_shared<WorkerPool>(threads);
    Context ctx = WithWorkerPool(Context(), pool);
    std::atomic<int> leaves = 0, running = 0, most = 0;
    auto leaf = Executor([&](const Context&) {
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // so that leaves overlap
      --running;
      ++leaves;
      return Error();
    });
    std::function<Executor(int)> level = [&](int depth) {
      std::vector<Executor> list;
      for (int i = 0; i < 4; ++i) list.push_back(depth == 0 ? leaf : level(depth - 1));
      return NewParallelExecutor(4, list);
    };
    EXPECT_FALSE(level(2)(ctx)) << threads;
    EXPECT_EQ(leaves, 64) << threads;
    EXPECT_LE(static_cast<size_t>(most.load()), threads + 1) << threads;
    EXPECT_EQ(WorkerPoolTesting::Busy(*pool), 0u) << threads;
  }
}

// A list that found the pool empty takes a thread that comes free while
// two of its executors still wait, and runs those two side by side.
TEST(WorkerPool, AThreadThatComesFreeIsPutToWork) {
  auto pool = std::make_shared<WorkerPool>(1);
  Context ctx = WithWorkerPool(Context(), pool);
  std::latch held(2), release(1);
  auto hold = Executor([&](const Context&) {
    held.count_down();
    release.wait();
    return Error();
  });
  std::thread other([&] { EXPECT_FALSE(NewParallelExecutor(2, {hold, hold})(ctx)); });
  held.wait();  // the other list holds the pool's one thread
  std::barrier both(2);
  auto together = Executor([&](const Context&) {
    both.arrive_and_wait();  // returns only when the two run at once
    return Error();
  });
  auto freeing = Executor([&](const Context&) {
    release.count_down();
    while (WorkerPoolTesting::Busy(*pool) != 0) std::this_thread::yield();
    return Error();
  });
  EXPECT_FALSE(NewParallelExecutor(2, {freeing, together, together})(ctx));
  other.join();
}

// A thread that cannot be started fails the pool once: the run is ended,
// the list that met it and every later one on the pool run nothing more,
// and their result is the failure, unless the context ended meanwhile.
TEST(WorkerPool, AThreadThatCannotBeStartedEndsTheRun) {
  auto [runCtx, cancel] = support::WithCancel(Context());
  std::atomic<int> ended = 0;
  auto pool = std::make_shared<WorkerPool>(4, [&, cancel = cancel] {
    ++ended;
    cancel();
  });
  WorkerPoolTesting::FailThreadStarts(*pool);
  std::atomic<int> ran = 0;
  std::vector<Executor> list(5, Executor([&](const Context&) {
                               ++ran;
                               return Error();
                             }));
  Error got = NewParallelExecutor(3, list)(WithWorkerPool(runCtx, pool));
  EXPECT_TRUE(Is(got, support::Canceled)) << got.Message();
  EXPECT_EQ(pool->Failure().Message(), "unable to start a thread for the run: Resource temporarily unavailable");
  EXPECT_TRUE(Is(pool->Failure(), ResourceExhausted));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(ended, 1);
  // Under a context that lives on, the failure is the result.
  got = NewParallelExecutor(1, list)(WithWorkerPool(Context(), pool));
  EXPECT_TRUE(got.SameAs(pool->Failure())) << got.Message();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(WorkerPoolTesting::Busy(*pool), 0u);
}

// Clean-up after a failure of the pool still runs: under a clean-up
// context, also one whose run has ended and kept only its values, a list
// (here of three, with three workers, as a job's services are removed)
// runs to its end on the thread that runs it, starting no thread, and its
// result is its executors' own.
TEST(WorkerPool, CleanUpRunsAfterTheRunCouldNotHaveAThread) {
  auto [runCtx, cancel] = support::WithCancel(Context());
  auto pool = std::make_shared<WorkerPool>(4, [cancel = cancel] { cancel(); });
  WorkerPoolTesting::FailThreadStarts(*pool);
  std::vector<int> log;
  const Context run = WithWorkerPool(runCtx, pool);
  EXPECT_TRUE(Is(NewParallelExecutor(3, {record(log, 1), record(log, 2)})(run), support::Canceled));
  ASSERT_TRUE(pool->Failed());
  EXPECT_TRUE(log.empty());
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::thread::id> on;
  auto where = Executor([&](const Context&) {
    on.push_back(std::this_thread::get_id());
    return Error();
  });
  Error got = NewParallelExecutor(3, {where, record(log, 3), where, NewErrorExecutor(Error::New("gone"))})(
      WithCleanUp(support::WithoutCancel(run)));
  EXPECT_EQ(got.Message(), "gone");
  EXPECT_EQ(log, std::vector<int>{3});
  EXPECT_EQ(on, (std::vector<std::thread::id>{self, self}));
  EXPECT_EQ(WorkerPoolTesting::Busy(*pool), 0u);
}

// Memory that cannot be had becomes the error "out of memory" of its
// executor, and under a run's pool also the end of the run.
TEST(WorkerPool, MemoryThatCannotBeHadEndsTheRun) {
  auto starved = Executor([](const Context&) -> Error { throw std::bad_alloc(); });
  Error alone = starved(Context());
  EXPECT_EQ(alone.Message(), "the runner ran out of memory");
  EXPECT_TRUE(Is(alone, ResourceExhausted));

  auto pool = std::make_shared<WorkerPool>(2);
  std::vector<int> log;
  Error got = NewParallelExecutor(1, {starved, record(log, 1)})(WithWorkerPool(Context(), pool));
  EXPECT_EQ(got.Message(), "the runner ran out of memory");
  EXPECT_TRUE(pool->Failure().SameAs(alone));
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace vellicor::common
