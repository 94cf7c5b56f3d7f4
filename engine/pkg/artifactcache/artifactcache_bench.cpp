// Throughput of the cache server: a 64 MiB archive uploaded in 8 MiB
// chunks and downloaded again, and lookups against an index of 10,000
// entries.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/pkg/artifactcache/handler.h"
#include "engine/pkg/artifactcache/index.h"
#include "support/http/testclient.h"

namespace vellicor::artifactcache {
namespace {

namespace fs = std::filesystem;
namespace client = support::http::testing;

constexpr std::int64_t kArchive = 64 << 20;
constexpr std::int64_t kChunk = 8 << 20;

struct Server {
  explicit Server(const std::string& name) {
    dir = fs::temp_directory_path() / ("artifactcache_bench_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto h = StartHandler(dir.string(), "127.0.0.1", 0, std::nullopt);
    if (!h) throw std::runtime_error(h.error().Message());
    handler = std::move(*h);
    base = handler->ExternalURL() + "/_apis/artifactcache";
  }
  ~Server() {
    handler.reset();
    fs::remove_all(dir);
  }
  std::uint64_t reserve(const std::string& key) {
    auto resp = client::Do({.method = "POST", .url = base + "/caches",
                            .body = R"({"key":")" + key + R"(","version":"v","cacheSize":)" + std::to_string(kArchive) + "}"});
    return std::stoull(resp->body.substr(resp->body.find(':') + 1));
  }
  void upload(std::uint64_t id) {
    for (std::int64_t off = 0; off < kArchive; off += kChunk) {
      std::int64_t produced = 0;
      client::ClientRequest req{.method = "PATCH", .url = base + "/caches/" + std::to_string(id)};
      req.headers = {{"Content-Range", "bytes " + std::to_string(off) + "-" + std::to_string(off + kChunk - 1) + "/*"}};
      req.bodySize = kChunk;
      req.bodySource = [&](char* buf, std::size_t size) {
        std::size_t n = std::min<std::int64_t>(size, kChunk - produced);
        std::memset(buf, 'a' + static_cast<int>(off / kChunk), n);
        produced += static_cast<std::int64_t>(n);
        return n;
      };
      auto resp = client::Do(req);
      if (!resp || resp->status != 200) throw std::runtime_error("upload failed");
    }
    auto resp = client::Do({.method = "POST", .url = base + "/caches/" + std::to_string(id), .hasBody = true});
    if (!resp || resp->status != 200) throw std::runtime_error("commit failed");
  }

  fs::path dir;
  std::unique_ptr<Handler> handler;
  std::string base;
};

void BM_UploadArchive(benchmark::State& state) {
  Server s("upload");
  int n = 0;
  for (auto _ : state) s.upload(s.reserve("key-" + std::to_string(n++)));
  state.SetBytesProcessed(state.iterations() * kArchive);
}
BENCHMARK(BM_UploadArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadArchive(benchmark::State& state) {
  Server s("download");
  std::uint64_t id = s.reserve("key");
  s.upload(id);
  std::string url = s.base + "/artifacts/" + std::to_string(id);
  for (auto _ : state) {
    std::size_t received = 0;
    auto resp = client::Do({.url = url, .sink = [&](std::string_view data) { received += data.size(); }});
    if (!resp || received != static_cast<std::size_t>(kArchive)) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * kArchive);
}
BENCHMARK(BM_DownloadArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lookup(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  Server s("lookup");
  {
    auto db = s.handler->openDB();
    Error err = (*db)->Batch([&]() -> Error {
      for (int i = 0; i < entries; ++i) {
        Cache c{0, "key-" + std::to_string(i), "v", 100, true, 1, 1 + i};
        if (Error e = (*db)->Insert(c)) return e;
        if (Error e = (*db)->Update(c)) return e;
      }
      return {};
    });
    if (err) throw std::runtime_error(err.Message());
  }
  fs::create_directories(fs::path(s.handler->storage().filename(entries / 2)).parent_path());
  { std::ofstream(s.handler->storage().filename(entries / 2)) << "x"; }
  std::string url = s.base + "/cache?keys=missing,key-" + std::to_string(entries / 2 - 1) + "&version=v";
  for (auto _ : state) {
    auto resp = client::Get(url);
    if (!resp || resp->status != 200) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vellicor::artifactcache

BENCHMARK_MAIN();
