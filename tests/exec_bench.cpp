// `exec -i -self-hosted` of a workflow of 100 `run: true` steps, next to
// bash running the same 100 scripts one after another, both as child
// processes; the exec run reports the program's peak resident size.
// With a Docker engine: a 20-step job in a container of the local test
// image through `exec`, next to an Engine API client and the docker command
// line each doing create, start, 20 execs and remove; all report the cost
// of one step.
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
    if (!runChild({VELLICOR_BINARY_DIR "/vellicor_runner", "exec", "-i", "-self-hosted", "--artifact-server-path=",
                   "--artifact-server-port", "0"},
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
  return runChild({VELLICOR_BINARY_DIR "/vellicor_runner", "exec", "-i", kBusyboxImage, "--artifact-server-path=",
                   "--artifact-server-port", "0"},
                  repo, &ru);
}

// The whole 20-step run is timed; a 1-step run of the same job beside it
// (untimed) gives the cost of one step: (t20 - t1) / 19; the whole run
// divided by its steps is beside it.
void BM_ExecTwentyStepsInAContainer(benchmark::State& state) {
  if (!dockerAnswers()) {
    state.SkipWithError("no Docker engine with the test image (run scripts/docker-test-kit)");
    return;
  }
  const fs::path twenty = containerRepo(kContainerSteps), one = containerRepo(1);
  double perStep = 0, wholePerStep = 0;
  for (auto _ : state) {
    bool ok = true;
    double t20 = secondsOf([&] { return execInContainer(twenty); }, &ok);
    state.PauseTiming();
    double t1 = secondsOf([&] { return execInContainer(one); }, &ok);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("exec failed");
      return;
    }
    perStep += (t20 - t1) / (kContainerSteps - 1);
    wholePerStep += t20 / kContainerSteps;
  }
  state.counters["steps"] = kContainerSteps;
  state.counters["per_step_ms"] = 1000.0 * perStep / static_cast<double>(state.iterations());
  state.counters["whole_run_per_step_ms"] = 1000.0 * wholePerStep / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExecTwentyStepsInAContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// docker create, start, 20 execs of `true`, rm -f; the execs alone give
// the cost of one step.
void BM_DockerCliTwentyExecs(benchmark::State& state) {
  if (!dockerAnswers()) {
    state.SkipWithError("no Docker engine with the test image (run scripts/docker-test-kit)");
    return;
  }
  const std::string name = "vellicor-bench-cli-" + std::to_string(::getpid());
  double perExec = 0;
  for (auto _ : state) {
    rusage ru{};
    bool ok = runChild({"/usr/bin/docker", "create", "--name", name, kBusyboxImage, "sleep", "600"}, benchDir(), &ru) &&
              runChild({"/usr/bin/docker", "start", name}, benchDir(), &ru);
    double execs = secondsOf(
        [&] {
          for (int i = 0; i < kContainerSteps; ++i) {
            if (!runChild({"/usr/bin/docker", "exec", name, "sh", "-c", "true"}, benchDir(), &ru)) return false;
          }
          return true;
        },
        &ok);
    ok = runChild({"/usr/bin/docker", "rm", "-f", name}, benchDir(), &ru) && ok;
    if (!ok) {
      state.SkipWithError("docker failed");
      return;
    }
    perExec += execs / kContainerSteps;
  }
  state.counters["steps"] = kContainerSteps;
  state.counters["per_step_ms"] = 1000.0 * perExec / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DockerCliTwentyExecs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The Engine API client's own create, start, 20 execs of `sh -c true`
// (create, start and inspect each) and remove; the execs alone give the
// cost of one step, the whole run divided by the steps the cost with the
// container's life shared out.
void BM_ApiClientTwentyExecs(benchmark::State& state) {
  namespace docker = vellicor::support::docker;
  auto cli = docker::Client::FromEnv();
  if (!dockerAnswers() || !cli) {
    state.SkipWithError("no Docker engine with the test image (run scripts/docker-test-kit)");
    return;
  }
  auto ctx = vellicor::support::Context::Background();
  (*cli)->NegotiateAPIVersion(ctx);
  const std::string body = std::string(R"({"Image":")") + kBusyboxImage + R"(","Cmd":["sleep","600"]})";
  double perExec = 0, perStep = 0;
  for (auto _ : state) {
    bool ok = true;
    double execs = 0;
    double whole = secondsOf(
        [&] {
          auto created = (*cli)->ContainerCreate(ctx, body, "vellicor-bench-api-" + std::to_string(::getpid()));
          if (!created || (*cli)->ContainerStart(ctx, created->ID)) return false;
          execs = secondsOf(
              [&] {
                for (int i = 0; i < kContainerSteps; ++i) {
                  auto id = (*cli)->ContainerExecCreate(ctx, created->ID, {.Cmd = {"sh", "-c", "true"}});
                  if (!id) return false;
                  auto conn = (*cli)->ContainerExecAttach(ctx, *id, false);
                  if (!conn || !docker::StdCopy(nullptr, nullptr, **conn)) return false;
                  auto inspected = (*cli)->ContainerExecInspect(ctx, *id);
                  if (!inspected || inspected->ExitCode != 0) return false;
                }
                return true;
              },
              &ok);
          return !(*cli)->ContainerRemove(ctx, created->ID, true, true) && ok;
        },
        &ok);
    if (!ok) {
      state.SkipWithError("engine call failed");
      return;
    }
    perExec += execs / kContainerSteps;
    perStep += whole / kContainerSteps;
  }
  state.counters["steps"] = kContainerSteps;
  state.counters["per_step_ms"] = 1000.0 * perExec / static_cast<double>(state.iterations());
  state.counters["whole_run_per_step_ms"] = 1000.0 * perStep / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ApiClientTwentyExecs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
