// Speed of the link-safe removal beside std::filesystem::remove_all, which
// it replaces: a wide tree (40 folders of 250 files, as a job's directory
// with an installed package holds) and a deep one (2,000 nested folders,
// deeper than the descriptors RemoveAll holds at once). The trees are made
// again, untimed, before each removal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/safefs/safefs.h"

namespace vellicor::support::safefs {
namespace {

namespace fs = std::filesystem;

fs::path benchRoot() {
  fs::path dir = fs::temp_directory_path() / ("safefs_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void makeWide(const fs::path& tree) {
  for (int d = 0; d < 40; ++d) {
    const fs::path dir = tree / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 250; ++f)
      ::close(::open((dir / std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  }
}

void makeDeep(const fs::path& tree) {
  fs::create_directories(tree);
  int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 2000 && fd >= 0; ++i) {
    (void)::mkdirat(fd, "d", 0700);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) ::close(fd);
}

template <bool kSafe>
void removeTree(benchmark::State& state, void (*make)(const fs::path&)) {
  const fs::path root = benchRoot();
  auto dir = OpenRoot(root.string());
  for (auto _ : state) {
    state.PauseTiming();
    make(root / "tree");
    state.ResumeTiming();
    if constexpr (kSafe) {
      if (Error err = RemoveAll(*dir, "tree")) state.SkipWithError(err.Message().c_str());
    } else {
      std::error_code ec;
      fs::remove_all(root / "tree", ec);
      if (ec) state.SkipWithError(ec.message().c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

void BM_RemoveAllWide(benchmark::State& state) { removeTree<true>(state, makeWide); }
void BM_StdRemoveAllWide(benchmark::State& state) { removeTree<false>(state, makeWide); }
void BM_RemoveAllDeep(benchmark::State& state) { removeTree<true>(state, makeDeep); }
void BM_StdRemoveAllDeep(benchmark::State& state) { removeTree<false>(state, makeDeep); }
BENCHMARK(BM_RemoveAllWide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdRemoveAllWide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveAllDeep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdRemoveAllDeep)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellicor::support::safefs

BENCHMARK_MAIN();
