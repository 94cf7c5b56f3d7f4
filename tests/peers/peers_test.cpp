// The step cache server and the artifact server under the real GitHub
// clients (@actions/cache, @actions/artifact, installed in tests/peers by
// the test set-up), started by peer_servers the way `exec` starts them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "support/context/context.h"
#include "support/http/testclient.h"
#include "support/process/process.h"
#include "tests/fixtures/temp_dir.h"

extern char** environ;

namespace vellicor {
namespace {

namespace fs = std::filesystem;
namespace client = support::http::testing;

constexpr const char* kToken = "token-of-the-running-job";
const fs::path kPeers = fs::path(VELLICOR_SOURCE_DIR) / "tests/peers";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using testfixtures::WriteFile;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// Collects a child's output and lets a test wait for a line.
class Output final : public support::Writer {
 public:
  support::Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    cv_.notify_all();
    return data.size();
  }
  bool WaitFor(std::string_view needle, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// The two servers in a child process over one directory, killed at the end.
class Servers {
 public:
  explicit Servers(const fs::path& dir, bool stallCommit = false) {
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    cancel_ = cancel;
    support::process::Command cmd{.Path = (fs::path(VELLICOR_BINARY_DIR) / "tests/peers/peer_servers").string()};
    cmd.Args = {cmd.Path, (dir / "cache").string(), (dir / "artifacts").string(), kToken};
    if (stallCommit) cmd.Args.push_back("--stall-commit");
    cmd.Stdout = &out_;
    thread_ = std::thread([cmd, ctx = ctx] { (void)support::process::Run(ctx, cmd); });  // ends by the kill
    if (!out_.WaitFor("ACTIONS_RUNTIME_URL=", std::chrono::seconds(30)))
      throw std::runtime_error("no servers: " + out_.Text());
    std::string text = out_.Text();
    auto value = [&](std::string_view name) {
      size_t pos = text.find(name);
      return text.substr(pos + name.size(), text.find('\n', pos) - pos - name.size());
    };
    cacheURL = value("ACTIONS_CACHE_URL=");
    runtimeURL = value("ACTIONS_RUNTIME_URL=");
  }
  ~Servers() { Kill(); }
  void Kill() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }
  Output& out() { return out_; }

  std::string cacheURL, runtimeURL;

 private:
  Output out_;
  support::CancelFunc cancel_;
  std::thread thread_;
};

struct NodeRun {
  std::string output;
  nlohmann::json result;  // the RESULT line
};

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPeers / "node_modules/@actions/cache") || !fs::exists(kPeers / "node_modules/@actions/artifact"))
      GTEST_FAIL() << "the test set-up installs the peers: npm install --no-package-lock in " << kPeers;
  }

  // Runs a script of tests/peers with node in `cwd`, with the job
  // environment the servers' URLs and `token` give (none when empty).
  NodeRun node(const Servers& s, const std::string& script, std::vector<std::string> args, const fs::path& cwd,
               std::optional<std::string> token = kToken, const std::string& runID = "42") {
    return runNode(nodeCommand(s, script, std::move(args), cwd, token, runID));
  }
  NodeRun runNode(const support::process::Command& cmd) {
    auto captured = support::process::Capture(support::Context::Background(), cmd);
    NodeRun run{captured.Stdout + captured.Stderr, nullptr};
    if (size_t pos = captured.Stdout.rfind("RESULT "); pos != std::string::npos) {
      run.result = nlohmann::json::parse(captured.Stdout.substr(pos + 7, captured.Stdout.find('\n', pos) - pos - 7));
    }
    return run;
  }

  support::process::Command nodeCommand(const Servers& s, const std::string& script, std::vector<std::string> args,
                                        const fs::path& cwd, std::optional<std::string> token = kToken,
                                        const std::string& runID = "42") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("ACTIONS_") || entry.starts_with("GITHUB_") || entry.starts_with("RUNNER_")) continue;
      env.emplace_back(entry);
    }
    env.push_back("ACTIONS_CACHE_URL=" + s.cacheURL);
    env.push_back("ACTIONS_RUNTIME_URL=" + s.runtimeURL);
    if (token) env.push_back("ACTIONS_RUNTIME_TOKEN=" + *token);
    env.push_back("GITHUB_RUN_ID=" + runID);
    env.push_back("GITHUB_WORKSPACE=" + cwd.string());
    env.push_back("RUNNER_TEMP=" + (dir / "runner-temp").string());
    fs::create_directories(dir / "runner-temp");
    fs::create_directories(cwd);
    support::process::Command cmd{.Path = "node", .SearchPath = true};
    cmd.Args = {"node", (kPeers / script).string()};
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
    cmd.Env = env;
    cmd.Dir = cwd.string();
    return cmd;
  }

  // The cache server's answer to a lookup, asked with the job's token.
  int lookup(const Servers& s, const std::string& key) {
    auto resp = client::Do({.url = s.cacheURL + "_apis/artifactcache/cache?keys=" + key + "&version=",
                            .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
    return resp ? resp->status : -1;
  }

  testfixtures::TempDir tmp{"peers"};
  fs::path dir = tmp.path();
};

TEST_F(PeersTest, CacheSavesAndRestoresWithTheToken) {
  Servers s(dir);
  fs::path work = dir / "save";
  std::string big = randomBytes(5 << 20, 1);
  WriteFile(work / "deps/big.bin", big);
  WriteFile(work / "deps/small.txt", "small");
  // 1 MiB chunks, four at a time: the archive arrives out of order.
  auto saved = node(s, "cache.js", {"save", "Deps-Key-1", "deps", std::to_string(1 << 20)}, work);
  ASSERT_TRUE(saved.result.contains("id")) << saved.output;
  EXPECT_GT(saved.result["id"].get<int>(), 0) << saved.output;
  EXPECT_EQ(saved.output.find("Failed to save"), std::string::npos) << saved.output;

  fs::path other = dir / "restore";
  auto restored = node(s, "cache.js", {"restore", "deps-key-2", "deps", "Deps-Key"}, other);
  EXPECT_EQ(restored.result["hit"], "deps-key-1") << restored.output;
  EXPECT_EQ(readFile(other / "deps/big.bin"), big);
  EXPECT_EQ(readFile(other / "deps/small.txt"), "small");
}

// Bursts of saves past the server's 128 places: the requests beyond them
// wait for a place and are served in turn, and the next burst reuses the
// connections of the last, none of which was closed under it.
TEST_F(PeersTest, BurstsOfSavesAreServedInTurn) {
  Servers s(dir);
  fs::path work = dir / "burst";
  WriteFile(work / "deps/file.txt", "one of many");
  // The client that keeps its connections for the next request.
  auto cmd = nodeCommand(s, "cache.js", {"save-many", "burst", "deps", "200", "2", "1.9"}, work);
  cmd.Env->push_back("CACHE_CLIENT=cache-v4");
  auto saved = runNode(cmd);
  ASSERT_TRUE(saved.result.contains("ids")) << saved.output.substr(0, 4000);
  int ok = 0;
  for (const auto& id : saved.result["ids"]) ok += id.is_number() && id.get<int>() > 0;
  // What the clients printed of their failures and errors.
  std::string failures;
  for (std::size_t at = 0, end; at < saved.output.size() && failures.size() < 8000; at = end + 1) {
    end = saved.output.find('\n', at);
    if (end == std::string::npos) end = saved.output.size();
    const std::string line = saved.output.substr(at, end - at);
    if (line.find("ail") != std::string::npos || line.find("rror") != std::string::npos) failures += line + "\n";
  }
  EXPECT_EQ(ok, 400) << failures;
  EXPECT_EQ(saved.output.find("Failed to save"), std::string::npos) << failures;
}

// Node's own agent, on which actions run, reuses an idle connection for a
// second less than an answer says, and at most five seconds: the servers
// say five and keep it six, so that no request sent on one is lost,
// whatever the pause before it. The client that actions/cache@v3 bundles
// saves after each pause, its reservations and commits on reused
// connections when they are still there.
TEST_F(PeersTest, NodesAgentReusesIdleConnectionsAcrossPauses) {
  Servers s(dir);
  const std::vector<std::string> urls = {s.cacheURL + "_apis/artifactcache/cache?keys=none&version=v",
                                         s.runtimeURL + "_apis/pipelines/workflows/42/artifacts"};
  const std::vector<std::string> pauses = {"1", "3", "4.5", "6"};
  WriteFile(dir / "saves/deps/file.txt", "saved after a pause");
  std::vector<std::pair<std::string, std::string>> cases;
  for (const std::string& pause : pauses) {
    for (const std::string& url : urls) cases.emplace_back(url, pause);
    cases.emplace_back("", pause);  // the real client's saves
  }
  std::vector<NodeRun> runs(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto& [url, pause] = cases[i];
      if (!url.empty()) {
        runs[i] = node(s, "keepalive.js", {url, pause}, dir / ("w" + std::to_string(i)));
        return;
      }
      auto cmd = nodeCommand(s, "cache.js", {"save-many", "paused-" + pause, "deps", "1", "3", pause}, dir / "saves");
      cmd.Env->push_back("CACHE_CLIENT=cache-v4");
      runs[i] = runNode(cmd);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [url, pause] = cases[i];
    SCOPED_TRACE((url.empty() ? std::string("saves") : url) + " after pauses of " + pause + " s");
    if (url.empty()) {
      const auto& ids = runs[i].result["ids"];
      ASSERT_EQ(ids.size(), 3u) << runs[i].output;
      for (const auto& id : ids) EXPECT_TRUE(id.is_number() && id.get<int>() > 0) << runs[i].output;
      EXPECT_EQ(runs[i].output.find("Failed to save"), std::string::npos) << runs[i].output;
      continue;
    }
    const auto& results = runs[i].result["results"];
    ASSERT_EQ(results.size(), 3u) << runs[i].output;
    for (std::size_t n = 0; n < results.size(); ++n) {
      EXPECT_TRUE(results[n]["status"].is_number()) << results.dump();
      EXPECT_EQ(results[n]["status"], results[0]["status"]) << results.dump();
      EXPECT_EQ(results[n]["keepAlive"], "timeout=5") << results.dump();
      // Within the agent's four seconds the connection is the same.
      if (n > 0 && std::stod(pause) < 4) {
        EXPECT_EQ(results[n]["reused"], true) << results.dump();
      }
    }
  }
}

// The client that actions/cache@v3 bundles leaves the connections of its
// chunk uploads open, and its process, left to end on its own as a step's
// is, ends once the server closes them: a few seconds after the commit.
TEST_F(PeersTest, ASaveThatLeavesItsConnectionsOpenEndsSoonAfterItsCommit) {
  Servers s(dir);
  fs::path work = dir / "work";
  WriteFile(work / "deps/big.bin", randomBytes(3 << 20, 7));
  auto cmd = nodeCommand(s, "cache.js", {"save", "left-open", "deps", std::to_string(1 << 20)}, work);
  cmd.Env->push_back("CACHE_CLIENT=cache-v4");
  Output out;
  cmd.Stdout = &out;
  std::chrono::steady_clock::time_point ended;
  std::thread saver([&] {
    (void)support::process::Run(support::Context::Background(), cmd);  // its output tells
    ended = std::chrono::steady_clock::now();
  });
  const bool committed = out.WaitFor("RESULT ", std::chrono::seconds(120));
  const auto at = std::chrono::steady_clock::now();
  saver.join();
  ASSERT_TRUE(committed) << out.Text();
  EXPECT_NE(out.Text().find("RESULT {\"id\":"), std::string::npos) << out.Text();
  // The servers keep an idle connection six seconds; it took thirty.
  EXPECT_LT(ended - at, std::chrono::seconds(15)) << out.Text();
}

// The servers' last counts of waits for a place (peer_servers prints them
// as they change), after a moment for the last to be printed.
nlohmann::json placeCounts(Servers& s) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string text = s.out().Text();
  auto at = text.rfind("PLACES ");
  if (at == std::string::npos) return nlohmann::json::object();
  return nlohmann::json::parse(text.substr(at + 7, text.find('\n', at) - at - 7));
}

// Connections without a token of every kind beside a job's clients: some
// that keep asking on their connection, some that ask back to back, and
// many that connect and send nothing. Each stranger is answered and its
// connection closed, and every upload, download, save and restore of the
// real clients succeeds, none of their requests waiting for a place, none
// refused, and none of their connections let go before it was served.
TEST_F(PeersTest, StrangersKeepNoJobOut) {
  Servers s(dir);
  auto port = [](const std::string& url) {
    return url.substr(url.rfind(':') + 1, url.find('/', 7) - url.rfind(':') - 1);
  };
  const std::string ports = port(s.runtimeURL) + "," + port(s.cacheURL);
  const fs::path stop = dir / "stop";
  const std::vector<std::pair<std::string, int>> kinds = {{"kept", 32}, {"busy", 100}, {"silent", 300}};
  std::vector<NodeRun> strangers(kinds.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    threads.emplace_back([&, i] {
      strangers[i] = node(s, "strangers.js", {ports, kinds[i].first, std::to_string(kinds[i].second), stop.string()},
                          dir / "strangers", std::nullopt);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // lets them all come
  fs::path work = dir / "work";
  std::string big = randomBytes(2 << 20, 8);
  WriteFile(work / "out/big.bin", big);
  WriteFile(work / "deps/big.bin", big);
  auto up =
      node(s, "artifact.js", {"upload", "beside", (work / "out").string(), (work / "out/big.bin").string()}, work);
  auto down = node(s, "artifact.js", {"download", "beside", (dir / "down").string()}, work);
  auto saved = node(s, "cache.js", {"save", "beside", "deps"}, work);
  auto restored = node(s, "cache.js", {"restore", "beside", "deps"}, dir / "restore");
  const nlohmann::json places = placeCounts(s);
  WriteFile(stop, "");
  for (auto& t : threads) t.join();
  EXPECT_EQ(places.value("waitedWithCredentials", 0), 0) << places.dump();
  EXPECT_EQ(places.value("refused", 0), 0) << places.dump();
  EXPECT_EQ(places.value("evictedWithBytes", 0), 0) << places.dump();
  EXPECT_TRUE(up.result.contains("failed") && up.result["failed"].empty()) << up.output;
  EXPECT_TRUE(readFile(dir / "down/big.bin") == big) << down.output;
  EXPECT_GT(saved.result.value("id", -1), 0) << saved.output;
  EXPECT_EQ(restored.result["hit"], "beside") << restored.output;
  EXPECT_TRUE(readFile(dir / "restore/deps/big.bin") == big);
  // The strangers were at work: answered, or connected again and again.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto& [kind, count] = kinds[i];
    SCOPED_TRACE(kind);
    const std::string& out = strangers[i].output;
    auto at = out.find("STRANGERS ");
    ASSERT_NE(at, std::string::npos) << out;
    auto stats = nlohmann::json::parse(out.substr(at + 10, out.find('\n', at) - at - 10));
    EXPECT_GE(stats[kind == "silent" ? "connections" : "answers"].get<int>(), count) << stats.dump();
  }
}

TEST_F(PeersTest, CacheRefusesJobsWithoutTheToken) {
  Servers s(dir);
  fs::path work = dir / "work";
  WriteFile(work / "deps/file.txt", "poison");
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("wrong-token")}) {
    SCOPED_TRACE(token.value_or("no token"));
    auto saved = node(s, "cache.js", {"save", "poisoned", "deps"}, work, token);
    EXPECT_NE(saved.output.find("Failed to save"), std::string::npos) << saved.output;
    EXPECT_EQ(lookup(s, "poisoned"), 204);
    auto restored = node(s, "cache.js", {"restore", "poisoned", "deps"}, dir / "r", token);
    EXPECT_TRUE(restored.result["hit"].is_null()) << restored.output;
    EXPECT_NE(restored.output.find("401"), std::string::npos) << restored.output;
  }
}

TEST_F(PeersTest, CacheArchiveLocationsCannotBeForged) {
  Servers s(dir);
  fs::path work = dir / "work";
  WriteFile(work / "deps/secret.txt", "secret");
  auto saved = node(s, "cache.js", {"save", "k", "deps"}, work);
  ASSERT_GT(saved.result.value("id", -1), 0) << saved.output;
  // The download carries no token; a location without the server's
  // signature, or with a made-up one, is refused.
  std::string id = std::to_string(saved.result["id"].get<int>());
  for (std::string forged : {s.cacheURL + "_apis/artifactcache/artifacts/" + id,
                             s.cacheURL + "_apis/artifactcache/artifacts/" + id + "?sig=" + std::string(64, 'a')}) {
    auto resp = client::Get(forged);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 401) << forged;
  }
}

TEST_F(PeersTest, KillDuringCommitThenDownload) {
  fs::path work = dir / "work";
  WriteFile(work / "deps/big.bin", randomBytes(4 << 20, 2));
  {
    Servers s(dir, /*stallCommit=*/true);
    std::thread saver([&] { (void)node(s, "cache.js", {"save", "killed", "deps", std::to_string(1 << 20)}, work); });
    bool stalled = s.out().WaitFor("commit stalled", std::chrono::seconds(60));
    s.Kill();
    saver.join();
    ASSERT_TRUE(stalled) << s.out().Text();
  }
  // The archive was half-joined when the server died: nothing of it may
  // be served after a restart.
  Servers s(dir);
  EXPECT_EQ(lookup(s, "killed"), 204);
  auto restored = node(s, "cache.js", {"restore", "killed", "deps"}, dir / "restore");
  EXPECT_TRUE(restored.result["hit"].is_null()) << restored.output;
  EXPECT_FALSE(fs::exists(dir / "restore/deps/big.bin"));
  for (const auto& e : fs::recursive_directory_iterator(dir / "cache/cache")) {
    if (e.is_regular_file()) {
      EXPECT_TRUE(e.path().string().ends_with(".partial") || e.path().parent_path().parent_path().filename() == "tmp")
          << e.path();
    }
  }
  // A second save of the key works.
  auto saved = node(s, "cache.js", {"save", "killed", "deps"}, work);
  EXPECT_EQ(saved.output.find("Failed to save"), std::string::npos) << saved.output;
  EXPECT_EQ(node(s, "cache.js", {"restore", "killed", "deps"}, dir / "again").result["hit"], "killed");
}

TEST_F(PeersTest, CacheRefusesOverlappingChunksAndKeepsRetriedOnes) {
  Servers s(dir);
  std::string api = s.cacheURL + "_apis/artifactcache/";
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", std::string("Bearer ") + kToken}};
  auto call = [&](const std::string& method, const std::string& path, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.insert(headers.end(), auth.begin(), auth.end());
    return *client::Do(
        {.method = method, .url = api + path, .headers = headers, .body = std::move(body), .hasBody = true});
  };
  for (bool overlap : {true, false}) {
    auto reserved =
        call("POST", "caches", overlap ? R"({"key":"overlap","version":"v"})" : R"({"key":"retried","version":"v"})");
    std::string id = std::to_string(nlohmann::json::parse(reserved.body).at("cacheId").get<int>());
    EXPECT_EQ(call("PATCH", "caches/" + id, "0123", {{"Content-Range", "bytes 0-3/*"}}).status, 200);
    EXPECT_EQ(call("PATCH", "caches/" + id, "4567", {{"Content-Range", "bytes 4-7/*"}}).status, 200);
    EXPECT_EQ(call("PATCH", "caches/" + id, overlap ? "3456" : "4567",
                   {{"Content-Range", overlap ? "bytes 3-6/*" : "bytes 4-7/*"}})
                  .status,
              200);
    auto committed = call("POST", "caches/" + id, "");
    EXPECT_EQ(committed.status, overlap ? 400 : 200) << committed.body;
  }
  auto hit = client::Do({.url = api + "cache?keys=retried&version=v", .headers = auth});
  ASSERT_EQ(hit->status, 200);
  EXPECT_EQ(client::Get(nlohmann::json::parse(hit->body).at("archiveLocation").get<std::string>())->body, "01234567");
  EXPECT_EQ(client::Do({.url = api + "cache?keys=overlap&version=v", .headers = auth})->status, 204);
}

TEST_F(PeersTest, ArtifactsUploadAndDownloadNamesWithSpecialCharacters) {
  Servers s(dir);
  fs::path work = dir / "work";
  // Names of 229 and 255 bytes (the longest a file system takes), the
  // small files gzipped by the client.
  const std::vector<std::string> names = {"a#b.txt",
                                          "50%.txt",
                                          "with space.txt",
                                          "sub dir/x#y%z.txt",
                                          "big.bin",
                                          ".gitkeep",
                                          std::string(225, 'l') + ".txt",
                                          std::string(251, 'm') + ".txt"};
  std::string big = std::string(3 << 20, 'z') + randomBytes(9 << 20, 3);  // gzipped in part, in several chunks
  auto content = [&](const std::string& name) {
    return name == "big.bin" ? big : name == ".gitkeep" ? std::string() : "content of " + name;
  };
  std::vector<std::string> files;
  for (const std::string& name : names) {
    WriteFile(work / "out" / name, content(name));
    files.push_back((work / "out" / name).string());
  }
  std::vector<std::string> args = {"upload", "my artifact", (work / "out").string()};
  args.insert(args.end(), files.begin(), files.end());
  auto up = node(s, "artifact.js", args, work);
  ASSERT_EQ(up.result.value("name", ""), "my artifact") << up.output;
  EXPECT_TRUE(up.result["failed"].empty()) << up.output;

  auto down = node(s, "artifact.js", {"download", "my artifact", (dir / "down").string()}, work);
  ASSERT_EQ(down.result.value("name", ""), "my artifact") << down.output;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(dir / "down" / name));
    EXPECT_EQ(readFile(dir / "down" / name), content(name));
  }
  // Without the token, or with another one, nothing is read.
  for (std::optional<std::string> token : {std::optional<std::string>(""), std::optional<std::string>("wrong")}) {
    auto refused = node(s, "artifact.js", {"download-all", (dir / "refused").string()}, work, token);
    EXPECT_TRUE(refused.result.contains("error")) << refused.output;
    EXPECT_FALSE(fs::exists(dir / "refused/my artifact"));
  }
}

// Matrix legs add their own files to one artifact at once; a file that one
// leg is writing is not the other's to write. The first leg is played by
// hand, so that its file stays half-uploaded while the real clients run.
TEST_F(PeersTest, TwoUploadersToOneArtifactName) {
  Servers s(dir);
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", std::string("Bearer ") + kToken}};
  auto created = client::Do({.method = "POST",
                             .url = s.runtimeURL + "_apis/pipelines/workflows/42/artifacts",
                             .headers = auth,
                             .body = R"({"Type":"actions_storage","Name":"same"})"});
  ASSERT_TRUE(created && created->status == 200);
  std::string upload = nlohmann::json::parse(created->body).at("fileContainerResourceUrl");
  auto put = [&](const std::string& range, const std::string& data) {
    auto headers = auth;
    headers.emplace_back("Content-Range", range);
    return client::Do({.method = "PUT",
                       .url = upload + "&itemPath=same/f.bin",
                       .headers = headers,
                       .body = data,
                       .hasBody = true})
        ->status;
  };
  ASSERT_EQ(put("bytes 0-4/10", "first"), 200);

  fs::path b = dir / "b", c = dir / "c";
  std::string second = randomBytes(1 << 20, 5);
  WriteFile(b / "g.bin", second);
  WriteFile(c / "f.bin", randomBytes(1 << 20, 6));
  NodeRun upC;
  std::thread tc([&] { upC = node(s, "artifact.js", {"upload", "same", c.string(), (c / "f.bin").string()}, c); });
  auto upB = node(s, "artifact.js", {"upload", "same", b.string(), (b / "g.bin").string()}, b);
  tc.join();
  EXPECT_EQ(upB.result.value("name", ""), "same") << upB.output;
  EXPECT_TRUE(upB.result["failed"].empty()) << upB.output;
  EXPECT_TRUE(upC.result.contains("error") || !upC.result["failed"].empty()) << upC.output;
  EXPECT_NE(upC.output.find("409"), std::string::npos) << upC.output;

  ASSERT_EQ(put("bytes 5-9/10", "-half"), 200);
  auto down = node(s, "artifact.js", {"download", "same", (dir / "down").string()}, b);
  ASSERT_EQ(down.result.value("name", ""), "same") << down.output;
  EXPECT_EQ(readFile(dir / "down/f.bin"), "first-half");
  EXPECT_TRUE(readFile(dir / "down/g.bin") == second);
}

// Two real clients upload one artifact at once, each a 24 MiB big.bin and
// small files of its own under the same names: one client's file of each
// name is kept, and a client whose file is not kept is told so (it counts
// the file failed). Tried three times, since which one wins varies.
TEST_F(PeersTest, TwoUploadersOfOneFileAreToldWhoseFileIsKept) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const fs::path at = dir / ("try" + std::to_string(attempt));
    Servers s(at);
    std::map<std::string, std::string> files[2];
    std::vector<std::string> args[2];
    for (int c = 0; c < 2; ++c) {
      const fs::path root = at / ("client" + std::to_string(c));
      files[c]["big.bin"] = randomBytes(24 << 20, 100 + 2 * attempt + c);
      for (int i = 0; i < 3; ++i)
        files[c]["small" + std::to_string(i) + ".txt"] = "client " + std::to_string(c) + ", file " + std::to_string(i);
      args[c] = {"upload", "shared", root.string()};
      for (const auto& [name, body] : files[c]) {
        WriteFile(root / name, body);
        args[c].push_back((root / name).string());
      }
    }
    NodeRun up[2];
    std::thread other([&] { up[1] = node(s, "artifact.js", args[1], at / "client1"); });
    up[0] = node(s, "artifact.js", args[0], at / "client0");
    other.join();
    auto down = node(s, "artifact.js", {"download", "shared", (at / "down").string()}, at / "work");
    ASSERT_EQ(down.result.value("name", ""), "shared") << down.output;
    for (const auto& [name, unused] : files[0]) {
      SCOPED_TRACE(name);
      const std::string stored = readFile(at / "down" / name);
      int told = 0;
      for (int c = 0; c < 2; ++c) {
        const std::string path = (at / ("client" + std::to_string(c)) / name).string();
        const nlohmann::json& failed = up[c].result["failed"];
        const bool uploaded = !up[c].result.contains("error") && failed.is_array() &&
                              std::ranges::find(failed, nlohmann::json(path)) == failed.end();
        if (!uploaded) continue;
        ++told;
        EXPECT_TRUE(stored == files[c][name]) << "client " << c << " was told it uploaded the file that is not kept\n"
                                              << up[c].output;
      }
      if (name == "big.bin") EXPECT_EQ(told, 1) << up[0].output << up[1].output;
    }
  }
}

TEST_F(PeersTest, ArtifactChunksLandAtTheirOffsets) {
  Servers s(dir);
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", std::string("Bearer ") + kToken}};
  auto put = [&](const std::string& range, const std::string& data) {
    auto headers = auth;
    headers.emplace_back("Content-Range", range);
    return client::Do({.method = "PUT",
                       .url = s.runtimeURL + "upload/42?itemPath=chunks/f.txt",
                       .headers = headers,
                       .body = data,
                       .hasBody = true})
        ->status;
  };
  EXPECT_EQ(put("bytes 0-9/20", "0123456789"), 200);
  EXPECT_EQ(put("bytes 10-19/20", "abcdefghij"), 200);
  EXPECT_EQ(put("bytes 10-19/20", "abcdefghij"), 200);  // retried
  auto down = node(s, "artifact.js", {"download", "chunks", (dir / "down").string()}, dir / "work");
  ASSERT_EQ(down.result.value("name", ""), "chunks") << down.output;
  EXPECT_EQ(readFile(dir / "down/f.txt"), "0123456789abcdefghij");
}

TEST_F(PeersTest, ListingARunWithNoUploads) {
  Servers s(dir);
  auto start = std::chrono::steady_clock::now();
  auto all = node(s, "artifact.js", {"download-all", (dir / "down").string()}, dir / "work");
  EXPECT_TRUE(all.result.contains("names")) << all.output;
  EXPECT_TRUE(all.result["names"].empty()) << all.output;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  auto one = node(s, "artifact.js", {"download", "missing", (dir / "down").string()}, dir / "work");
  EXPECT_TRUE(one.result.contains("error")) << one.output;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The whole road as a user takes it: `exec` starts both servers with the
// run's token, and steps of two jobs on the host save and restore a cache
// and upload and download an artifact with the real clients.
TEST_F(PeersTest, ExecRunsTheRealClientsThroughItsOwnServers) {
  const std::string peers = kPeers.string();
  const fs::path repo = dir / "repo";
  WriteFile(repo / ".tuvel/workflows/peers.yml", R"yaml(name: peers
on: push
jobs:
  save:
    runs-on: self-hosted
    steps:
      - run: |
          mkdir -p deps && echo "cached bytes" > deps/file.txt && echo "artifact bytes" > out.txt
          node )yaml" + peers + R"yaml(/cache.js save deps-key deps
          node )yaml" + peers + R"yaml(/artifact.js upload result "$PWD" "$PWD/out.txt"
          test -n "$ACTIONS_RUNTIME_TOKEN"
  restore:
    needs: save
    runs-on: self-hosted
    steps:
      - run: |
          rm -rf deps got
          node )yaml" + peers + R"yaml(/cache.js restore deps-key deps
          node )yaml" + peers + R"yaml(/artifact.js download result "$PWD/got"
          echo "restored: $(cat deps/file.txt) / $(cat got/out.txt)"
)yaml");
  support::process::Command cmd{.Path = (fs::path(VELLICOR_BINARY_DIR) / "vellicor_runner").string()};
  cmd.Args = {cmd.Path,
              "exec",
              "-C",
              repo.string(),
              "-i",
              "-self-hosted",
              "--artifact-server-path",
              (dir / "artifacts").string(),
              "--artifact-server-addr",
              "127.0.0.1",
              "--artifact-server-port",
              "0"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("ACTIONS_") && !entry.starts_with("HOME=")) env.emplace_back(entry);
  }
  env.push_back("HOME=" + (dir / "home").string());
  cmd.Env = env;
  fs::create_directories(dir / "home");
  cmd.Dir = repo.string();
  auto run = support::process::Capture(support::Context::Background(), cmd);
  const std::string out = run.Stdout + run.Stderr;
  EXPECT_FALSE(run.Err) << run.Err.Message() << "\n" << out;
  EXPECT_NE(out.find("restored: cached bytes / artifact bytes"), std::string::npos) << out;
}

}  // namespace
}  // namespace vellicor
