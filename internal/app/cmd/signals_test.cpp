/*
 * Tests NotifyContext with real signals raised inside the test process: every context watching a
 * signal is cancelled, repeated signals are absorbed, and the default action comes back only when
 * the last watcher stops.
 */
#include "internal/app/cmd/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace vellicor::cmd {
namespace {

using namespace std::chrono_literals;

// Reads the current action for sig without changing it (a null new action only queries).
void (*handlerOf(int sig))(int) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(NotifyContext, SignalCancelsEveryWatcherAndLaterOnesAreAbsorbed) {
  auto [a, stopA] = NotifyContext(support::Context::Background(), {SIGINT, SIGTERM});
  auto [b, stopB] = NotifyContext(support::Context::Background(), {SIGTERM});
  EXPECT_FALSE(a.Done());

  // raise runs the handler before it returns, but cancellation happens later on the watcher
  // thread, hence the bounded waits below.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(a.WaitFor(30s));
  EXPECT_TRUE(b.WaitFor(30s));
  // A second signal, and an interrupt, find a handler: the process lives on.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);

  stopB();
  // SIGTERM's user count went from 2 to 1, so onSignal stays installed.
  EXPECT_NE(handlerOf(SIGTERM), SIG_DFL);  // still watched by a
  stopA();
  // A second stop finds the exchange already true and does nothing.
  stopA();
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
}

TEST(NotifyContext, StopCancelsAndParentCancels) {
  auto [parent, cancelParent] = support::WithCancel(support::Context::Background());
  auto [ctx, stop] = NotifyContext(parent, {SIGUSR1});
  cancelParent();
  EXPECT_TRUE(ctx.Done());
  stop();

  auto [other, stopOther] = NotifyContext(support::Context::Background(), {SIGUSR1});
  stopOther();
  EXPECT_TRUE(other.Done());
  EXPECT_EQ(handlerOf(SIGUSR1), SIG_DFL);
}

}  // namespace
}  // namespace vellicor::cmd
