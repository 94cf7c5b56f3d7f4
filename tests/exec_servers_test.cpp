// The program's servers under clients that go away: the stand-alone cache
// server and an `exec` run's own live on, and what a step starts still
// meets a closed pipe as a program expects.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "exec_testing.h"
#include "support/context/context.h"
#include "support/process/process.h"

namespace {

using namespace e2etest;
using namespace std::chrono_literals;

const std::string kAbandon = std::string(VELLICOR_SOURCE_DIR) + "/tests/fixtures/abandon_download.js";
constexpr const char* kAbandoned = "abandoned 3 downloads, then: hit";

TEST(AbandonedDownloadsTest, TheCacheServerLivesOn) {
  Repo repo;
  pid_t pid = repo.Start({"cache-server", "-d", (repo.root() / "c").string(), "-s", "127.0.0.1"});
  const std::string marker = "cache server is listening on http://127.0.0.1:";
  for (int i = 0; i < 1500 && !contains(slurp(repo.root() / "stderr"), marker); ++i) std::this_thread::sleep_for(20ms);
  const std::string err = slurp(repo.root() / "stderr");
  ASSERT_TRUE(contains(err, marker)) << err;
  const int port = std::atoi(err.c_str() + err.find(marker) + marker.size());

  vellicor::support::process::Command cmd{.Path = "node", .SearchPath = true};
  cmd.Args = {"node", kAbandon, "3"};
  cmd.Env = {"ACTIONS_CACHE_URL=http://127.0.0.1:" + std::to_string(port) + "/", "PATH=" + std::string(getenv("PATH"))};
  auto run = vellicor::support::process::Capture(vellicor::support::Context::Background(), cmd);
  EXPECT_TRUE(contains(run.Stdout, kAbandoned)) << run.Stdout << run.Stderr << slurp(repo.root() / "stderr");
  ASSERT_EQ(::kill(pid, SIGINT), 0) << "the server is gone";
  auto ended = repo.Wait(pid);
  EXPECT_EQ(ended.status, 0) << ended.err;
}

// A step drops downloads from the run's own cache server, and the run goes
// on; a later step's `yes | head` ends as in a shell, yes by SIGPIPE.
TEST(AbandonedDownloadsTest, AnExecRunLivesOnAndItsStepsKeepSigpipe) {
  Repo repo;
  repo.Workflow("w.yml", R"(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - run: node )" + kAbandon +
                             R"( 3
      - shell: bash
        run: |
          set +o pipefail
          yes | head -n 1 > /dev/null
          echo "yes ended with ${PIPESTATUS[0]}"
)");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, kAbandoned)) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "yes ended with 141")) << r.out << r.err;
}

}  // namespace
