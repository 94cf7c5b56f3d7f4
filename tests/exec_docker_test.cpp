// End-to-end tests of `exec` with jobs in Docker containers of the local
// test images: services, step containers, clean-up, host networking and
// interruption, each run checked through the engine afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exec_docker_testing.h"
#include "support/process/process.h"
#include "tests/fixtures/docker_engine.h"
#include "tests/fixtures/recording_proxy.h"

namespace {

using namespace e2etest;
using vellicor::testfixtures::kBusyboxImage;
using vellicor::testfixtures::kNodeImage;
using vellicor::testfixtures::RecordingProxy;

Repo::Ended execIn(const Repo& repo, Args args = {}) {
  return repo.Wait(repo.Start(Repo::ExecArgs(kBusyboxImage, std::move(args))));
}

TEST(ExecDockerTest, ServiceByAliasAndPortEventFileOutputsEnvAndCleanUp) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("svc");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    defaults: {run: {shell: sh}}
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
)Y"));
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
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    steps:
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
)Y"));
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
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    steps:
      - shell: sh
        run: echo "hostname is $(cat /proc/sys/kernel/hostname)"
)Y"));
  auto r = execIn(repo, {"--network", "host"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, std::string("hostname is ") + host)) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// What a run that died left on the engine goes at the next start; what a
// live run uses stays. A run is known dead when nobody holds its lock, and
// its objects by their run label, never by their names: a dead lock whose
// id a live object's name holds (a daemon's task 31415926) removes nothing
// of it.
TEST(ExecDockerTest, ALeftoverOfARunThatDiedIsRemovedAtStart) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("left");
  Sweep sweep{wf};
  auto cli = engine();
  ASSERT_TRUE(cli);
  auto ctx = Context::Background();
  Repo repo;
  const fs::path runs = repo.root() / "cache/oxa/exec-runs";
  fs::create_directories(runs);
  struct run {
    std::string id;
    bool alive;
    std::string name, label;
    bool stays;
    std::string container;
  };
  std::vector<run> others{
      {"0dead0ff", false, jobContainer(wf, "j", "0dead0ff"), "0dead0ff", false, {}},
      {"0a11fe00", true, jobContainer(wf, "j", "0a11fe00"), "0a11fe00", true, {}},
      {"31415926", false, "VELLICOR-ACTIONS-TASK-31415926_WORKFLOW-" + wf + "_JOB-j", "task-0badf00d", true, {}},
  };
  int liveLock = -1;
  for (auto& o : others) {
    int fd = ::open((runs / o.id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    if (o.alive) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      liveLock = fd;
    } else {
      ::close(fd);
    }
    auto made = cli->ContainerCreate(ctx,
                                     std::string(R"({"Image":")") + kBusyboxImage +
                                         R"(","Cmd":["sleep","600"],"Labels":{"vellicor.run":")" + o.label + R"("}})",
                                     o.name);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_FALSE(cli->ContainerStart(ctx, made->ID));
    o.container = made->ID;
  }
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    steps:
      - shell: sh
        run: echo "ran in a new container"
)Y"));
  auto r = execIn(repo);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| ran in a new container")) << r.out;
  for (const auto& o : others) {
    SCOPED_TRACE(o.id);
    EXPECT_EQ(static_cast<bool>(cli->ContainerInspectWithRaw(ctx, o.container)), o.stays);
    EXPECT_EQ(fs::exists(runs / o.id), o.alive);
  }
  ::close(liveLock);
  for (const auto& o : others) (void)cli->ContainerRemove(ctx, o.container, true, true);  // gone already or not
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
  std::vector<std::string> locks;
  for (const auto& e : fs::directory_iterator(runs))
    if (e.path().filename() != others[1].id) locks.push_back(e.path().filename());
  EXPECT_EQ(locks, std::vector<std::string>{}) << "a run that ended removes its lock";
}

// The one lock of a running exec under `cache`, waited for.
std::string runningRunID(const fs::path& cache) {
  const fs::path runs = cache / "oxa/exec-runs";
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(runs, ec), end; !ec && it != end; it.increment(ec))
      ids.push_back(it->path().filename());
    if (ids.size() == 1 && !ids[0].starts_with('.')) return ids[0];
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no single run lock under " << runs;
  return {};
}

// A run killed while its job runs leaves its job and service containers,
// network and volumes, whose names a long event name cuts short (the
// service's loses what follows the run id): the next start finds them all
// by their label, which a workflow's options cannot change. What the engine
// refuses to remove (a network that a container of someone else still
// uses) keeps the run's lock, and a later start removes it.
TEST(ExecDockerTest, WhatAKilledRunMadeGoesByItsLabelAndAFailedRemovalIsTriedAgain) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("cut");
  Sweep sweep{wf};
  Repo killed, next;
  killed.Workflow("w.yml", "name: " + wf + R"Y(
on: pull_request_review_comment
jobs:
  j:
    runs-on: ubuntu-latest
    services:
      db:
        image: vellicor-test/busybox
        cmd: ["sleep", "600"]
        options: --label vellicor.run=0000beef
    steps:
      - shell: sh
        run: echo "step started"; sleep 300
)Y");
  next.Workflow("w.yml", "name: " + wf +
                             "\non: push\njobs:\n  j:\n    runs-on: ubuntu-latest\n    steps:\n"
                             "      - {shell: sh, run: echo quick}\n");
  const fs::path cache = killed.root() / "cache";
  const std::vector<std::string> sameCache{"XDG_CACHE_HOME=" + cache.string()};

  pid_t pid = killed.Start(Repo::ExecArgs(kBusyboxImage, {"-E", "pull_request_review_comment"}));
  ASSERT_TRUE(waitForOutput(killed, "| step started")) << slurp(killed.root() / "stderr");
  const std::string id = runningRunID(cache);
  ASSERT_FALSE(id.empty());
  vellicor::testfixtures::RunObjectsSweep ownSweep{id};
  const auto made = vellicor::testfixtures::RunObjects(id);
  std::map<std::string, int> kinds;
  std::string network;
  for (const auto& o : made) {
    const std::string kind = o.substr(0, o.find(' '));
    ++kinds[kind];
    if (kind == "network") network = o.substr(o.find(' ') + 1);
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"container", 2}, {"network", 1}, {"volume", 2}}))
      << ::testing::PrintToString(made);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  killed.Wait(pid);

  // Someone else's container on the run's network: the engine refuses to
  // remove the network while it is attached.
  auto cli = engine();
  ASSERT_TRUE(cli);
  auto ctx = Context::Background();
  auto foreign =
      cli->ContainerCreate(ctx,
                           std::string(R"({"Image":")") + kBusyboxImage +
                               R"(","Cmd":["sleep","600"],"HostConfig":{"NetworkMode":")" + network + R"("}})",
                           "e2e" + std::to_string(::getpid()) + "-foreign");
  ASSERT_TRUE(foreign) << foreign.error().Message();
  struct removeForeign {
    std::shared_ptr<vellicor::support::docker::Client> cli;
    std::string id;
    ~removeForeign() { (void)cli->ContainerRemove(Context::Background(), id, true, true); }  // gone already or not
  } removeIt{cli, foreign->ID};
  ASSERT_FALSE(cli->ContainerStart(ctx, foreign->ID));

  auto r = next.Wait(next.Start(Repo::ExecArgs(kBusyboxImage, {}), sameCache));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(vellicor::testfixtures::RunObjects(id), std::vector<std::string>{"network " + network});
  EXPECT_TRUE(fs::exists(cache / "oxa/exec-runs" / id)) << "the run's lock stays while its network does";
  EXPECT_TRUE(contains(r.err + r.out, "Could not remove network " + network)) << r.err;

  ASSERT_FALSE(cli->ContainerRemove(ctx, foreign->ID, true, true));
  r = next.Wait(next.Start(Repo::ExecArgs(kBusyboxImage, {}), sameCache));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(vellicor::testfixtures::RunObjects(id), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(cache / "oxa/exec-runs" / id));
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// `exec` runs the user's own workflow: its container options may give the
// job what the user may have, the host's PID namespace included.
TEST(ExecDockerTest, AWorkflowsHostOptionsStayWithExec) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("hostpid");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    container:
      image: vellicor-test/busybox
      options: --pid host
    steps:
      - shell: sh
        run: echo "pid1=$(cat /proc/1/comm)"
)Y"));
  auto r = execIn(repo);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| pid1=")) << r.out;
  EXPECT_FALSE(contains(r.out, "| pid1=sleep")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// Two runs of one workflow at once (two checkouts of a repository) each
// have their own job container, volumes and network, and clean up only
// their own.
TEST(ExecDockerTest, TwoRunsOfOneWorkflowAtOnceKeepApart) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("twice");
  Sweep sweep{wf};
  const std::string yaml = OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    defaults: {run: {shell: sh}}
    services:
      db:
        image: vellicor-test/busybox
        cmd: ["sleep", "600"]
    steps:
      - run: echo "in $JOB_CONTAINER_NAME"; sleep 4
      - run: echo "still here"
)Y");
  Repo one, two;
  one.Workflow("w.yml", yaml);
  two.Workflow("w.yml", yaml);
  pid_t first = one.Start(Repo::ExecArgs(kBusyboxImage, {}));
  pid_t second = two.Start(Repo::ExecArgs(kBusyboxImage, {}));
  for (auto [repo, pid] : {std::pair{&one, first}, std::pair{&two, second}}) {
    auto r = repo->Wait(pid);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "| still here")) << r.out;
    EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
  }
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

TEST(ExecDockerTest, InterruptDuringAStepEndsTheRunAndCleansUp) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("intr");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    steps:
      - shell: sh
        run: echo "step started"; sleep 300
      - shell: sh
        run: echo "next step ran"
)Y"));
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

namespace {

// The engine's own socket, for a proxy in front of it; empty when the
// engine is not reached through a unix socket.
std::string engineSocket() {
  std::string host = vellicor::support::docker::OptionsFromEnv().Host;
  if (host.empty()) host = vellicor::support::docker::kDefaultHost;
  return host.starts_with("unix://") ? host.substr(std::string_view("unix://").size()) : "";
}

// The requests of each kind: "archive" (files in or out), "exec" (create,
// start, inspect), "info" (ping and system information) and "all".
std::map<std::string, int> requestKinds(const std::vector<RecordingProxy::Request>& requests) {
  std::map<std::string, int> kinds;
  for (const auto& r : requests) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    ++kinds["all"];
    if (path.ends_with("/archive")) ++kinds["archive"];
    if (path.ends_with("/exec") || path.find("/exec/") != std::string::npos) ++kinds["exec"];
    if (path.ends_with("/_ping") || path.ends_with("/info")) ++kinds["info"];
  }
  return kinds;
}

}  // namespace

// Where the engine runs on this machine, a step in the job container costs
// its exec (create, start, inspect) and nothing more: the engine's
// questions are asked once per job and no step file goes through an
// archive call.
TEST(ExecDockerTest, AStepInAContainerCostsItsExecAlone) {
  VELLICOR_NEED_DOCKER();
  const std::string socket = engineSocket();
  if (socket.empty()) GTEST_SKIP() << "the engine is not reached through a unix socket";
  std::map<int, std::map<std::string, int>> kindsBySteps;
  for (int steps : {1, 4}) {
    const std::string wf = workflowName("calls" + std::to_string(steps));
    Sweep sweep{wf};
    Repo repo;
    std::string yaml = "name: " + wf + "\non: push\njobs:\n  j:\n    runs-on: ubuntu-latest\n    steps:\n";
    for (int i = 0; i < steps; ++i) yaml += "      - {shell: sh, run: 'echo \"x=1\" >> \"$GITHUB_OUTPUT\"'}\n";
    repo.Workflow("w.yml", yaml);
    RecordingProxy proxy(socket);
    auto r = repo.Wait(repo.Start(Repo::ExecArgs(kBusyboxImage, {}), {"DOCKER_HOST=" + proxy.Host()}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    kindsBySteps[steps] = requestKinds(proxy.Requests());
  }
  auto perThreeSteps = [&](const std::string& kind) { return kindsBySteps[4][kind] - kindsBySteps[1][kind]; };
  EXPECT_EQ(perThreeSteps("archive"), 0);
  EXPECT_EQ(perThreeSteps("info"), 0);
  EXPECT_EQ(perThreeSteps("exec"), 3 * 3);
  EXPECT_EQ(perThreeSteps("all"), 3 * 3);
}

// hashFiles in a job container gives GitHub's figure for these two files,
// says why when it fails, and gives the empty text in a dry run.
// The copy of a repository whose ignore rules cover every dot name keeps
// its .git, as git does: a later step can still ask git about it.
TEST(ExecDockerTest, TheWorkspaceCopyKeepsDotGitWhateverTheIgnoreRules) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("dotgit");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    defaults: {run: {shell: sh}}
    steps:
      - uses: actions/checkout@v4
      - run: test -f .git/HEAD && test -f .tuvel/workflows/w.yml && test ! -e .untracked && echo "dot git kept"
)Y"));
  std::ofstream(repo.dir() / ".gitignore") << ".*\n";
  std::ofstream(repo.dir() / ".untracked") << "x";
  for (Args a : {Args{"init", "-q"}, Args{"add", "-f", ".tuvel"},
                 Args{"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "x"}}) {
    a.insert(a.begin(), {"git", "-C", repo.dir().string()});
    auto git = vellicor::support::process::Capture(
        vellicor::support::Context::Background(),
        vellicor::support::process::Command{.Path = "git", .SearchPath = true, .Args = a});
    ASSERT_FALSE(git.Err) << git.Err.Message() << git.Stderr;
  }
  auto r = execIn(repo);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| dot git kept")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

TEST(ExecDockerTest, HashFilesInAContainer) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("hashfiles");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow(wf, "hash", "ubuntu-latest", R"Y(    defaults: {run: {shell: sh}}
    steps:
      - run: mkdir -p src && printf 'one\n' > src/a.txt && printf 'two\n' > src/b.txt && ln -sf nowhere dangling
      - run: echo "key=${{ hashFiles('src/*.txt') }}."
      - run: echo "key=${{ hashFiles('dangling') }}."
)Y"));
  auto r = repo.Wait(repo.Start(Repo::ExecArgs(kNodeImage, {})));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| key=b3e00007a221fb65fa01a1d9b968f4b3f290fe1f8a53061187adb40118314e5f.")) << r.out;
  EXPECT_TRUE(contains(r.out, "hashFiles failed: ")) << r.out;
  EXPECT_TRUE(contains(r.out, "ENOENT: no such file or directory, stat '")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});

  r = repo.Wait(repo.Start(Repo::ExecArgs(kNodeImage, {"-n"})));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "hashFiles failed")) << r.out;
  EXPECT_FALSE(contains(r.out, "hashFiles gave no result")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

namespace {

// Whether a mount of this machine lies below `dir`.
bool mountBelow(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    if (contains(line, " " + dir.string() + "/")) return true;
  }
  return false;
}

}  // namespace

// The shared directory of a container job, whose scripts hold secrets,
// does not outlive a runner that was killed: the next start removes it,
// and the run's containers, while the directory of a live run stays.
TEST(ExecDockerTest, TheSharedDirectoryOfAKilledRunGoesAtTheNextStart) {
  VELLICOR_NEED_DOCKER();
  if (engineSocket().empty()) GTEST_SKIP() << "the engine is not reached through a unix socket";
  const std::string wf = workflowName("killed");
  Sweep sweep{wf};
  const std::string yaml = OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    steps:
      - shell: sh
        run: echo "step started"; sleep 300
)Y");
  Repo killed, live, next;
  for (auto* repo : {&killed, &live, &next}) repo->Workflow("w.yml", yaml);
  next.Workflow("w.yml", "name: " + wf +
                             "\non: push\njobs:\n  j:\n    runs-on: ubuntu-latest\n    steps:\n"
                             "      - {shell: sh, run: echo quick}\n");
  const fs::path cache = killed.root() / "cache";
  const std::vector<std::string> sameCache{"XDG_CACHE_HOME=" + cache.string()};
  auto sharedDirs = [&cache] {
    std::set<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(cache / "oxa"))
      if (fs::exists(e.path() / "workflow")) dirs.insert(e.path());
    return dirs;
  };

  pid_t pid = killed.Start(Repo::ExecArgs(kBusyboxImage, {}));
  ASSERT_TRUE(waitForOutput(killed, "| step started"));
  const auto killedDirs = sharedDirs();
  ASSERT_EQ(killedDirs.size(), 1u);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  killed.Wait(pid);
  EXPECT_EQ(sharedDirs(), killedDirs) << "nothing removes it while no run starts";

  pid_t livePid = live.Start(Repo::ExecArgs(kBusyboxImage, {}), sameCache);
  ASSERT_TRUE(waitForOutput(live, "| step started"));
  const auto liveDirs = sharedDirs();
  ASSERT_EQ(liveDirs.size(), 1u);
  EXPECT_NE(liveDirs, killedDirs);

  auto r = next.Wait(next.Start(Repo::ExecArgs(kBusyboxImage, {}), sameCache));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sharedDirs(), liveDirs) << "a live run's directory stays";
  for (const auto& dir : killedDirs) EXPECT_FALSE(mountBelow(dir)) << "the killed run's mount goes with it";

  ASSERT_EQ(::kill(livePid, SIGINT), 0);
  live.Wait(livePid);
  EXPECT_EQ(sharedDirs(), std::set<fs::path>{});
  EXPECT_FALSE(mountBelow(cache));
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// A hang-up (a terminal that closes, an SSH session that drops) and a quit
// (Ctrl+\) end a run as a termination does: the job container, its network
// and volumes, a service container and the bind of its step files below
// the run's cache all go.
TEST(ExecDockerTest, AHangUpEndsTheRunAndCleansUpAsATerminationDoes) {
  VELLICOR_NEED_DOCKER();
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    const std::string wf = workflowName("hup" + std::to_string(sig));
    Sweep sweep{wf};
    Repo repo;
    repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    services:
      db:
        image: vellicor-test/busybox
        cmd: ["sleep", "300"]
    steps:
      - shell: sh
        run: echo "step started"; sleep 300
      - shell: sh
        run: echo "next step ran"
)Y"));
    pid_t pid = repo.Start(Repo::ExecArgs(kBusyboxImage, {}));
    ASSERT_TRUE(waitForOutput(repo, "| step started"));
    EXPECT_NE(leftovers(wf), std::vector<std::string>{});
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, sig), 0);
    auto r = repo.Wait(pid);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "next step ran")) << r.out;
    EXPECT_TRUE(contains(r.out, "Cleaning up services for job j")) << r.out;
    EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
    EXPECT_FALSE(mountBelow(repo.root() / "cache"));
  }
}

// A run that can have no more threads ends with that error, and its job
// still removes its two service containers and its network (the removal
// of the services, side by side where threads allow, then runs them one
// after the other). The runner runs as a user of its own whose process
// limit the test lowers to nothing once the first step runs.
TEST(ExecDockerTest, AfterAThreadShortageTheJobStillRemovesItsServicesAndNetwork) {
  VELLICOR_NEED_DOCKER();
  if (::geteuid() != 0) GTEST_SKIP() << "the limit is given to a user of its own, which needs root";
  if (engineSocket().empty()) GTEST_SKIP() << "the engine is not reached through a unix socket";
  const struct group* docker = ::getgrnam("docker");
  struct stat socketStat {};
  if (!docker || ::stat(engineSocket().c_str(), &socketStat) != 0 || socketStat.st_gid != docker->gr_gid)
    GTEST_SKIP() << "the engine's socket is not the docker group's";
  const std::string wf = workflowName("short");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    services:
      db:
        image: vellicor-test/busybox
        cmd: ["sleep", "300"]
      cache:
        image: vellicor-test/busybox
        cmd: ["sleep", "300"]
    steps:
      - shell: sh
        run: echo "step started"; sleep 5
      - shell: sh
        run: echo "next step ran"
)Y"));
  const std::string user = std::to_string(2000000000 + ::getpid() % 1000000);
  const uid_t uid = static_cast<uid_t>(std::stoul(user));
  std::error_code ec;
  ASSERT_EQ(::chown(repo.root().c_str(), uid, uid), 0);
  for (auto it = fs::recursive_directory_iterator(repo.root(), ec); !ec && it != fs::end(it); it.increment(ec)) {
    ASSERT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
  }
  ASSERT_FALSE(ec) << ec.message();
  pid_t pid = repo.Start(
      Repo::ExecArgs(kBusyboxImage, {}), {}, -1, VELLICOR_BINARY_DIR "/vellicor_runner",
      {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--groups=" + std::to_string(docker->gr_gid), "--"});
  ASSERT_TRUE(waitForOutput(repo, "| step started")) << slurp(repo.root() / "stderr");
  const std::vector<std::string> running = leftovers(wf);
  EXPECT_EQ(
      std::count_if(running.begin(), running.end(), [](const std::string& l) { return l.starts_with("container"); }), 3)
      << ::testing::PrintToString(running);
  // As the runner's own user: this test process may not change another
  // user's limits.
  vellicor::support::process::Command lower;
  lower.Path = "/usr/bin/setpriv";
  lower.Args = {"setpriv",        "--reuid=" + user,  "--regid=" + user,
                "--clear-groups", "/usr/bin/prlimit", "--pid=" + std::to_string(pid),
                "--nproc=1:1"};
  vellicor::support::Error lowered = vellicor::support::process::Run(Context::Background(), lower);
  ASSERT_FALSE(lowered) << lowered.Message();
  auto r = repo.Wait(pid);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "unable to start a thread for the run: Resource temporarily unavailable")) << r.err;
  EXPECT_FALSE(contains(r.out, "| next step ran")) << r.out;
  EXPECT_TRUE(contains(r.out, "Cleaning up container for job j")) << r.out;
  EXPECT_FALSE(contains(r.out, "Error while cleaning")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{}) << r.out << r.err;
}

// The shared directory is used only when the container's own processes
// read what the runner put there: a job container whose processes cannot
// (here: they find no `cat` on their PATH, as under a security module they
// would be refused the bind), though the engine itself can, takes the copy
// road. Its steps name their shell by its path.
TEST(ExecDockerTest, TheSharedDirectoryIsProbedFromInsideTheContainer) {
  VELLICOR_NEED_DOCKER();
  if (engineSocket().empty()) GTEST_SKIP() << "the engine is not reached through a unix socket";
  for (const std::string options : {"", "options: -e PATH=/nowhere"}) {
    SCOPED_TRACE(options);
    const bool readable = options.empty();
    const std::string wf = workflowName(readable ? "probe" : "noprobe");
    Sweep sweep{wf};
    Repo repo;
    repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    container:
      image: vellicor-test/busybox
      )Y") + options + R"Y(
    defaults: {run: {shell: '/bin/sh -e {0}'}}
    steps:
      - id: first
        run: echo "answer=42" >> "$GITHUB_OUTPUT"
      - run: echo "second sees ${{ steps.first.outputs.answer }}"
)Y");
    auto r = execIn(repo, {"--debug"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "second sees 42")) << r.out;
    EXPECT_EQ(contains(r.out, "The container shares "), readable) << r.out;
    EXPECT_EQ(contains(r.out, "The container does not share "), !readable) << r.out;
    EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
  }
}

// Outputs, environment, path, state and the emptied step files reach the
// next steps both where the engine shares the runner's directory (a local
// socket) and where every file goes through the engine (an engine reached
// over TCP, as one on another machine is).
TEST(ExecDockerTest, StepFilesArriveWhetherOrNotTheEngineSharesTheRunnersFiles) {
  VELLICOR_NEED_DOCKER();
  const std::string socket = engineSocket();
  if (socket.empty()) GTEST_SKIP() << "the engine is not reached through a unix socket";
  for (auto on : {RecordingProxy::Listen::Unix, RecordingProxy::Listen::Tcp}) {
    const bool local = on == RecordingProxy::Listen::Unix;
    SCOPED_TRACE(local ? "unix socket" : "tcp");
    const std::string wf = workflowName(local ? "filesunix" : "filestcp");
    Sweep sweep{wf};
    Repo repo;
    repo.Workflow("w.yml", OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    defaults: {run: {shell: sh}}
    steps:
      - uses: actions/checkout@v4
      - id: first
        run: |
          echo "answer=42" >> "$GITHUB_OUTPUT"
          echo "CARRIED=across" >> "$GITHUB_ENV"
          echo "/opt/extra-bin" >> "$GITHUB_PATH"
          echo "# one" >> "$GITHUB_STEP_SUMMARY"
      - uses: ./stateful
      - run: |
          echo "sees ${{ steps.first.outputs.answer }} $CARRIED path=$PATH"
          echo "fresh files: $(cat "$GITHUB_OUTPUT" "$GITHUB_ENV" "$GITHUB_STATE" "$GITHUB_PATH" "$GITHUB_STEP_SUMMARY" | wc -c)"
)Y"));
    fs::create_directories(repo.dir() / "stateful");
    std::ofstream(repo.dir() / "stateful/action.yml") << "runs:\n  using: node20\n  main: main.js\n  post: post.js\n";
    std::ofstream(repo.dir() / "stateful/main.js")
        << "require('fs').appendFileSync(process.env.GITHUB_STATE, 'kept=yes\\n');\n";
    std::ofstream(repo.dir() / "stateful/post.js") << "console.log('post sees ' + process.env.STATE_kept);\n";
    RecordingProxy proxy(socket, on);
    auto r = repo.Wait(repo.Start(Repo::ExecArgs(kNodeImage, {}), {"DOCKER_HOST=" + proxy.Host()}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "sees 42 across path=/opt/extra-bin:")) << r.out;
    EXPECT_TRUE(contains(r.out, "fresh files: 0")) << r.out;
    EXPECT_TRUE(contains(r.out, "post sees yes")) << r.out;
    EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
    // Each road was taken: the shared directory reads the step files in
    // place, the copy reads each of them back through the engine.
    int archives = requestKinds(proxy.Requests())["archive"];
    if (local) {
      EXPECT_LT(archives, 8);
    }
    if (!local) {
      EXPECT_GE(archives, 4 * 4);
    }
    EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
  }
}

// A process that a step leaves running and that writes to the step's
// files late, by their names, through descriptors it holds open for
// writing, or through descriptors that only read or are O_PATH ones
// (reopened for writing through /proc/self/fd; O_PATH where node is
// there to open one), sets no output of a later step and no variable or
// PATH entry of the steps after it: each stage has new files of its own.
// On the runner machine, and in a container on both roads of the step
// files.
TEST(ExecDockerTest, LateWritesOfAnEarlierStepLandNowhere) {
  VELLICOR_NEED_DOCKER();
  const std::string socket = engineSocket();
  if (socket.empty()) GTEST_SKIP() << "the engine is not reached through a unix socket";
  struct road {
    const char* name;
    std::string image;
    RecordingProxy::Listen on;
  };
  for (const road& road : {road{"host", "-self-hosted", RecordingProxy::Listen::Unix},
                           road{"unix", kBusyboxImage, RecordingProxy::Listen::Unix},
                           road{"node", kNodeImage, RecordingProxy::Listen::Unix},
                           road{"tcp", kBusyboxImage, RecordingProxy::Listen::Tcp}}) {
    SCOPED_TRACE(road.name);
    const std::string wf = workflowName(std::string("late") + road.name);
    Sweep sweep{wf};
    Repo repo;
    repo.Workflow("w.yml", "name: " + wf + "\non: push\njobs:\n" + lateWritesJob("ubuntu-latest"));
    RecordingProxy proxy(socket, road.on);
    auto r = repo.Wait(repo.Start(Repo::ExecArgs(road.image, {}), {"DOCKER_HOST=" + proxy.Host()}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& want : kNoLateWrites) EXPECT_TRUE(contains(r.out, want)) << want << "\n" << r.out;
    for (const char* set : {"::set-output:: late", "::set-output:: held", "::set-output:: ro", "::set-output:: op",
                            "::set-env:: LATE", "::set-env:: HELD", "::set-env:: RO", "::set-env:: OP"})
      EXPECT_FALSE(contains(r.out, set)) << set << "\n" << r.out;
    EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
  }
}

// In a job container as on the host: an add-mask value is taken whatever
// bytes it holds, and no add-mask line shows its value, taken or not.
TEST(ExecDockerTest, AddMaskTakesEveryValueAndNoLineShowsOne) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("addmask");
  Sweep sweep{wf};
  Repo repo;
  repo.Workflow("w.yml", "name: " + wf + "\non: push\njobs:\n" + addMaskValuesJob("ubuntu-latest"));
  auto r = execIn(repo);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& value : kAddMaskValues) EXPECT_FALSE(contains(r.out + r.err, value)) << value << "\n" << r.out;
  for (const auto& line : kAddMaskShown) EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// In the directory a job container shares with the runner, whatever a step
// puts at the next stage's step file names that is not a regular file fails
// that stage, which does not run, with an error naming the file; the stages
// after it get their files (each step here always runs, so that step n is
// stage n).
TEST(ExecDockerTest, ANonFileAtTheNextStagesStepFileFailsThatStage) {
  VELLICOR_NEED_DOCKER();
  const std::string wf = workflowName("nonfile");
  Sweep sweep{wf};
  Repo repo;
  std::string yaml = "name: " + wf + "\non: push\njobs:\n  j:\n    runs-on: ubuntu-latest\n" +
                     "    defaults: {run: {shell: sh}}\n    steps:\n";
  struct Case {
    const char* make;  // run with $next the next stage's file
    const char* file;
    const char* kind;
  } cases[] = {
      {"mkdir \"$next\"", "outputcmd.txt", "a directory"},
      {"mkfifo \"$next\"", "envs.txt", "a FIFO"},
      {"ln -s /etc/passwd \"$next\"", "pathcmd.txt", "a symbolic link"},
  };
  int stage = 1;
  for (const auto& c : cases) {
    yaml += "      - if: always()\n        run: next=\"$(dirname \"$GITHUB_OUTPUT\")/stage" +
            std::to_string(stage + 1) + "-" + c.file + "\"; " + c.make + "\n";
    yaml += "      - if: always()\n        run: echo \"stage " + std::to_string(stage + 1) + " ran\"\n";
    stage += 2;
  }
  yaml += "      - if: always()\n        run: test -f \"$GITHUB_PATH\" && echo \"the last stage has its files\"\n";
  repo.Workflow("w.yml", yaml);
  auto r = repo.Wait(repo.Start(Repo::ExecArgs(kBusyboxImage, {})));
  EXPECT_NE(r.status, 0) << r.out << r.err;
  stage = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string name = "/stage" + std::to_string(stage) + "-" + c.file;
    EXPECT_TRUE(contains(r.out, name + ": " + c.kind + " stands in its place")) << r.out;
    EXPECT_FALSE(contains(r.out, "| stage " + std::to_string(stage) + " ran"));
    stage += 2;
  }
  EXPECT_TRUE(contains(r.out, "| the last stage has its files")) << r.out;
  EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
}

// The bounds of the step files hold on both roads from a container: a value
// of a few hundred KiB arrives, a sparse 2 GB output file fails its step
// with the bound. Where the directory is shared, a device node the job made
// there is refused as a step file without being opened, and no device node
// opens in that directory at all.
TEST(ExecDockerTest, StepFilesStayWithinTheirBoundsAndDeviceNodesStayShut) {
  VELLICOR_NEED_DOCKER();
  const std::string socket = engineSocket();
  if (socket.empty()) GTEST_SKIP() << "the engine is not reached through a unix socket";
  for (auto on : {RecordingProxy::Listen::Unix, RecordingProxy::Listen::Tcp}) {
    const bool local = on == RecordingProxy::Listen::Unix;
    SCOPED_TRACE(local ? "unix socket" : "tcp");
    const std::string wf = workflowName(local ? "boundsunix" : "boundstcp");
    Sweep sweep{wf};
    Repo repo;
    std::string yaml = OneJobWorkflow(wf, "j", "ubuntu-latest", R"Y(    defaults: {run: {shell: sh}}
    steps:
      - id: a
        run: |
          v=$(head -c 300000 /dev/zero | tr '\0' a)
          echo "line=$v" >> "$GITHUB_OUTPUT"
          { echo "block<<EOF"; echo "$v"; echo EOF; } >> "$GITHUB_OUTPUT"
      - run: echo "lengths $(printf '%s' '${{ steps.a.outputs.line }}' | wc -c) $(printf '%s' '${{ steps.a.outputs.block }}' | wc -c)"
      - name: sparse
        run: truncate -s 2G "$GITHUB_OUTPUT"
)Y");
    if (local) {
      yaml += R"Y(      - name: device
        if: always()
        run: |
          rm "$GITHUB_ENV" && mknod "$GITHUB_ENV" c 1 5
          mknod "$(dirname "$GITHUB_ENV")/zero" c 1 5
          if head -c 1 "$(dirname "$GITHUB_ENV")/zero" > /dev/null; then echo "device opened"; else echo "device refused"; fi
)Y";
    }
    repo.Workflow("w.yml", yaml);
    RecordingProxy proxy(socket, on);
    auto r = repo.Wait(repo.Start(Repo::ExecArgs(kBusyboxImage, {}), {"DOCKER_HOST=" + proxy.Host()}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.out, "lengths 300000 300000")) << r.err;
    EXPECT_TRUE(contains(r.out, "outputcmd.txt: line 1 is longer than 1 MiB (1048576 bytes)")) << r.err;
    EXPECT_TRUE(contains(r.out, "❌  Failure - Main sparse")) << r.err;
    if (local) {
      EXPECT_TRUE(contains(r.out, "envs.txt: it is a device node, not a regular file")) << r.err;
      EXPECT_TRUE(contains(r.out, "❌  Failure - Main device")) << r.err;
      EXPECT_TRUE(contains(r.out, "device refused")) << r.err;
      EXPECT_FALSE(contains(r.out, "device opened")) << r.err;
    }
    EXPECT_TRUE(contains(r.out, "🏁  Job failed")) << r.err;
    EXPECT_FALSE(mountBelow(repo.root()));
    EXPECT_EQ(leftovers(wf), std::vector<std::string>{});
  }
}
