#include "support/context/context.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vellicor::support
