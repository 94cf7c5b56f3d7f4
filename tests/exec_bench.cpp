// `exec -i -self-hosted` of a workflow of 100 `run: true` steps, next to
// bash running the same 100 scripts one after another, both as child
// processes; the exec run reports the program's peak resident size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kSteps = 100;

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

}  // namespace
