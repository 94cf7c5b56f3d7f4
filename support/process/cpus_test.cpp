#include "support/process/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>
#include <thread>

namespace vellicor::support::process {
namespace {

TEST(CPUsTest, QuotaTexts) {
  struct Case {
    const char* text;
    std::optional<int> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},       {"150000 100000\n", 2},
      {"50000 100000\n", 1},          {"100000 100000", 1},         {"1 100000\n", 1},
      {"400000 100000\n", 4},         {"", std::nullopt},           {"max\n", std::nullopt},
      {"x 100000\n", std::nullopt},   {"100000 0\n", std::nullopt}, {"100000 y\n", std::nullopt},
      {"-5 100000\n", std::nullopt},  {"0 100000\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::CPUsOfQuota(c.text), c.cpus) << '"' << c.text << '"';
}

// A thread held to one processor counts one, whatever the machine has; let
// go, it counts what its mask allows again.
TEST(CPUsTest, TheAffinityMaskCounts) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const int allowed = CPU_COUNT(&all);
  EXPECT_LE(UsableCPUs(), allowed);
  EXPECT_GE(UsableCPUs(), 1);
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &all)) {
        CPU_SET(i, &one);
        break;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableCPUs(), 1);
  }).join();
}

}  // namespace
}  // namespace vellicor::support::process
