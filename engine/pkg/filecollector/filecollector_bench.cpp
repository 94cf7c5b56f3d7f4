// Copying a tree of 10,000 small files with the collector.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/pkg/filecollector/filecollector.h"

namespace fc = vellicor::filecollector;
namespace fs = std::filesystem;

// Builds 10,000 small files under src, where file i goes to folder i % 100 (file 250 lands in
// folder 50), so the first hundred files create all hundred folders. Each iteration copies src
// through a CopyCollector into its own dstN folder, so no run writes over an earlier copy. The
// "/." suffix keeps handler paths relative to src itself, and the counter reports files copied per
// second of real time.
static void BM_CopyTree(benchmark::State& state) {
  char tmpl[] = "/tmp/filecollector_bench.XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  const int files = 10000;
  for (int i = 0; i < files; ++i) {
    fs::path p = root / "src" / std::to_string(i % 100) / (std::to_string(i) + ".txt");
    if (i < 100) fs::create_directories(p.parent_path());
    std::ofstream(p) << "content of file " << i << "\n";
  }
  int run = 0;
  for (auto _ : state) {
    fc::CopyCollector cc;
    cc.DstDir = (root / ("dst" + std::to_string(run++))).string();
    fc::FileCollector c = fc::NewCopyDirCollector((root / "src").string() + "/.", false, &cc, nullptr);
    if (auto err = c.Collect(vellicor::support::Context::Background())) state.SkipWithError(err.Message().c_str());
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files) * state.iterations(), benchmark::Counter::kIsRate);
  fs::remove_all(root);
}
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
