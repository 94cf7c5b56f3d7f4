// Tasks that run a real job through the engine, on the host and in a
// Docker container, with the fake instance reading the rows. The container
// tests skip when no Docker engine answers (and fail instead when
// VELLICOR_REQUIRE_DOCKER=1).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/git_server.h"
#include "tests/fixtures/recording_proxy.h"
#include "tests/fixtures/shell_wait.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/service/service_testing.h"

namespace vellicor::servicetest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class ServiceJobTest : public ::testing::Test {
 protected:
  void SetUp() override { instance = std::make_unique<Instance>(); }
  void TearDown() override {
    daemon.reset();
    instance.reset();
  }
  void start(const std::string& labels, const std::string& runnerExtra = "",
             const std::string& cache = "  enabled: false\n", const std::string& container = "") {
    WriteDaemonFiles(dir, instance->URL(), labels, runnerExtra, cache, container);
    daemon = std::make_unique<Child>(std::vector<std::string>{RunnerBinary().string(), "-c", "config.yaml", "daemon"},
                                     dir, dir / "daemon.log");
  }
  bool finished(int64_t id) { return TaskFinished(*instance, id); }
  // The name of the one task run whose lock the daemon holds; empty (and a
  // test failure) when it holds none or several.
  std::string onlyTaskRun() {
    std::vector<std::string> locks;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "host/task-runs", ec), end; !ec && it != end; it.increment(ec))
      locks.push_back(it->path().filename());
    EXPECT_EQ(locks.size(), 1u) << ec.message();
    return locks.size() == 1 ? locks[0] : std::string();
  }
  std::vector<std::string> rows(int64_t id) {
    auto log = instance->State()["logs"].value(std::to_string(id), json::object());
    return log.value("rows", std::vector<std::string>{});
  }
  testfixtures::TempDir tmp{"service_job"};  // outlives the daemon and the instance
  fs::path dir = tmp.path();
  std::unique_ptr<Instance> instance;
  std::unique_ptr<Child> daemon;
};

// Publishes `repo` of `git` with a called workflow ".tuvel/workflows/called.yml"
// whose one job runs `step` in a busybox job container with the options of
// its input "options".
void publishCalledWorkflow(testfixtures::GitServer& git, const std::string& repo, const std::string& step) {
  const std::string flows = git.AddRepo(repo);
  testfixtures::WriteFile(fs::path(flows) / ".tuvel/workflows/called.yml",
                          "on:\n  workflow_call:\n    inputs:\n      options:\n        type: string\n"
                          "jobs:\n  inner:\n    runs-on: ubuntu-latest\n    container:\n"
                          "      image: vellicor-test/busybox\n      options: ${{ inputs.options }}\n"
                          "    steps:\n      - run: " +
                              step + "\n");
  git.CommitAndPublish(repo, "called");
}

constexpr const char* kEchoSecret = "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n"
                                    "      - run: echo \"value=${{ secrets.MY_SECRET }}\"\n"
                                    "      - run: echo \"cache=$ACTIONS_CACHE_URL\"\n";

TEST_F(ServiceJobTest, HostJobStreamsMaskedRows) {
  start(R"(["ubuntu-latest:host"])");
  instance->Queue(Task(1, kEchoSecret, {{"repository", "owner/repo"}}, {{"MY_SECRET", "hunter2-secret"}}));
  ASSERT_TRUE(Eventually([&] { return finished(1); }, 120s)) << daemon->Output();
  auto all = rows(1);
  bool masked = false;
  for (const auto& r : all) {
    EXPECT_EQ(r.find("hunter2-secret"), std::string::npos) << r;
    if (r.find("value=***") != std::string::npos) masked = true;
  }
  EXPECT_TRUE(masked);
  EXPECT_EQ(instance->State()["states"]["1"].back()["result"], "RESULT_SUCCESS");
}

// Bounded waits of the steps below, in shell.
std::string waitUntil(const std::string& condition) { return testfixtures::ShellWaitUntil(condition, 30) + "\n"; }

// Two host tasks at once: what a step of one left running in a new session
// ends with that task, and the other task's helper runs on until its own end.
TEST_F(ServiceJobTest, HostTasksEndTheirOwnLeftoversOnly) {
  start(R"(["ubuntu-latest:host"])", "  capacity: 2\n");
  const std::string tag = "33" + std::to_string(::getpid());
  const std::string root = dir.string();
  const std::string head = "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: |\n";
  const std::string early = head + "          setsid sleep " + tag + "1 > /dev/null 2>&1 &\n" + "          touch " +
                            root + "/early-started\n          " + waitUntil("[ -e " + root + "/helper ]");
  const std::string late = head + "          setsid sleep " + tag + "2 > /dev/null 2>&1 &\n" + "          echo $! > " +
                           root + "/helper\n      - run: |\n          " +
                           waitUntil("[ -e " + root + "/early-started ]") + "          " +
                           waitUntil("! pgrep -fx 'sleep " + tag + "1' > /dev/null") + "          kill -0 $(cat " +
                           root + "/helper) && echo helper-still-runs\n";
  instance->Queue(Task(1, early, {{"repository", "owner/repo"}}, {}));
  instance->Queue(Task(2, late, {{"repository", "owner/repo"}}, {}));
  ASSERT_TRUE(Eventually([&] { return finished(1) && finished(2); }, 120s)) << daemon->Output();
  EXPECT_EQ(instance->State()["states"]["1"].back()["result"], "RESULT_SUCCESS");
  EXPECT_EQ(instance->State()["states"]["2"].back()["result"], "RESULT_SUCCESS");
  bool seen = false;
  for (const auto& r : rows(2)) seen = seen || r.find("helper-still-runs") != std::string::npos;
  EXPECT_TRUE(seen);
  for (const char* n : {"1", "2"}) {
    std::string pattern = "sleep " + tag + n;
    bool running = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), {});
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      running = running || cmdline == pattern + " ";
    }
    EXPECT_FALSE(running) << pattern;
  }
}

TEST_F(ServiceJobTest, DockerJobStreamsMaskedRows) {
  VELLICOR_NEED_DOCKER();
  start(R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])");
  instance->Queue(Task(2, kEchoSecret, {{"repository", "owner/repo"}}, {{"MY_SECRET", "hunter2-secret"}}));
  ASSERT_TRUE(Eventually([&] { return finished(2); }, 300s)) << daemon->Output();
  bool masked = false;
  for (const auto& r : rows(2)) {
    EXPECT_EQ(r.find("hunter2-secret"), std::string::npos) << r;
    if (r.find("value=***") != std::string::npos) masked = true;
  }
  EXPECT_TRUE(masked);
}

// A task cut short by the runner (the instance's cancellation, the task's
// time-out, the daemon's shutdown) is reported cancelled, with its
// unfinished steps cancelled.
TEST_F(ServiceJobTest, TasksCutShortAreReportedCancelled) {
  enum Cause { byInstance, byTimeout, byShutdown };
  struct Case {
    Cause cause;
    std::string runnerExtra;
  } cases[] = {
      {byInstance, ""},
      {byTimeout, "  timeout: 3s\n"},
      {byShutdown, "  shutdown_timeout: 0s\n"},
  };
  int64_t id = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    instance = std::make_unique<Instance>();
    start(R"(["ubuntu-latest:host"])", c.runnerExtra);
    instance->Queue(Task(++id, kLongJob));
    ASSERT_TRUE(Eventually(
        [&] {
          for (const auto& r : rows(id)) {
            if (r.find("started") != std::string::npos) return true;
          }
          return finished(id);
        },
        120s))
        << daemon->Output();
    if (c.cause == byInstance) instance->Config({{"cancel", {{std::to_string(id), true}}}});
    if (c.cause == byShutdown) {
      daemon->Signal(SIGTERM);
      EXPECT_EQ(daemon->Wait(30s), 0) << daemon->Output();
      EXPECT_NE(daemon->Output().find("cancelled in progress jobs during shutdown"), std::string::npos)
          << daemon->Output();
    }
    ASSERT_TRUE(Eventually([&] { return finished(id); }, 60s)) << daemon->Output();
    auto state = instance->State()["states"][std::to_string(id)].back();
    EXPECT_EQ(state["result"], "RESULT_CANCELLED") << state.dump();
    ASSERT_EQ(state["steps"].size(), 2u) << state.dump();
    for (const auto& step : state["steps"]) EXPECT_EQ(step["result"], "RESULT_CANCELLED") << state.dump();
    daemon.reset();
  }
}

TEST_F(ServiceJobTest, ShutdownCancelsJobsPastTheTimeout) {
  start(R"(["ubuntu-latest:host"])", "  shutdown_timeout: 1s\n");
  instance->Queue(Task(4, kLongJob));
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : rows(4)) {
          if (r.find("started") != std::string::npos) return true;
        }
        return finished(4);
      },
      120s));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(60s), 0) << daemon->Output();
  EXPECT_NE(daemon->Output().find("cancelled in progress jobs during shutdown"), std::string::npos) << daemon->Output();
  EXPECT_TRUE(finished(4)) << "the final state did not arrive";
}

TEST_F(ServiceJobTest, CacheServerAnswersOnlyRunningTasks) {
  start(R"(["ubuntu-latest:host"])", "", "  enabled: true\n  dir: " + (dir / "cache").string() + "\n");
  instance->Queue(Task(5,
                       "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n"
                       "      - run: |\n"
                       "          curl -s -o /dev/null -w 'with=%{http_code}\\n' -H \"Authorization: Bearer "
                       "$ACTIONS_RUNTIME_TOKEN\" \"${ACTIONS_CACHE_URL}_apis/artifactcache/cache?keys=k&version=v\"\n"
                       "          curl -s -o /dev/null -w 'without=%{http_code}\\n' "
                       "\"${ACTIONS_CACHE_URL}_apis/artifactcache/cache?keys=k&version=v\"\n",
                       {{"tuvel_runtime_token", "runtime-token-5"}}));
  ASSERT_TRUE(Eventually([&] { return finished(5); }, 120s)) << daemon->Output();
  bool with = false, without = false;
  for (const auto& r : rows(5)) {
    if (r.find("with=204") != std::string::npos || r.find("with=200") != std::string::npos) with = true;
    if (r.find("without=401") != std::string::npos || r.find("without=403") != std::string::npos) without = true;
  }
  EXPECT_TRUE(with);
  EXPECT_TRUE(without);
}

std::string joinedRows(const std::vector<std::string>& rows) {
  std::string all;
  for (const auto& r : rows) all += r + "\n";
  return all;
}

// The shared directories of job containers below the daemon's host
// directory, and whether a mount lies there.
std::set<fs::path> sharedDirs(const fs::path& host) {
  std::set<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec))
    if (fs::exists(it->path() / "workflow")) dirs.insert(it->path());
  return dirs;
}
bool mountBelow(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + dir.string() + "/") != std::string::npos) return true;
  return false;
}

// A daemon killed while a container task runs leaves the task's job and
// service containers, network, volumes and shared directory (with its
// mount); its next start removes all of them, and the task's lock.
TEST_F(ServiceJobTest, WhatTheTasksOfAKilledDaemonMadeGoesAtItsNextStart) {
  VELLICOR_NEED_DOCKER();
  const std::string labels = R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])";
  start(labels);
  const int64_t id = 31400000 + ::getpid() % 100000;
  instance->Queue(Task(id,
                       "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n"
                       "    services:\n      db:\n        image: vellicor-test/busybox\n"
                       "        cmd: [sleep, '600']\n"
                       "    steps:\n      - shell: sh\n        run: " +
                           std::string(kEchoStarted) + "; sleep 600\n",
                       {{"repository", "owner/repo"}}));
  ASSERT_TRUE(Eventually([&] { return joinedRows(rows(id)).find("started") != std::string::npos; }, 300s))
      << daemon->Output();
  const std::string run = onlyTaskRun();
  ASSERT_FALSE(run.empty()) << daemon->Output() << joinedRows(rows(id));
  EXPECT_TRUE(run.starts_with("task-")) << run;
  testfixtures::RunObjectsSweep ownSweep{run};
  std::map<std::string, int> kinds;
  for (const auto& o : testfixtures::RunObjects(run)) ++kinds[o.substr(0, o.find(' '))];
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"container", 2}, {"network", 1}, {"volume", 2}}))
      << daemon->Output() << joinedRows(rows(id));
  const auto shared = sharedDirs(dir / "host");

  daemon->Signal(SIGKILL);
  daemon->Wait(30s);
  EXPECT_EQ(testfixtures::RunObjects(run).size(), 5u) << "nothing removes them while no daemon starts";
  EXPECT_EQ(sharedDirs(dir / "host"), shared);

  start(labels);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir / "host/task-runs" / run); }, 120s)) << daemon->Output();
  EXPECT_EQ(testfixtures::RunObjects(run), std::vector<std::string>{}) << daemon->Output();
  // The shared directories go after the run's objects and lock, in the
  // same start.
  EXPECT_TRUE(Eventually([&] { return sharedDirs(dir / "host").empty(); }, 60s)) << daemon->Output();
  EXPECT_FALSE(mountBelow(dir / "host"));
}

// The daemon's shutdown cuts a job whose image step runs: the step's
// container goes with the job's own, its network and volumes.
TEST_F(ServiceJobTest, ShutdownRemovesTheContainerOfAStepItCuts) {
  VELLICOR_NEED_DOCKER();
  start(R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])", "  shutdown_timeout: 1s\n");
  const int64_t id = 31500000 + ::getpid() % 100000;
  instance->Queue(Task(id,
                       "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n"
                       "      - uses: docker://vellicor-test/busybox\n        with:\n          entrypoint: sh\n"
                       "          args: -c \"echo start''ed; sleep 600\"\n",
                       {{"repository", "owner/repo"}}));
  ASSERT_TRUE(Eventually([&] { return joinedRows(rows(id)).find("started") != std::string::npos; }, 300s))
      << daemon->Output();
  const std::string run = onlyTaskRun();
  ASSERT_FALSE(run.empty()) << daemon->Output();
  testfixtures::RunObjectsSweep ownSweep{run};
  std::map<std::string, int> kinds;
  for (const auto& o : testfixtures::RunObjects(run)) ++kinds[o.substr(0, o.find(' '))];
  EXPECT_EQ(kinds["container"], 2) << daemon->Output() << joinedRows(rows(id));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(90s), 0) << daemon->Output();
  EXPECT_TRUE(finished(id));
  EXPECT_EQ(testfixtures::RunObjects(run), std::vector<std::string>{}) << daemon->Output() << joinedRows(rows(id));
  EXPECT_EQ(joinedRows(rows(id)).find("failed to remove container"), std::string::npos) << joinedRows(rows(id));
}

// A workflow's container options that would give the job the host's PID
// namespace, or a service a capability that acts beyond its container, are
// refused with a message that names the option, unless the runner's
// configuration allows them; then the job sees the host's processes.
TEST_F(ServiceJobTest, AWorkflowGetsTheHostsNamespacesOnlyWhenTheConfigurationAllowsIt) {
  VELLICOR_NEED_DOCKER();
  const std::string head = "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n"
                           "    container:\n      image: vellicor-test/busybox\n      options: --pid host\n";
  const std::string steps = "    steps:\n      - run: echo \"pid1=$(cat /proc/1/comm)\"\n";
  const std::string service = "    services:\n      db:\n        image: vellicor-test/busybox\n"
                              "        cmd: [sleep, '600']\n        options: --cap-add SYS_ADMIN\n";
  struct Case {
    std::string payload, container;
    std::string refused;  // empty: the job runs
  } cases[] = {
      {head + steps, "", "the container option \"--pid host\" is refused: it gives the job the host's PID namespace"},
      {head + steps, "  allowed_host_options: [--pid]\n", ""},
      {head + service + steps, "  allowed_host_options: [--pid]\n",
       "service db: the container option \"--cap-add SYS_ADMIN\" is refused"},
  };
  int64_t id = 31500000 + ::getpid() % 100000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload + c.container);
    instance = std::make_unique<Instance>();
    start(R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])", "", "  enabled: false\n", c.container);
    instance->Queue(Task(++id, c.payload, {{"repository", "owner/repo"}}));
    ASSERT_TRUE(Eventually([&] { return finished(id); }, 300s)) << daemon->Output();
    const std::string all = joinedRows(rows(id));
    auto state = instance->State()["states"][std::to_string(id)].back();
    if (c.refused.empty()) {
      EXPECT_EQ(state["result"], "RESULT_SUCCESS") << all;
      EXPECT_NE(all.find("pid1="), std::string::npos) << all;
      EXPECT_EQ(all.find("pid1=sleep"), std::string::npos) << all;
    } else {
      EXPECT_EQ(state["result"], "RESULT_FAILURE") << all;
      EXPECT_NE(all.find(c.refused), std::string::npos) << all << daemon->Output();
      EXPECT_EQ(all.find("pid1="), std::string::npos) << all;
    }
    daemon.reset();
  }
}

// A YAML single-quoted scalar of text.
std::string yamlQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A TCP and a UDP socket on 127.0.0.1 of one port, to which nothing of the
// job should connect or send: asked once all is done, without waiting.
struct LoopbackTrap {
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int port = 0;
  LoopbackTrap() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(tcp, 16), 0);
    EXPECT_EQ(::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), len), 0);
  }
  ~LoopbackTrap() {
    ::close(tcp);
    ::close(udp);
  }
  bool reached() const {
    char byte;
    int conn = ::accept(tcp, nullptr, nullptr);
    if (conn >= 0) ::close(conn);
    return conn >= 0 || ::recv(udp, &byte, 1, 0) >= 0;
  }
};

// A workflow's options (of its job container, of a service, of a called
// workflow's job) and a service's volumes that would bind a path of the
// host, have the engine make a volume with driver options, ship logs from
// the host's network, or pick the container's control group, runtime or
// standing with the out-of-memory killer are refused before anything is
// made, with a message that names the option; a service names none of the
// runner's volumes. What the configuration allows the job gets, and the
// job's volumes go with it although a service held one.
TEST_F(ServiceJobTest, AJobReachesNoMoreOfTheHostThanTheConfigurationGives) {
  VELLICOR_NEED_DOCKER();
  testfixtures::GitServer git;
  ASSERT_FALSE(git.Start());
  publishCalledWorkflow(git, "owner/flows", "echo ran-the-step");
  LoopbackTrap trap;
  const std::string port = std::to_string(trap.port);
  const std::string tag = "vellicor-test-" + std::to_string(::getpid());
  const int64_t first = 31600000 + ::getpid() % 100000 * 10;
  auto jobName = [](int64_t id) { return "VELLICOR-ACTIONS-TASK-" + std::to_string(id) + "_WORKFLOW-w_JOB-build"; };

  enum Where { jobContainer, service, called };
  struct Case {
    Where where;
    std::string options;  // "%JOB%" stands for the job container's name
    std::string volumes;  // a service's volumes
    std::string refused;  // what the message says
  };
  const std::string byDriver = "volume-opt=type=none,volume-opt=o=bind,volume-opt=device=/etc";
  // The job's own workspace volume made a bind of /etc, as the job could
  // name it from JOB_CONTAINER_NAME (the shared tool cache is left out: on
  // an engine without it, a fault here would turn it into a bind for
  // every later job).
  const std::vector<Case> cases = {
      {jobContainer, "--mount type=volume,source=%JOB%,target=/x," + byDriver, "",
       "the container option \"--mount type=volume,source=%JOB%,target=/x," + byDriver +
           "\" is refused: it gives the job a volume that the engine makes with driver options"},
      {jobContainer, "--mount '\"Type=BIND\",Source=/etc,Target=/x'", "",
       "the container option \"--mount \"Type=BIND\",Source=/etc,Target=/x\" is refused: it gives the job the host "
       "path \"/etc\""},
      {jobContainer, "--log-driver=syslog --log-opt syslog-address=tcp://127.0.0.1:" + port, "",
       "the container option \"--log-driver syslog\" is refused: it gives the job the engine's log shipping"},
      {jobContainer, "--cgroup-parent=/" + tag, "", "the container option \"--cgroup-parent /" + tag + "\" is refused"},
      {jobContainer, "--oom-score-adj=-500", "", "the container option \"--oom-score-adj -500\" is refused"},
      {service, "--log-opt gelf-address=udp://127.0.0.1:" + port + " --log-driver gelf", "",
       "service db: the container option \"--log-driver gelf\" is refused"},
      {service, "--runtime runc", "", "service db: the container option \"--runtime runc\" is refused"},
      {service, "--mount type=volume,source=%JOB%-env,target=/x," + byDriver, "",
       "service db: the container option \"--mount type=volume,source=%JOB%-env,target=/x,"},
      {service, "-v %JOB%:/w", "",
       "service db: the container option \"--volume %JOB%:/w\" is refused: it gives the job the runner's volume"},
      {service, "", "[oxa-toolcache:/t]", "service db: the container's volumes entry \"oxa-toolcache:/t\" is refused"},
      {called, "--cgroup-parent=/" + tag, "", "the container option \"--cgroup-parent /" + tag + "\" is refused"},
      {called, "--log-driver syslog --log-opt syslog-address=udp://127.0.0.1:" + port, "",
       "the container option \"--log-driver syslog\" is refused"},
  };
  auto named = [&](std::string text, int64_t id) {
    for (size_t at; (at = text.find("%JOB%")) != std::string::npos;) text.replace(at, 5, jobName(id));
    return text;
  };
  auto payload = [&](const Case& c, int64_t id) {
    std::string head = "name: w\non: push\njobs:\n  build:\n";
    if (c.where == called) {
      return head + "    uses: " + git.URL() + "/owner/flows/.tuvel/workflows/called.yml@main\n" +
             "    with:\n      options: " + yamlQuoted(named(c.options, id)) + "\n";
    }
    std::string job = head + "    runs-on: ubuntu-latest\n    container:\n      image: vellicor-test/busybox\n";
    if (c.where == jobContainer) job += "      options: " + yamlQuoted(named(c.options, id)) + "\n";
    if (c.where == service) {
      job += "    services:\n      db:\n        image: vellicor-test/busybox\n        cmd: [sleep, '600']\n";
      if (!c.options.empty()) job += "        options: " + yamlQuoted(named(c.options, id)) + "\n";
      if (!c.volumes.empty()) job += "        volumes: " + c.volumes + "\n";
    }
    return job + "    steps:\n      - run: echo ran-the-step\n";
  };

  start(R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])", "  capacity: 4\n");
  for (size_t i = 0; i < cases.size(); i++)
    instance->Queue(Task(first + i, payload(cases[i], first + i), {{"repository", "owner/repo"}}));
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    const int64_t id = first + i;
    SCOPED_TRACE(c.options + c.volumes);
    ASSERT_TRUE(Eventually([&] { return finished(id); }, 300s)) << daemon->Output();
    const std::string all = joinedRows(rows(id));
    EXPECT_EQ(instance->State()["states"][std::to_string(id)].back()["result"], "RESULT_FAILURE") << all;
    EXPECT_NE(all.find(named(c.refused, id)), std::string::npos) << all;
    EXPECT_EQ(all.find("docker create image="), std::string::npos) << "nothing is made:\n" << all;
    EXPECT_EQ(all.find("ran-the-step"), std::string::npos) << all;
  }
  // No control group of that name, in any hierarchy.
  std::error_code ec;
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/" + tag, ec));
  for (fs::directory_iterator it("/sys/fs/cgroup", ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(fs::exists(it->path() / tag)) << it->path();
  EXPECT_FALSE(trap.reached());
  daemon.reset();

  // Allowed by the configuration: the job gets them. Its container is
  // looked at while its step runs; then the task is cancelled.
  instance = std::make_unique<Instance>();
  start(R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])", "", "  enabled: false\n",
        "  allowed_host_options: [--runtime, --log-driver, --volume]\n");
  const int64_t id = first + cases.size();
  const Case allowed{jobContainer, "--runtime runc --log-driver none", "", ""};
  std::string job = payload(allowed, id);
  job.replace(job.find("    steps:"), 0,
              "    services:\n      db:\n        image: vellicor-test/busybox\n        cmd: [sleep, '600']\n"
              "        volumes: ['" +
                  jobName(id) + ":/w']\n");
  job.replace(job.find("echo ran-the-step"), std::string("echo ran-the-step").size(),
              std::string(kEchoStarted) + "; sleep 600");
  instance->Queue(Task(id, job, {{"repository", "owner/repo"}}));
  ASSERT_TRUE(
      Eventually([&] { return joinedRows(rows(id)).find("started") != std::string::npos || finished(id); }, 300s))
      << daemon->Output();
  auto cli = support::docker::Client::FromEnv();
  ASSERT_TRUE(cli);
  auto ctx = support::Context::Background();
  auto inspected = (*cli)->ContainerInspectWithRaw(ctx, jobName(id));
  EXPECT_TRUE(inspected) << inspected.error().Message() << joinedRows(rows(id));
  if (inspected) {
    json host = json::parse(inspected->JSON)["HostConfig"];
    EXPECT_EQ(host["Runtime"], "runc");
    EXPECT_EQ(host["LogConfig"]["Type"], "none");
  }
  auto holders = (*cli)->ContainerList(ctx, {{"volume", {jobName(id)}}}, true);
  EXPECT_EQ(holders ? holders->size() : 0u, 2u) << "the job container and the service";
  instance->Config({{"cancel", {{std::to_string(id), true}}}});
  ASSERT_TRUE(Eventually([&] { return finished(id); }, 120s)) << daemon->Output();
  EXPECT_EQ(instance->State()["states"][std::to_string(id)].back()["result"], "RESULT_CANCELLED");
  EXPECT_EQ(testfixtures::CountVolumes(**cli, jobName(id)), 0u) << "the service held it; it goes all the same\n"
                                                                << daemon->Output();
  EXPECT_EQ(testfixtures::CountVolumes(**cli, jobName(id) + "-env"), 0u);
}

// With a shared folder listed ("<share>/**" and "<share>"), a bind reaches
// only what the folder holds: one through a link that stays inside runs
// and reads the file it leads to; one through a link that leads out (at the
// end of the path or in a middle part, in the job container's options or
// volumes, a service's, or a called workflow's job) is refused before
// anything is made, and so is a link that an earlier task made in the
// share. Where the configuration lets the flag through, the bind that leads
// out is dropped all the same.
TEST_F(ServiceJobTest, ABindReachesOnlyTheFoldersListed) {
  VELLICOR_NEED_DOCKER();
  const std::string root = fs::canonical(dir).string();
  const std::string share = root + "/share", outside = root + "/outside";
  testfixtures::WriteFile(share + "/real/mark", "inside-mark\n");
  testfixtures::WriteFile(outside + "/mark", "outside-mark\n");
  fs::create_symlink("real", share + "/in");
  fs::create_symlink(outside, share + "/esc");
  fs::create_symlink("../outside", share + "/up");
  testfixtures::GitServer git;
  ASSERT_FALSE(git.Start());
  publishCalledWorkflow(git, "owner/binds", "cat /h/mark");

  enum Where { jobOptions, jobVolumes, serviceOptions, serviceVolumes, called };
  struct Case {
    Where where;
    std::string bind;     // an option text, or a volumes entry
    std::string refused;  // empty: the job runs and reads the inside mark
  };
  const std::string leadsOut = "\", which leads to \"" + outside;
  auto payload = [&](const Case& c, const std::string& run) {
    std::string head = "name: w\non: push\njobs:\n  build:\n";
    if (c.where == called) {
      return head + "    uses: " + git.URL() + "/owner/binds/.tuvel/workflows/called.yml@main\n" +
             "    with:\n      options: " + yamlQuoted(c.bind) + "\n";
    }
    std::string job = head + "    runs-on: ubuntu-latest\n    container:\n      image: vellicor-test/busybox\n";
    if (c.where == jobOptions) job += "      options: " + yamlQuoted(c.bind) + "\n";
    if (c.where == jobVolumes) job += "      volumes: [" + yamlQuoted(c.bind) + "]\n";
    if (c.where == serviceOptions || c.where == serviceVolumes) {
      job += "    services:\n      db:\n        image: vellicor-test/busybox\n        cmd: [sleep, '600']\n";
      job += c.where == serviceOptions ? "        options: " + yamlQuoted(c.bind) + "\n"
                                       : "        volumes: [" + yamlQuoted(c.bind) + "]\n";
    }
    return job + "    steps:\n      - run: " + run + "\n";
  };
  auto run = [&](int64_t id, const std::vector<Case>& cases, const std::string& step) {
    for (size_t i = 0; i < cases.size(); i++)
      instance->Queue(Task(id + i, payload(cases[i], step), {{"repository", "owner/repo"}}));
    std::vector<std::string> logs;
    for (size_t i = 0; i < cases.size(); i++) {
      EXPECT_TRUE(Eventually([&] { return finished(id + i); }, 300s)) << daemon->Output();
      logs.push_back(joinedRows(rows(id + i)));
    }
    return logs;
  };
  auto result = [&](int64_t id) { return instance->State()["states"][std::to_string(id)].back()["result"]; };
  start(R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])", "  capacity: 4\n", "  enabled: false\n",
        "  valid_volumes: [" + yamlQuoted(share + "/**") + ", " + yamlQuoted(share) + "]\n");

  // Task 1 binds the share and leaves two links in it.
  const int64_t first = 31700000 + ::getpid() % 100000 * 20;
  const Case maker{jobVolumes, share + ":/x", ""};
  auto made = run(first, {maker}, "ln -s " + outside + " /x/cache-of-task-1 && ln -s real /x/made-inside");
  EXPECT_EQ(result(first), "RESULT_SUCCESS") << made[0];
  ASSERT_TRUE(fs::is_symlink(share + "/cache-of-task-1")) << made[0];

  const std::vector<Case> cases = {
      {jobOptions, "-v " + share + "/in:/h:ro", ""},
      {jobVolumes, share + "/made-inside:/h", ""},
      {serviceVolumes, share + "/in:/h:ro", ""},
      {called, "--mount type=bind,src=" + share + "/in,dst=/h", ""},
      {jobOptions, "-v " + share + "/esc:/h:ro",
       "the container option \"--volume " + share + "/esc:/h:ro\" is refused: it gives the job the host path \"" +
           share + "/esc" + leadsOut + "\", which container.valid_volumes does not list"},
      {jobOptions, "--mount type=bind,source=" + share + "/esc/mark,target=/h/mark",
       "the container option \"--mount type=bind,source=" + share + "/esc/mark,target=/h/mark\" is refused"},
      {jobVolumes, share + "/up:/h", "the container's volumes entry \"" + share + "/up:/h\" is refused"},
      {jobVolumes, share + "/cache-of-task-1:/h:ro",
       "volumes entry \"" + share + "/cache-of-task-1:/h:ro\" is refused: it gives the job the host path \"" + share +
           "/cache-of-task-1" + leadsOut},
      {serviceOptions, "-v " + share + "/esc:/h", "service db: the container option \"--volume " + share + "/esc:/h\""},
      {serviceVolumes, share + "/cache-of-task-1/mark:/h/mark:ro",
       "service db: the container's volumes entry \"" + share + "/cache-of-task-1/mark:/h/mark:ro\" is refused"},
      {called, "-v " + share + "/esc:/h:ro", "the container option \"--volume " + share + "/esc:/h:ro\" is refused"},
      // A source judged up to a NUL byte would not be the one handed on.
      {jobOptions, "-v " + share + "/real${{ fromJSON('\"\\u0000\\u0000\"') }}:/h",
       "\\x00\\x00\", which holds a NUL byte"},
  };
  auto logs = run(first + 1, cases, "cat /h/mark || echo no-mark");
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.bind);
    if (c.refused.empty()) {
      EXPECT_EQ(result(first + 1 + i), "RESULT_SUCCESS") << logs[i];
      // A service's bind is not the job container's: its service runs.
      if (c.where != serviceVolumes) {
        EXPECT_NE(logs[i].find("inside-mark"), std::string::npos) << logs[i];
      }
    } else {
      EXPECT_EQ(result(first + 1 + i), "RESULT_FAILURE") << logs[i];
      EXPECT_NE(logs[i].find(c.refused), std::string::npos) << logs[i];
      EXPECT_EQ(logs[i].find("docker create image="), std::string::npos) << "nothing is made:\n" << logs[i];
    }
    EXPECT_EQ(logs[i].find("outside-mark"), std::string::npos) << logs[i];
  }
  daemon.reset();

  // The configuration lets --volume through: the bind that leads out is
  // left out of the container, which runs without it.
  instance = std::make_unique<Instance>();
  start(R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])", "", "  enabled: false\n",
        "  valid_volumes: [" + yamlQuoted(share + "/**") + "]\n  allowed_host_options: [--volume]\n");
  const int64_t last = first + 1 + cases.size();
  auto dropped = run(last, {{jobOptions, "-v " + share + "/esc:/h:ro -v " + share + "/in:/i:ro", ""}},
                     "cat /i/mark; cat /h/mark || echo no-h");
  EXPECT_EQ(result(last), "RESULT_SUCCESS") << dropped[0];
  EXPECT_NE(dropped[0].find("inside-mark"), std::string::npos) << dropped[0];
  EXPECT_NE(dropped[0].find("no-h"), std::string::npos) << dropped[0];
  EXPECT_EQ(dropped[0].find("outside-mark"), std::string::npos) << dropped[0];
  EXPECT_NE((dropped[0] + daemon->Output()).find("[" + share + "/esc] is not a valid volume, will be ignored"),
            std::string::npos)
      << dropped[0] << daemon->Output();
}

// The job of one task swaps a folder of the share for a link to the
// machine's root, over and over, while the tasks beside it bind that
// folder, read-only and not: none of them gets the machine's own /etc,
// whichever moment its check and its container's start fall on.
TEST_F(ServiceJobTest, ABindRacedByAnotherJobMountsOnlyWhatWasChecked) {
  VELLICOR_NEED_DOCKER();
  const std::string share = fs::canonical(dir).string() + "/share";
  testfixtures::WriteFile(share + "/real/etc/marker", "inside\n");
  start(R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])", "  capacity: 2\n", "  enabled: false\n",
        "  valid_volumes: [" + yamlQuoted(share + "/**") + ", " + yamlQuoted(share) + "]\n");
  auto job = [](const std::string& volume, const std::string& run) {
    return "name: w\non: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    container:\n"
           "      image: vellicor-test/busybox\n      volumes: [" +
           yamlQuoted(volume) + "]\n    steps:\n      - run: " + yamlQuoted(run) + "\n";
  };
  // The swapper stops when the test says so, or after 20,000 rounds.
  const int64_t swapper = 31800000 + ::getpid() % 100000 * 20;
  instance->Queue(Task(
      swapper,
      job(share + ":/x", "set +e; touch /x/started; i=0; while [ ! -e /x/stop ] && [ $i -lt 20000 ]; do i=$((i+1)); "
                         "rm -rf /x/real; mkdir -p /x/real/etc; echo inside > /x/real/etc/marker; "
                         "sleep 0.01; rm -rf /x/real; ln -s / /x/real; sleep 0.01; done 2>/dev/null; rm -rf /x/real; "
                         "echo rounds=$i"),
      {{"repository", "owner/repo"}}));
  ASSERT_TRUE(Eventually([&] { return fs::exists(share + "/started"); }, 300s)) << daemon->Output();
  constexpr int kRounds = 12;
  for (int i = 0; i < kRounds; i++) {
    const std::string mode = i % 2 == 0 ? ":ro" : "";
    instance->Queue(Task(swapper + 1 + i, job(share + "/real/etc:/h" + mode, "ls /h | tr '\\n' ' '; echo END"),
                         {{"repository", "owner/repo"}}));
  }
  std::map<std::string, int> outcomes;  // what became of the binds, for the record
  for (int i = 0; i < kRounds; i++) {
    const int64_t id = swapper + 1 + i;
    ASSERT_TRUE(Eventually([&] { return finished(id); }, 300s)) << daemon->Output();
    const std::string log = joinedRows(rows(id));
    SCOPED_TRACE(log);
    EXPECT_EQ(log.find("passwd"), std::string::npos);
    EXPECT_EQ(log.find("os-release"), std::string::npos);
    outcomes[log.find("marker END") != std::string::npos                     ? "read the folder"
             : log.find("\nEND") != std::string::npos                        ? "read the folder emptied"
             : log.find("is refused") != std::string::npos                   ? "refused at the check"
             : log.find("will be ignored") != std::string::npos              ? "dropped at creation"
             : log.find("failed to mount local volume") != std::string::npos ? "its folder gone at the start"
                                                                             : "failed otherwise"]++;
  }
  EXPECT_EQ(outcomes.count("failed otherwise"), 0u);
  testfixtures::WriteFile(share + "/stop", "");
  ASSERT_TRUE(Eventually([&] { return finished(swapper); }, 300s)) << daemon->Output();
  const std::string swaps = joinedRows(rows(swapper));
  EXPECT_NE(swaps.find("rounds="), std::string::npos) << swaps;
  EXPECT_EQ(instance->State()["states"][std::to_string(swapper)].back()["result"], "RESULT_SUCCESS") << swaps;
  for (const auto& [what, n] : outcomes) std::cout << what << ": " << n << " of " << kRounds << "\n";
  std::cout << "swapper " << swaps.substr(swaps.rfind("rounds=")).substr(0, 14) << "\n";
  // Nothing of a job reached the machine's /etc.
  EXPECT_FALSE(fs::exists("/etc/marker"));
}

// With an engine the runner reaches over TCP, the runner cannot see the
// files the engine mounts: a workflow's bind of a host path is refused,
// saying what would let it through, and named volumes still work; once
// the configuration lets --volume through, the bind goes to the engine as
// written.
TEST_F(ServiceJobTest, ABindOfAnEngineElsewhereIsRefusedUnlessAllowed) {
  VELLICOR_NEED_DOCKER();
  const std::string share = fs::canonical(dir).string() + "/share";
  testfixtures::WriteFile(share + "/real/mark", "inside-mark\n");
  testfixtures::RecordingProxy proxy("/var/run/docker.sock", testfixtures::RecordingProxy::Listen::Tcp);
  const std::string volume = "vellicor-test-named-" + std::to_string(::getpid());
  auto job = [](const std::string& volumes, const std::string& options) {
    return "name: w\non: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    container:\n"
           "      image: vellicor-test/busybox\n      volumes: [" +
           volumes + "]\n      options: " + yamlQuoted(options) +
           "\n    steps:\n      - run: cat /h/mark 2>/dev/null || echo no-mark\n";
  };
  const std::string config = "  valid_volumes: [" + yamlQuoted(share + "/**") + ", " + yamlQuoted(volume) +
                             "]\n  docker_host: " + proxy.Host() + "\n";
  start(R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])", "  capacity: 3\n", "  enabled: false\n", config);
  const int64_t first = 31900000 + ::getpid() % 100000 * 10;
  instance->Queue(Task(first, job(yamlQuoted(share + "/real:/h"), ""), {{"repository", "owner/repo"}}));
  instance->Queue(Task(first + 1, job("", "-v " + share + "/real:/h:ro"), {{"repository", "owner/repo"}}));
  instance->Queue(Task(first + 2, job(yamlQuoted(volume + ":/d"), ""), {{"repository", "owner/repo"}}));
  auto result = [&](int64_t id) { return instance->State()["states"][std::to_string(id)].back()["result"]; };
  std::vector<std::string> logs;
  for (int64_t id = first; id < first + 3; id++) {
    ASSERT_TRUE(Eventually([&] { return finished(id); }, 300s)) << daemon->Output();
    logs.push_back(joinedRows(rows(id)));
  }
  const std::string elsewhere = "it gives the job the host path \"" + share +
                                "/real\" of the Docker engine's machine, whose files the runner cannot see to judge "
                                "it by container.valid_volumes, and container.allowed_host_options does not list "
                                "--volume";
  EXPECT_EQ(result(first), "RESULT_FAILURE") << logs[0];
  EXPECT_NE(logs[0].find("the container's volumes entry \"" + share + "/real:/h\" is refused: " + elsewhere),
            std::string::npos)
      << logs[0];
  EXPECT_EQ(result(first + 1), "RESULT_FAILURE") << logs[1];
  EXPECT_NE(logs[1].find("the container option \"--volume " + share + "/real:/h:ro\" is refused: " + elsewhere),
            std::string::npos)
      << logs[1];
  EXPECT_EQ(result(first + 2), "RESULT_SUCCESS") << logs[2];
  daemon.reset();

  instance = std::make_unique<Instance>();
  start(R"(["ubuntu-latest:docker://vellicor-test/busybox:latest"])", "", "  enabled: false\n",
        config + "  allowed_host_options: [--volume]\n");
  instance->Queue(Task(first + 3, job(yamlQuoted(share + "/real:/h"), ""), {{"repository", "owner/repo"}}));
  ASSERT_TRUE(Eventually([&] { return finished(first + 3); }, 300s)) << daemon->Output();
  const std::string allowed = joinedRows(rows(first + 3));
  EXPECT_EQ(result(first + 3), "RESULT_SUCCESS") << allowed;
  EXPECT_NE(allowed.find("inside-mark"), std::string::npos) << allowed;
  daemon.reset();
  // The named volume is the workflow's, which the runner leaves.
  if (auto cli = support::docker::Client::New({})) {
    EXPECT_EQ(testfixtures::CountVolumes(**cli, volume), 1u);
    (void)(*cli)->VolumeRemove(support::Context::Background(), volume, true);
  }
}

}  // namespace
}  // namespace vellicor::servicetest
