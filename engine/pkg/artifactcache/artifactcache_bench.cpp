// Speed of the step cache server, started as `exec` starts it (token, the
// advertised 127.0.0.1):
//   - reservation and commit latency with 10 and 10,000 entries in the
//     index, lookups at 10,000;
//   - 200 savers at once (reserve, upload, commit), counting failures;
//   - upload (four 32 MiB chunks at a time, as @actions/cache sends them,
//     then the commit that syncs the archive) and download of one archive,
//     beside a synced `dd` of the same size and beside nginx (WebDAV PUT
//     and a static GET) on loopback when nginx is installed.
// The archive is 1 GiB; VELLICOR_BENCH_ARCHIVE_MB sets another size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/pkg/artifactcache/handler.h"
#include "engine/pkg/artifactcache/index.h"
#include "support/http/testclient.h"
#include "support/process/process.h"

namespace vellicor::artifactcache {
namespace {

namespace fs = std::filesystem;
namespace client = support::http::testing;

// Size of each uploaded chunk, 32 MiB. Server::upload steps through the archive by this amount,
// and Server::chunk uses it to pick each chunk's fill letter.
constexpr std::int64_t kChunk = 32 << 20;
constexpr const char* kToken = "bench-token";

// The archive size in bytes: VELLICOR_BENCH_ARCHIVE_MB when it is set and not empty, else 1024,
// shifted left by 20. For example "64" gives 64 << 20 = 67108864 bytes; text that atoll cannot
// read gives 0 bytes.
std::int64_t archiveBytes() {
  const char* mb = std::getenv("VELLICOR_BENCH_ARCHIVE_MB");
  return (mb && *mb ? std::atoll(mb) : 1024) << 20;
}

// Each benchmark gets its own directory, named after it and this process id. Anything left there
// from an earlier run is removed before the directory is made again.
fs::path benchDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("artifactcache_bench_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The bearer header carries kToken, which Server registers with AddToken, so every request made
// with it passes the handler's token check.
std::vector<std::pair<std::string, std::string>> auth() { return {{"Authorization", std::string("Bearer ") + kToken}}; }

// A streamed body of `size` bytes of one letter.
client::ClientRequest streamed(std::string method, std::string url, std::int64_t size, char fill) {
  // The token goes in the headers. The body comes from bodySource, and bodySize announces its full
  // length up front.
  client::ClientRequest req{.method = std::move(method), .url = std::move(url), .headers = auth()};
  req.bodySize = size;
  // The count of bytes already given lives in shared state, so the source lambda stored in the
  // returned request keeps its place from call to call.
  auto produced = std::make_shared<std::int64_t>(0);
  req.bodySource = [produced, size, fill](char* buf, std::size_t n) {
    // Each call fills at most what is left. With size 100 and n 64, the first call gives 64 and
    // the second 36. Once produced reaches size, every later call returns 0.
    std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size - *produced));
    std::memset(buf, fill, take);
    *produced += static_cast<std::int64_t>(take);
    return take;
  };
  return req;
}

struct Server {
  explicit Server(const std::string& name, int entries = 0) : dir(benchDir(name)) {
    // Entries are written straight into the index file before StartHandler opens that directory.
    seed(entries);
    // No logger is passed, so the handler's output is discarded. A failed start throws with the
    // handler's message.
    auto h = StartHandler(dir.string(), "127.0.0.1", 0, std::nullopt);
    if (!h) throw std::runtime_error(h.error().Message());
    handler = std::move(*h);
    handler->AddToken(kToken);
    base = handler->ExternalURL() + "/_apis/artifactcache";
  }
  // The handler is destroyed first, which stops its server and threads before the directory they
  // use is removed.
  ~Server() {
    handler.reset();
    fs::remove_all(dir);
  }
  // Writes `entries` complete records in one Batch, using Insert then Update, the same pair
  // insertCache uses to write back the id. Zero entries leaves the directory untouched.
  void seed(int entries) {
    if (entries == 0) return;
    auto db = DB::Open((dir / "bolt.db").string(), std::chrono::seconds(5));
    Error err = (*db)->Batch([&]() -> Error {
      for (int i = 0; i < entries; ++i) {
        // Field order: ID 0 (assigned by Insert), key-i, version "v", Size 100, Complete, UsedAt
        // 1, CreatedAt 1 + i, so each record has a distinct creation time.
        Cache c{0, "key-" + std::to_string(i), "v", 100, true, 1, 1 + i};
        if (Error e = (*db)->Insert(c)) return e;
        if (Error e = (*db)->Update(c)) return e;
      }
      return {};
    });
    if (err) throw std::runtime_error(err.Message());
  }
  // Reserves a key with the given announced size and returns the new id. Any failure or a non-200
  // status throws.
  std::uint64_t reserve(const std::string& key, std::int64_t size = 0) {
    auto resp =
        client::Do({.method = "POST",
                    .url = base + "/caches",
                    .headers = auth(),
                    .body = R"({"key":")" + key + R"(","version":"v","cacheSize":)" + std::to_string(size) + "}"});
    if (!resp || resp->status != 200) throw std::runtime_error("reserve failed");
    // The id is read from the text after the first colon. For {"cacheId":42} that text is "42}",
    // and stoull stops at the brace and returns 42.
    return std::stoull(resp->body.substr(resp->body.find(':') + 1));
  }
  // Sends one PATCH covering bytes offset to offset+size-1. The fill letter is the chunk index mod
  // 26, so offset 64 MiB (index 2) is filled with 'c'; neighbouring chunks hold different bytes.
  bool chunk(std::uint64_t id, std::int64_t offset, std::int64_t size) {
    auto req =
        streamed("PATCH", base + "/caches/" + std::to_string(id), size, 'a' + static_cast<char>(offset / kChunk % 26));
    req.headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(offset) + "-" + std::to_string(offset + size - 1) + "/*");
    auto resp = client::Do(req);
    return resp && resp->status == 200;
  }
  // The commit has an empty body. The handler's commitSize then falls back to the size given at
  // reservation and checks the joined chunks against it.
  bool commit(std::uint64_t id) {
    auto resp = client::Do(
        {.method = "POST", .url = base + "/caches/" + std::to_string(id), .headers = auth(), .hasBody = true});
    return resp && resp->status == 200;
  }
  // All chunks, `parallel` at a time, then the commit.
  bool upload(std::uint64_t id, std::int64_t total, int parallel = 4) {
    // Workers take offsets from next with fetch_add until one passes total. A 100 MiB archive
    // gives chunks at 0, 32, 64 and 96 MiB, the last one 4 MiB long.
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w)
      workers.emplace_back([&] {
        for (std::int64_t off; (off = next.fetch_add(kChunk)) < total;) {
          if (!chunk(id, off, std::min(kChunk, total - off))) ok = false;
        }
      });
    for (auto& t : workers) t.join();
    // The commit is sent only when every chunk succeeded; a failed chunk makes the whole upload
    // report false.
    return ok && commit(id);
  }
  std::string location(const std::string& key) {
    auto resp = client::Do({.url = base + "/cache?keys=" + key + "&version=v", .headers = auth()});
    if (!resp || resp->status != 200) throw std::runtime_error("lookup failed");
    std::string body = resp->body;
    size_t start = body.find("http://");
    return body.substr(start, body.find('"', start) - start);
  }

  fs::path dir;
  std::unique_ptr<Handler> handler;
  std::string base;
};

// Every iteration reserves a new key, so each one adds a record; range(0) sets how many entries
// are seeded first.
void BM_Reserve(benchmark::State& state) {
  Server s("reserve", static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) s.reserve("new-" + std::to_string(n++));
}
BENCHMARK(BM_Reserve)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Commit(benchmark::State& state) {
  Server s("commit", static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    // The reservation and the 4096-byte chunk stay outside the timing, so only the commit is
    // measured.
    state.PauseTiming();
    std::uint64_t id = s.reserve("new-" + std::to_string(n++), 4096);
    if (!s.chunk(id, 0, 4096)) state.SkipWithError("chunk failed");
    state.ResumeTiming();
    if (!s.commit(id)) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_Commit)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lookup(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  Server s("lookup", entries);
  // Creates an archive file at the storage path of id entries/2. The handler's find deletes a
  // record whose file is missing and answers 204 instead of a hit.
  fs::create_directories(fs::path(s.handler->storage().filename(entries / 2)).parent_path());
  { std::ofstream(s.handler->storage().filename(entries / 2)) << "x"; }
  // A miss, then an exact hit; and a prefix that matches ten keys.
  std::string exact = s.base + "/cache?keys=missing,key-" + std::to_string(entries / 2 - 1) + "&version=v";
  // With 10000 entries the prefix is key-500, matched in findCache's prefix pass against the
  // seeded keys that begin with it.
  std::string prefix = s.base + "/cache?keys=key-" + std::to_string(entries / 20) + "&version=v";
  // range(1) chooses the prefix URL when non-zero, else the URL with a miss followed by an exact
  // key.
  std::string url = state.range(1) ? prefix : exact;
  for (auto _ : state) {
    auto resp = client::Do({.url = url, .headers = auth()});
    // 204 is accepted beside 200, because a miss and a hit whose file is gone both answer 204.
    if (!resp || (resp->status != 200 && resp->status != 204)) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// The index alone: one reservation's write (record and id written back in
// one transaction) and one entry marked complete, at 10 and 10,000
// entries.
void BM_IndexWrite(benchmark::State& state) {
  // The index is measured directly through DB, with no HTTP in between.
  fs::path dir = benchDir("index");
  {
    // A Server seeds the index and runs the handler's start-up on it. The file, plus its
    // write-ahead log when one exists, is copied before that Server is destroyed at the end of the
    // block.
    Server seeded("index-seed", static_cast<int>(state.range(0)));
    fs::copy(seeded.dir / "bolt.db", dir / "bolt.db");
    if (fs::exists(seeded.dir / "bolt.db-wal")) fs::copy(seeded.dir / "bolt.db-wal", dir / "bolt.db-wal");
  }
  auto db = DB::Open((dir / "bolt.db").string(), std::chrono::seconds(5));
  if (!db) return state.SkipWithError(db.error().Message().c_str());
  int n = 0;
  for (auto _ : state) {
    // A record like a reservation without a size: Size -1, not complete. The Batch does what
    // insertCache does, and the separate Update then marks it complete as commit does.
    Cache c{0, "new-" + std::to_string(n++), "v", -1, false, 5, 5};
    Error err = (*db)->Batch([&]() -> Error {
      if (Error e = (*db)->Insert(c)) return e;
      return (*db)->Update(c);
    });
    c.Complete = true;
    if (!err) err = (*db)->Update(c);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  // The connection is closed before its directory is removed.
  db->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_IndexWrite)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// 200 jobs saving at once: every save must succeed (no "timeout").
void BM_ParallelSavers(benchmark::State& state) {
  Server s("parallel");
  std::atomic<int> failures{0};
  int round = 0;
  for (auto _ : state) {
    std::vector<std::thread> savers;
    for (int i = 0; i < 200; ++i)
      savers.emplace_back([&, i] {
        try {
          std::uint64_t id = s.reserve("saver-" + std::to_string(round) + "-" + std::to_string(i), 65536);
          if (!s.chunk(id, 0, 65536) || !s.commit(id)) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      });
    for (auto& t : savers) t.join();
    ++round;
  }
  // failures is summed over all iterations; saves is reported as a rate of 200 per iteration.
  state.counters["failures"] = failures.load();
  state.counters["saves"] = benchmark::Counter(200.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParallelSavers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_UploadArchive(benchmark::State& state) {
  Server s("upload");
  const std::int64_t total = archiveBytes();
  int n = 0;
  for (auto _ : state) {
    std::uint64_t id = s.reserve("key-" + std::to_string(n++), total);
    if (!s.upload(id, total, static_cast<int>(state.range(0)))) state.SkipWithError("upload failed");
    state.PauseTiming();
    // The stored archive is removed outside the timing so iterations do not fill the disk. The
    // index record stays.
    s.handler->storage().Remove(id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_UploadArchive)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DownloadArchive(benchmark::State& state) {
  Server s("download");
  const std::int64_t total = archiveBytes();
  // The archive is uploaded once before timing starts; every iteration then downloads that same
  // archive.
  if (!s.upload(s.reserve("key", total), total)) throw std::runtime_error("upload failed");
  std::string url = s.location("key");
  for (auto _ : state) {
    std::int64_t received = 0;
    // The archive location already carries its signature, so no bearer header is sent. The sink
    // only counts bytes and keeps none.
    auto resp = client::Do(
        {.url = url, .sink = [&](std::string_view data) { received += static_cast<std::int64_t>(data.size()); }});
    if (!resp || received != total) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_DownloadArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The disk's own pace: dd writing the same size and syncing it.
void BM_SyncedDd(benchmark::State& state) {
  fs::path dir = benchDir("dd");
  // The size in MiB, because dd writes in blocks of bs=1M.
  const std::int64_t mb = archiveBytes() >> 20;
  for (auto _ : state) {
    support::process::Command dd{.Path = "dd", .SearchPath = true};
    dd.Args = {"dd",        "if=/dev/zero", "of=" + (dir / "out").string(), "bs=1M", "count=" + std::to_string(mb),
               "conv=fsync"};
    if (Error err = support::process::Run(support::Context::Background(), dd))
      state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    fs::remove(dir / "out");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * (mb << 20));
  fs::remove_all(dir);
}
BENCHMARK(BM_SyncedDd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// nginx on loopback: WebDAV PUT of the archive, then static GETs of it.
class Nginx {
 public:
  // The free port is found by listening on port 0 and then closing that listener, leaving the
  // number for the server configured below.
  Nginx() : dir_(benchDir("nginx")) {
    auto l = support::http::Listener::Listen("127.0.0.1", 0);
    port_ = (*l)->Port();
    (*l)->Close();
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "logs");
    // The configuration runs nginx in the foreground as a single process with no access log and no
    // body size limit, and allows PUT under its root.
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << (dir_ / "nginx.pid").string() << "; error_log "
        << (dir_ / "logs/error.log").string()
        << "; events {} http { access_log off; client_max_body_size 0; client_body_temp_path "
        << (dir_ / "tmp").string() << "; server { listen 127.0.0.1:" << port_ << "; root " << (dir_ / "root").string()
        << "; location / { dav_methods PUT; } } }\n";
    // cancel_ cancels the context passed to Run; the destructor calls it to stop nginx.
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    cancel_ = cancel;
    support::process::Command cmd{.Path = "nginx", .SearchPath = true};
    cmd.Args = {"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string()};
    thread_ = std::thread([cmd, ctx = ctx] { (void)support::process::Run(ctx, cmd); });  // ends by the kill
    // Polls for up to 200 × 10 ms = 2 s until a GET of "/" gets a response, so the benchmarks
    // start only once nginx answers.
    for (int i = 0; i < 200 && !client::Get(url("/")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Nginx() {
    cancel_();
    thread_.join();
    fs::remove_all(dir_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // nginx counts as installed when `nginx -v` runs without error.
  static bool Installed() {
    support::process::Command cmd{.Path = "nginx", .SearchPath = true, .Args = {"nginx", "-v"}};
    return !support::process::Run(support::Context::Background(), cmd);
  }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  support::CancelFunc cancel_;
  std::thread thread_;
};

void BM_NginxPut(benchmark::State& state) {
  if (!Nginx::Installed()) return state.SkipWithError("nginx is not installed");
  Nginx nginx;
  const std::int64_t total = archiveBytes();
  int n = 0;
  for (auto _ : state) {
    // Every iteration PUTs a new path; any 2xx status counts as success.
    auto resp = client::Do(streamed("PUT", nginx.url("/archive-" + std::to_string(n++)), total, 'n'));
    if (!resp || resp->status / 100 != 2) state.SkipWithError("nginx PUT failed");
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_NginxPut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_NginxGet(benchmark::State& state) {
  if (!Nginx::Installed()) return state.SkipWithError("nginx is not installed");
  Nginx nginx;
  const std::int64_t total = archiveBytes();
  // One PUT places the archive; the timed loop then only GETs it.
  auto put = client::Do(streamed("PUT", nginx.url("/archive"), total, 'n'));
  if (!put || put->status / 100 != 2) return state.SkipWithError("nginx PUT failed");
  for (auto _ : state) {
    std::int64_t received = 0;
    auto resp = client::Do({.url = nginx.url("/archive"), .sink = [&](std::string_view data) {
                              received += static_cast<std::int64_t>(data.size());
                            }});
    if (!resp || received != total) state.SkipWithError("nginx GET failed");
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_NginxGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vellicor::artifactcache

// The main of the benchmark program.
BENCHMARK_MAIN();
