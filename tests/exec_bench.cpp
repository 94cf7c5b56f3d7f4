// `exec -i -self-hosted` of a workflow of 100 `run: true` steps, next to
// bash running the same 100 scripts one after another, both as child
// processes; the exec run reports the program's peak resident size.
// With a Docker engine: a 20-step job in a container of the local test
// image through `exec`, next to an Engine API client and the docker command
// line each doing create, start, 20 execs and remove; all report the cost
// of one step, alone and side by side in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/docker/client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kSteps = 100;
constexpr int kContainerSteps = 20;
constexpr const char* kBusyboxImage = "vellicor-test/busybox:latest";

const fs::path& benchDir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vellicor-execbench-" + std::to_string(::getpid()));
    fs::create_directories(d / "repo/.tuvel/workflows");
    fs::create_directories(d / "scripts");
    std::ofstream w(d / "repo/.tuvel/workflows/steps.yml");
    w << "name: steps\non: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n";
    for (int i = 0; i < kSteps; ++i) {
      w << "      - run: 'true'\n";
      std::ofstream(d / "scripts" / (std::to_string(i) + ".sh")) << "true\n";
    }
    return d;
  }();
  static struct removeAtExit {
    ~removeAtExit() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remover;
  return dir;
}

// A repository with a job of `steps` `run: 'true'` steps in a container.
fs::path containerRepo(int steps) {
  fs::path d = benchDir() / ("container-" + std::to_string(steps));
  fs::create_directories(d / ".tuvel/workflows");
  std::ofstream w(d / ".tuvel/workflows/steps.yml");
  w << "name: bench" << ::getpid() << "s" << steps
    << "\non: push\njobs:\n  j:\n    runs-on: ubuntu-latest\n    steps:\n";
  for (int i = 0; i < steps; ++i) w << "      - {shell: sh, run: 'true'}\n";
  return d;
}

// Runs the program to its end with its output discarded; the child's
// resource use lands in *usage.
bool runChild(std::vector<std::string> argv, const fs::path& dir, rusage* usage) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (::wait4(pid, &status, 0, usage) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ExecHundredRunSteps(benchmark::State& state) {
  long peakKiB = 0;
  for (auto _ : state) {
    rusage ru{};
    if (!runChild({VELLICOR_BINARY_DIR "/vellicor_runner", "exec", "-i", "-self-hosted",
                   "--artifact-server-path=", "--artifact-server-port", "0"},
                  benchDir() / "repo", &ru)) {
      state.SkipWithError("exec failed");
      return;
    }
    peakKiB = std::max(peakKiB, ru.ru_maxrss);
  }
  state.counters["steps"] = kSteps;
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}
BENCHMARK(BM_ExecHundredRunSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BashHundredScripts(benchmark::State& state) {
  std::string loop = "for i in $(seq 0 " + std::to_string(kSteps - 1) + "); do bash -e scripts/$i.sh; done";
  for (auto _ : state) {
    rusage ru{};
    if (!runChild({"/bin/bash", "-c", loop}, benchDir(), &ru)) {
      state.SkipWithError("bash failed");
      return;
    }
  }
  state.counters["steps"] = kSteps;
}
BENCHMARK(BM_BashHundredScripts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

bool dockerAnswers() {
  rusage ru{};
  return runChild({"/usr/bin/docker", "image", "inspect", kBusyboxImage}, benchDir(), &ru);
}

double secondsOf(const std::function<bool()>& fn, bool* ok) {
  auto start = std::chrono::steady_clock::now();
  *ok = fn() && *ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool execInContainer(const fs::path& repo) {
  rusage ru{};
  return runChild({VELLICOR_BINARY_DIR "/vellicor_runner", "exec", "-i", kBusyboxImage,
                   "--artifact-server-path=", "--artifact-server-port", "0"},
                  repo, &ru);
}

// What one run of each way of doing the work costs a step: the one-step
// figure leaves the container's life out, the whole-run one shares it out.
struct stepCost {
  double perStep = 0, wholeRunPerStep = 0;
};

// The 20-step job through `exec`, and a 1-step run of the same job beside
// it: one step costs (t20 - t1) / 19.
std::optional<stepCost> runnerSteps() {
  static const fs::path twenty = containerRepo(kContainerSteps), one = containerRepo(1);
  bool ok = true;
  double t20 = secondsOf([&] { return execInContainer(twenty); }, &ok);
  double t1 = secondsOf([&] { return execInContainer(one); }, &ok);
  if (!ok) return std::nullopt;
  return stepCost{(t20 - t1) / (kContainerSteps - 1), t20 / kContainerSteps};
}

// docker create, start, 20 execs of `sh -c true`, rm -f; the execs alone
// give the cost of one step.
std::optional<stepCost> commandLineSteps() {
  const std::string name = "vellicor-bench-cli-" + std::to_string(::getpid());
  rusage ru{};
  double execs = 0;
  bool ok = true;
  double whole = secondsOf(
      [&] {
        bool started =
            runChild({"/usr/bin/docker", "create", "--name", name, kBusyboxImage, "sleep", "600"}, benchDir(), &ru) &&
            runChild({"/usr/bin/docker", "start", name}, benchDir(), &ru);
        execs = secondsOf(
            [&] {
              for (int i = 0; started && i < kContainerSteps; ++i) {
                if (!runChild({"/usr/bin/docker", "exec", name, "sh", "-c", "true"}, benchDir(), &ru)) return false;
              }
              return started;
            },
            &ok);
        return runChild({"/usr/bin/docker", "rm", "-f", name}, benchDir(), &ru) && ok;
      },
      &ok);
  if (!ok) return std::nullopt;
  return stepCost{execs / kContainerSteps, whole / kContainerSteps};
}

// The Engine API client's own create, start, 20 execs of `sh -c true`
// (create, start and inspect each) and remove, on one client.
std::optional<stepCost> apiClientSteps() {
  namespace docker = vellicor::support::docker;
  static auto cli = [] {
    auto c = docker::Client::FromEnv();
    if (c) (*c)->NegotiateAPIVersion(vellicor::support::Context::Background());
    return c ? *c : nullptr;
  }();
  if (!cli) return std::nullopt;
  auto ctx = vellicor::support::Context::Background();
  const std::string body = std::string(R"({"Image":")") + kBusyboxImage + R"(","Cmd":["sleep","600"]})";
  bool ok = true;
  double execs = 0;
  double whole = secondsOf(
      [&] {
        auto created = cli->ContainerCreate(ctx, body, "vellicor-bench-api-" + std::to_string(::getpid()));
        if (!created) return false;
        bool started = !cli->ContainerStart(ctx, created->ID);
        execs = secondsOf(
            [&] {
              for (int i = 0; started && i < kContainerSteps; ++i) {
                auto id = cli->ContainerExecCreate(ctx, created->ID, {.Cmd = {"sh", "-c", "true"}});
                if (!id) return false;
                auto conn = cli->ContainerExecAttach(ctx, *id, false);
                if (!conn || !docker::StdCopy(nullptr, nullptr, **conn)) return false;
                auto inspected = cli->ContainerExecInspect(ctx, *id);
                if (!inspected || inspected->ExitCode != 0) return false;
              }
              return started;
            },
            &ok);
        return !cli->ContainerRemove(ctx, created->ID, true, true) && ok;
      },
      &ok);
  if (!ok) return std::nullopt;
  return stepCost{execs / kContainerSteps, whole / kContainerSteps};
}

// Runs one way of doing the work per iteration and reports its costs.
void benchSteps(benchmark::State& state, const std::function<std::optional<stepCost>()>& once) {
  if (!dockerAnswers()) {
    state.SkipWithError("no Docker engine with the test image (run scripts/docker-test-kit)");
    return;
  }
  stepCost sum;
  for (auto _ : state) {
    auto cost = once();
    if (!cost) {
      state.SkipWithError("the run failed");
      return;
    }
    sum.perStep += cost->perStep;
    sum.wholeRunPerStep += cost->wholeRunPerStep;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["steps"] = kContainerSteps;
  state.counters["per_step_ms"] = 1000.0 * sum.perStep / n;
  state.counters["whole_run_per_step_ms"] = 1000.0 * sum.wholeRunPerStep / n;
}

void BM_ExecTwentyStepsInAContainer(benchmark::State& state) { benchSteps(state, runnerSteps); }
BENCHMARK(BM_ExecTwentyStepsInAContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DockerCliTwentyExecs(benchmark::State& state) { benchSteps(state, commandLineSteps); }
BENCHMARK(BM_DockerCliTwentyExecs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ApiClientTwentyExecs(benchmark::State& state) { benchSteps(state, apiClientSteps); }
BENCHMARK(BM_ApiClientTwentyExecs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The three side by side in each iteration, so that a busy machine weighs
// on all of them alike; the ratios are the runner's step against the
// others' (per_step_ms).
void BM_ContainerStepsSideBySide(benchmark::State& state) {
  if (!dockerAnswers()) {
    state.SkipWithError("no Docker engine with the test image (run scripts/docker-test-kit)");
    return;
  }
  stepCost runner, api, cli;
  for (auto _ : state) {
    auto r = runnerSteps();
    auto a = apiClientSteps();
    auto c = commandLineSteps();
    if (!r || !a || !c) {
      state.SkipWithError("a run failed");
      return;
    }
    runner.perStep += r->perStep;
    api.perStep += a->perStep;
    cli.perStep += c->perStep;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["runner_step_ms"] = 1000.0 * runner.perStep / n;
  state.counters["api_step_ms"] = 1000.0 * api.perStep / n;
  state.counters["cli_step_ms"] = 1000.0 * cli.perStep / n;
  state.counters["runner_vs_api"] = runner.perStep / api.perStep;
  state.counters["runner_vs_cli"] = runner.perStep / cli.perStep;
}
BENCHMARK(BM_ContainerStepsSideBySide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
