// A long-lived daemon keeps nothing of a finished task: one container task
// (a service, a large GITHUB_ENV value, a secret) runs through the daemon
// built with the address sanitizer, and LeakSanitizer finds nothing left
// at the daemon's exit. `make asan` runs it (by its name); in other
// builds it skips, as it does when no Docker engine answers (failing
// instead with VELLICOR_REQUIRE_DOCKER=1).
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/service_testing.h"

namespace vellicor::servicetest {
namespace {

using namespace std::chrono_literals;

TEST(DaemonMemory, AFinishedContainerTaskLeavesNothingBehind) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the runner is not built with the address sanitizer (make asan runs this test)";
#endif
  VELLICOR_NEED_DOCKER();
  testfixtures::TempDir tmp{"service_leak"};
  Instance instance;
  WriteDaemonFiles(tmp.path(), instance.URL(), R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])");
  Child daemon({RunnerBinary().string(), "-c", "config.yaml", "daemon"}, tmp.path(), tmp.path() / "daemon.log");
  const int64_t id = 31700000 + ::getpid() % 100000;
  instance.Queue(Task(id,
                      "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n"
                      "    services:\n      db:\n        image: vellicor-test/busybox\n        cmd: [sleep, '600']\n"
                      "    defaults:\n      run:\n        shell: sh\n    steps:\n"
                      "      - run: head -c 100000 /dev/zero | tr '\\0' x | sed 's/^/BIG=/' >> \"$GITHUB_ENV\"\n"
                      "      - run: echo \"${#BIG} ${{ secrets.MY_SECRET }}\"\n",
                      {{"repository", "owner/repo"}}, {{"MY_SECRET", "hunter2-secret"}}));
  ASSERT_TRUE(Eventually([&] { return TaskFinished(instance, id); }, 300s)) << daemon.Output();
  auto state = instance.State();
  EXPECT_EQ(state["states"][std::to_string(id)].back()["result"], "RESULT_SUCCESS")
      << state["logs"][std::to_string(id)].dump(1);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(120s), 0) << daemon.Output();
  EXPECT_EQ(daemon.Output().find("LeakSanitizer"), std::string::npos) << daemon.Output();
}

}  // namespace
}  // namespace vellicor::servicetest
