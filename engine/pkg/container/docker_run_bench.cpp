// A job's use of a container: create, start, 20 short commands, a copy of a
// 1,000-file tree, remove; through the container handle and through the
// `docker` command line. Counters give the time of one exec and of the copy.
// (The package's benchmark main lives in another file of the directory.)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_run.h"
#include "support/process/process.h"
#include "tests/fixtures/docker_engine.h"

namespace {

using namespace vellicor;
using Clock = std::chrono::steady_clock;
// Divisor in report: exec_ms is the total exec time over kExecs times the iteration count, so 3
// iterations totalling 600 ms give 600 / 60 = 10 ms per exec.
constexpr int kExecs = 20;
// The Tree files spread over 20 subdirectories, 50 files in each.
constexpr int kFiles = 1000;

// A temporary tree of kFiles small files, deleted with everything under it when the object goes.
struct Tree {
  std::filesystem::path root;
  Tree() {
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a local string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "run-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (int i = 0; i < kFiles; ++i) {
      // i % 20 picks the subdirectory, so file 47 lands in tree/d7/f47.txt.
      auto p = root / "tree" / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".txt");
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << "file " << i << "\n";
    }
  }
  ~Tree() { std::filesystem::remove_all(root); }
};

// Both benchmarks skip when no client can be made or the ping gets no answer.
bool engineAnswers() {
  auto cli = container::GetDockerClient(support::Context::Background());
  return cli && (*cli)->Ping(support::Context::Background()).has_value();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(benchmark::State& state, double execMs, double copyMs) {
  // copy_ms is only averaged over iterations, since each iteration makes one copy.
  state.counters["exec_ms"] = benchmark::Counter(execMs / (kExecs * double(state.iterations())));
  state.counters["copy_ms"] = benchmark::Counter(copyMs / double(state.iterations()));
}

// Only the exec loop and the copy are timed into the counters; create, start and remove stay
// outside both spans.
void BM_ContainerHandle(benchmark::State& state) {
  if (!engineAnswers()) return state.SkipWithError("no Docker engine");
  Tree tree;
  auto ctx = support::Context::Background();
  double execMs = 0, copyMs = 0;
  int n = 0;
  for (auto _ : state) {
    auto input = std::make_shared<container::NewContainerInput>();
    input->Image = testfixtures::kBusyboxImage;
    // The pid plus a per-run counter gives each iteration's container its own name.
    input->Name = "vellicor-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    input->Entrypoint = {"sleep", "600"};
    input->WorkingDir = "/work";
    input->Stdout = input->Stderr = std::make_shared<support::DiscardWriter>();
    auto ref = container::NewContainer(input);
    if (auto e = ref->Create({}, {})(ctx)) return state.SkipWithError(e.Message().c_str());
    if (auto e = ref->Start(false)(ctx)) return state.SkipWithError(e.Message().c_str());
    // The executor is built once and invoked kExecs times, so the loop times invocation alone.
    auto exec = ref->Exec({"true"}, {{"PATH", "/bin"}}, "", "");
    auto t0 = Clock::now();
    for (int i = 0; i < kExecs; ++i)
      if (auto e = exec(ctx)) return state.SkipWithError(e.Message().c_str());
    auto t1 = Clock::now();
    if (auto e = ref->CopyDir("/work/", (tree.root / "tree").string(), false)(ctx))
      return state.SkipWithError(e.Message().c_str());
    auto t2 = Clock::now();
    execMs += ms(t1 - t0);
    copyMs += ms(t2 - t1);
    (void)ref->Remove()(ctx);
    (void)ref->Close()(ctx);
  }
  report(state, execMs, copyMs);
}
BENCHMARK(BM_ContainerHandle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Runs the docker CLI found on PATH, with "docker" as argv[0], and returns its error.
support::Error docker(const std::vector<std::string>& args) {
  support::process::Command cmd;
  cmd.Path = "docker";
  cmd.SearchPath = true;
  cmd.Args = {"docker"};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  return support::process::Run(support::Context::Background(), cmd);
}

// The same steps as BM_ContainerHandle, each one a separate docker process.
void BM_DockerCommandLine(benchmark::State& state) {
  if (!engineAnswers()) return state.SkipWithError("no Docker engine");
  Tree tree;
  double execMs = 0, copyMs = 0;
  int n = 0;
  for (auto _ : state) {
    // The "cli" in the name keeps these containers apart from those of the handle benchmark.
    std::string name = "vellicor-bench-cli-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    if (auto e = docker(
            {"create", "--name", name, "-w", "/work", "--entrypoint", "sleep", testfixtures::kBusyboxImage, "600"}))
      return state.SkipWithError(e.Message().c_str());
    if (auto e = docker({"start", name})) return state.SkipWithError(e.Message().c_str());
    auto t0 = Clock::now();
    for (int i = 0; i < kExecs; ++i)
      if (auto e = docker({"exec", "-e", "PATH=/bin", name, "true"})) return state.SkipWithError(e.Message().c_str());
    auto t1 = Clock::now();
    if (auto e = docker({"cp", (tree.root / "tree").string(), name + ":/work/"}))
      return state.SkipWithError(e.Message().c_str());
    auto t2 = Clock::now();
    execMs += ms(t1 - t0);
    copyMs += ms(t2 - t1);
    (void)docker({"rm", "-f", "-v", name});
  }
  report(state, execMs, copyMs);
}
BENCHMARK(BM_DockerCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
