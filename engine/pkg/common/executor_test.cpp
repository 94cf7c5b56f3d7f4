#include "engine/pkg/common/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <mutex>
#include <stdexcept>

#include "engine/pkg/common/context_values.h"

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

}  // namespace
}  // namespace vellicor::common
