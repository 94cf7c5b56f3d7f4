#include "support/context/context.h"

#include <gtest/gtest.h>

#include "support/context/context_testing.h"

#include <atomic>
#include <latch>
#include <string>
#include <thread>

namespace vellicor::support {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> nameKey("name");
const ContextKey<std::string> otherKey("name");  // same text, other key

TEST(Context, BackgroundNeverEnds) {
  Context c;
  EXPECT_FALSE(c.Err());
  EXPECT_FALSE(c.Deadline());
  EXPECT_FALSE(c.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(WithValue(child, nameKey, "x"));
  cancelChild();
  EXPECT_FALSE(parent.Err());
  EXPECT_TRUE(Is(child.Err(), Canceled));
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  cancelChild();  // twice is harmless
  cancelParent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, DeadlineExceeded) {
  auto [c, cancel] = WithTimeout(Context(), 20ms);
  ASSERT_TRUE(c.Deadline());
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(Is(c.Err(), DeadlineExceeded));
  EXPECT_EQ(c.Err().Message(), "context deadline exceeded");
  // A child of an ended context has ended already, with the parent's error.
  auto [child, cancelChild] = WithCancel(c);
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded));
  // The earlier deadline of the parent wins.
  auto [p2, c2] = WithTimeout(Context(), 1h);
  auto [k2, kc2] = WithTimeout(p2, 2h);
  EXPECT_EQ(*k2.Deadline(), *p2.Deadline());
  cancel();
  c2();
  kc2();
  cancelChild();
}

TEST(Context, ValuesByKeyIdentity) {
  Context c = WithValue(Context(), nameKey, "outer");
  Context d = WithValue(c, nameKey, "inner");
  ASSERT_NE(d.Value(nameKey), nullptr);
  EXPECT_EQ(*d.Value(nameKey), "inner");
  EXPECT_EQ(*c.Value(nameKey), "outer");
  EXPECT_EQ(d.Value(otherKey), nullptr);
  EXPECT_EQ(Context().Value(nameKey), nullptr);
}

TEST(Context, WithoutCancelKeepsValuesDropsCancel) {
  auto [c, cancel] = WithTimeout(WithValue(Context(), nameKey, "v"), 1h);
  Context detached = WithoutCancel(c);
  cancel();
  EXPECT_TRUE(c.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(*detached.Value(nameKey), "v");
}

TEST(Context, OnCancelRunsOnceAndCanBeRemoved) {
  auto [c, cancel] = WithCancel(Context());
  std::atomic<int> fired = 0, removed = 0;
  auto reg = c.OnCancel([&] { fired++; });
  {
    auto gone = c.OnCancel([&] { removed++; });
  }
  std::latch started(1);
  std::thread t([&, c = c] {
    started.count_down();
    c.Wait();
  });
  started.wait();
  cancel();
  t.join();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  // Registering on an ended context runs the callback at once.
  int late = 0;
  auto r2 = c.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ManyThreadsCancelAtOnce) {
  auto [root, cancelRoot] = WithCancel(Context());
  std::vector<std::thread> threads;
  std::atomic<int> ended = 0;
  std::latch ready(8);
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, root = root] {
      auto [c, cancel] = WithCancel(root);
      ready.count_down();
      c.Wait();
      ended++;
      cancel();
    });
  }
  ready.wait();
  cancelRoot();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended, 8);
}

TEST(Context, GraceBeginsWhenTheParentEnds) {
  auto [parent, cancelParent] = WithCancel(WithValue(Context(), nameKey, "v"));
  auto [graced, cancelGraced] = WithGrace(parent, 100ms);
  EXPECT_FALSE(graced.Deadline());
  EXPECT_FALSE(graced.WaitFor(150ms));
  const auto ended = Context::Clock::now();
  cancelParent();
  EXPECT_FALSE(graced.Done());
  ASSERT_TRUE(graced.Deadline());
  EXPECT_TRUE(graced.WaitFor(5s));
  EXPECT_GE(Context::Clock::now() - ended, 100ms);
  EXPECT_TRUE(Is(graced.Err(), DeadlineExceeded));
  EXPECT_EQ(*graced.Value(nameKey), "v");
  cancelGraced();
  // Made after the parent ended: the grace counts from then. Its own
  // cancel ends it at once; a parent that never ends gives no bound.
  auto [late, cancelLate] = WithGrace(parent, 1h);
  EXPECT_FALSE(late.Done());
  cancelLate();
  EXPECT_TRUE(Is(late.Err(), Canceled));
  auto [never, cancelNever] = WithGrace(Context(), 1ms);
  EXPECT_FALSE(never.WaitFor(20ms));
  cancelNever();
}

TEST(Context, EndedDeadlinesLeaveTheTimer) {
  const std::size_t before = testing::DeadlineTimerQueueLength();
  auto [cancelled, cancel] = WithTimeout(Context(), 1h);
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  { auto dropped = WithTimeout(Context(), 1h); }  // neither cancelled nor kept
  EXPECT_EQ(testing::DeadlineTimerQueueLength(), before + 2);
  cancel();
  cancelParent();  // ends the child with it
  EXPECT_EQ(testing::DeadlineTimerQueueLength(), before);
  cancelChild();
  // A deadline behind many stale ones still ends on time.
  auto [later, cancelLater] = WithTimeout(Context(), 100ms);
  for (int i = 0; i < 100; ++i) {
    auto [c, cc] = WithTimeout(Context(), 50ms);
    cc();
  }
  EXPECT_TRUE(later.WaitFor(5s));
  EXPECT_TRUE(Is(later.Err(), DeadlineExceeded));
  EXPECT_EQ(testing::DeadlineTimerQueueLength(), before);
  cancelLater();
}

TEST(Context, CancelledDeadlinesDoNotWakeTheTimer) {
  // Like a poller that bounds each quick fetch by a time-out: the timer
  // sleeps through the deadlines that ended before they were due.
  auto [first, cancelFirst] = WithTimeout(Context(), 200ms);
  cancelFirst();
  std::this_thread::sleep_for(300ms);  // the timer has settled
  const uint64_t before = testing::DeadlineTimerWakeups();
  for (int i = 0; i < 50; ++i) {
    auto [c, cancel] = WithTimeout(Context(), 200ms);
    std::this_thread::sleep_for(10ms);
    cancel();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(testing::DeadlineTimerWakeups() - before, 6u);
}

TEST(Context, TheTimerWakesOnlyForADeadlineStillArmed) {
  // The thread sleeps for the earliest deadline; when that one leaves the
  // queue, it sleeps on to the next without waking for the one that left.
  const auto start = Context::Clock::now();
  auto [later, cancelLater] = WithDeadline(Context(), start + 1300ms);
  auto [early, cancelEarly] = WithDeadline(Context(), start + 300ms);
  const uint64_t before = testing::DeadlineTimerWakeups();
  cancelEarly();
  EXPECT_TRUE(Is(early.Err(), Canceled));
  std::this_thread::sleep_until(start + 600ms);  // past the deadline that left
  if (Context::Clock::now() < start + 1300ms) {  // else this machine stalled past the next one
    EXPECT_FALSE(later.Done());
    EXPECT_EQ(testing::DeadlineTimerWakeups(), before);
  }
  EXPECT_TRUE(later.WaitFor(5s));
  EXPECT_TRUE(Is(later.Err(), DeadlineExceeded));
  EXPECT_EQ(testing::DeadlineTimerWakeups() - before, 1u);
  // An earlier deadline added behind a later one still ends on time.
  auto [far, cancelFar] = WithTimeout(Context(), 1h);
  const auto nearStart = Context::Clock::now();
  auto [near, cancelNear] = WithTimeout(Context(), 50ms);
  EXPECT_TRUE(near.WaitFor(5s));
  EXPECT_TRUE(Is(near.Err(), DeadlineExceeded));
  EXPECT_GE(Context::Clock::now() - nearStart, 50ms);
  EXPECT_FALSE(far.Done());
  cancelFar();
  cancelNear();
  cancelLater();
}

}  // namespace
}  // namespace vellicor::support
