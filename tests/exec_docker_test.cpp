// End-to-end tests of `exec` with jobs in Docker containers of the local
// test images: services, step containers, clean-up, host networking and
// interruption, each run checked through the engine afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exec_docker_testing.h"
#include "tests/fixtures/docker_engine.h"

namespace {

using namespace e2etest;
using vellicor::testfixtures::kBusyboxImage;

// Waits until the program's standard output holds `text`.
bool waitForOutput(const Repo& repo, const std::string& text, std::chrono::seconds limit = 60s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (contains(slurp(repo.root() / "stdout"), text)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

Repo::Ended execIn(const Repo& repo, Args args = {}) {
  return repo.Wait(repo.Start(Repo::ExecArgs(kBusyboxImage, std::move(args))));
}

TEST(ExecDockerTest, ServiceByAliasAndPortEventFileOutputsEnvAndCleanUp) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("svc");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", "name: " + wf + R"Y(
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    defaults: {run: {shell: sh}}
    services:
      db:
        image: vellicor-test/busybox
        options: --entrypoint /bin/httpd
        cmd: ["-f", "-p", "8080", "-h", "/etc"]
        env: {GREETING: from-service}
        ports: ["8080"]
    steps:
      - id: first
        run: |
          echo "answer=42" >> "$GITHUB_OUTPUT"
          echo "CARRIED=across" >> "$GITHUB_ENV"
          echo "event at $GITHUB_EVENT_PATH: $(cat "$GITHUB_EVENT_PATH")"
          for i in 1 2 3 4 5 6 7 8 9 10; do
            if name=$(wget -qO- http://db:8080/hostname); then echo "db answers as $name"; break; fi
            sleep 0.5
          done
      - run: echo "second sees ${{ steps.first.outputs.answer }} $CARRIED"
)Y");
  auto r = execIn(repo);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "event at /var/run/oxa/workflow/event.json: {}")) << r.out;
  EXPECT_TRUE(contains(r.out, "db answers as ")) << r.out;
  EXPECT_TRUE(contains(r.out, "second sees 42 across")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

TEST(ExecDockerTest, DockerStepsWithQuotedArgsEntrypointAndAFailure) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("uses");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", "name: " + wf + R"Y(
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    steps:
      - uses: docker://vellicor-test/busybox
        with:
          entrypoint: /bin/echo
          args: "'two  spaces' \"dq x\" plain"
      - uses: docker://vellicor-test/busybox
        with:
          entrypoint: /bin/sh
          args: -c 'echo failing now; exit 3'
      - uses: docker://vellicor-test/busybox
        with:
          entrypoint: /bin/echo
          args: never printed
      - if: failure()
        uses: docker://vellicor-test/busybox
        with:
          entrypoint: /bin/echo
          args: after the failure
)Y");
  auto r = execIn(repo);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| two  spaces dq x plain")) << r.out;
  EXPECT_TRUE(contains(r.out, "| failing now")) << r.out;
  EXPECT_FALSE(contains(r.out, "| never printed")) << r.out;
  EXPECT_TRUE(contains(r.out, "| after the failure")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job failed")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

TEST(ExecDockerTest, HostNetworkMode) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("host");
  Sweep sweep{wf};
  Repo repo;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  repo.Workflow("w.yml", "name: " + wf + R"Y(
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    steps:
      - shell: sh
        run: echo "hostname is $(cat /proc/sys/kernel/hostname)"
)Y");
  auto r = execIn(repo, {"--network", "host"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, std::string("hostname is ") + host)) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

TEST(ExecDockerTest, ALeftoverContainerOfTheSameNameIsRemovedAtStart) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("left");
  Sweep sweep{wf};
  auto cli = engine();
  ASSERT_TRUE(cli);
  auto ctx = Context::Background();
  auto old = cli->ContainerCreate(ctx, std::string(R"({"Image":")") + kBusyboxImage + R"(","Cmd":["sleep","600"]})",
                                  jobContainer(wf, "j"));
  ASSERT_TRUE(old) << old.error().Message();
  ASSERT_FALSE(cli->ContainerStart(ctx, old->ID));
  Repo repo;
  repo.Workflow("w.yml", "name: " + wf + R"Y(
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    steps:
      - shell: sh
        run: echo "ran in a new container"
)Y");
  auto r = execIn(repo);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| ran in a new container")) << r.out;
  EXPECT_FALSE(cli->ContainerInspectWithRaw(ctx, old->ID)) << "the leftover is gone";
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

TEST(ExecDockerTest, InterruptDuringAStepEndsTheRunAndCleansUp) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("intr");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", "name: " + wf + R"Y(
on: push
jobs:
  j:
    runs-on: ubuntu-latest
    steps:
      - shell: sh
        run: echo "step started"; sleep 300
      - shell: sh
        run: echo "next step ran"
)Y");
  pid_t pid = repo.Start(Repo::ExecArgs(kBusyboxImage, {}));
  ASSERT_TRUE(waitForOutput(repo, "| step started"));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  auto r = repo.Wait(pid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "next step ran")) << r.out;
  EXPECT_FALSE(contains(r.out, "Job succeeded")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

}  // namespace
