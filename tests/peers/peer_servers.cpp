// A test program: starts the step cache server and the artifact server the
// way `exec` starts them (advertised and bound on 127.0.0.1, any free port,
// one job's bearer token), prints the URLs that jobs get, and serves until
// it is killed. Whenever the servers' counts of waits for a place change,
// it prints them as "PLACES {json}".
//   peer_servers CACHE_DIR ARTIFACT_DIR TOKEN[,TOKEN...] [--stall-commit]
// With --stall-commit every cache commit stops for good after its first
// chunk, and "commit stalled" is printed, so that a test can kill the
// process in the middle of a commit.
//   peer_servers --discard
// serves the cache routes as a sink instead: every body is read and thrown
// away, so that the client's upload into it times the client alone.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/pkg/artifactcache/handler.h"
#include "engine/pkg/artifactcache/testing.h"
#include "engine/pkg/artifacts/artifacts.h"
#include "support/http/auth.h"
#include "support/http/http.h"
#include "support/http/router.h"
#include "support/http/server_testing.h"

using namespace vellicor;

namespace {

// A reservation, chunks and commit answered at once, the chunks' bytes
// read and dropped; a lookup finds an entry that cannot be downloaded.
int discardUploads() {
  namespace http = support::http;
  http::Router router;
  auto drain = [](http::Request& r, http::ResponseWriter& w, std::string_view answer) {
    static thread_local std::vector<char> buf(1 << 20);
    while (true) {
      auto n = r.Body().Read(buf.data(), buf.size());
      if (!n) return w.Abort(n.error().Message());
      if (*n == 0) break;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(answer);
  };
  std::string base = "/_apis/artifactcache";
  router.Handle("POST", base + "/caches",
                [&](http::Request& r, http::ResponseWriter& w) { drain(r, w, R"({"cacheId":1})"); });
  router.Handle("PATCH", base + "/caches/:id", [&](http::Request& r, http::ResponseWriter& w) { drain(r, w, "{}"); });
  router.Handle("POST", base + "/caches/:id", [&](http::Request& r, http::ResponseWriter& w) { drain(r, w, "{}"); });
  router.Handle("GET", base + "/cache", [&](http::Request& r, http::ResponseWriter& w) {
    drain(r, w, R"({"result":"hit","cacheKey":"k","archiveLocation":"http://127.0.0.1:1/discarded"})");
  });
  auto listener = http::Listener::Listen("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "discarding server: %s\n", listener.error().Message().c_str());
    return 1;
  }
  http::Server server(router.AsHandler());
  std::printf("ACTIONS_CACHE_URL=http://127.0.0.1:%u/\n", static_cast<unsigned>((*listener)->Port()));
  std::fflush(stdout);
  support::Error err = server.Serve(*listener);
  std::fprintf(stderr, "discarding server: %s\n", err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--discard") == 0) return discardUploads();
  if (argc < 4) {
    std::fprintf(stderr, "usage: peer_servers CACHE_DIR ARTIFACT_DIR TOKEN [--stall-commit]\n");
    return 2;
  }
  if (argc > 4 && std::strcmp(argv[4], "--stall-commit") == 0) {
    artifactcache::testing::SetCommitHook([](std::uint64_t, std::int64_t) {
      std::printf("commit stalled\n");
      std::fflush(stdout);
      while (true) ::pause();
    });
  }
  auto tokens = std::make_shared<support::http::TokenSet>();
  // Several tasks' tokens, comma-separated.
  for (std::string_view rest = argv[3]; !rest.empty();) {
    std::string_view token = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), token.size() + 1));
    if (!token.empty()) tokens->Add(std::string(token));
  }

  artifactcache::HandlerOptions options;
  options.tokens = tokens;
  auto cache = artifactcache::StartHandler(argv[1], "127.0.0.1", 0, std::nullopt, options);
  if (!cache) {
    std::fprintf(stderr, "cache server: %s\n", cache.error().Message().c_str());
    return 1;
  }
  // The jobs of the tests are of run 42.
  auto served =
      artifacts::Serve(support::Context::Background(), argv[2], "127.0.0.1", "0", {.tokens = tokens, .runID = "42"});
  if (!served) {
    std::fprintf(stderr, "artifact server: %s\n", served.error().Message().c_str());
    return 1;
  }
  std::printf("ACTIONS_CACHE_URL=%s/\nACTIONS_RUNTIME_URL=http://127.0.0.1:%u/\n", (*cache)->ExternalURL().c_str(),
              static_cast<unsigned>(served->port));
  std::fflush(stdout);
  support::http::testing::PlaceCounters shown;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = support::http::testing::Counters();
    if (now == shown) continue;
    shown = now;
    std::printf("PLACES {\"waitedWithCredentials\":%llu,\"waitedWithout\":%llu,\"refused\":%llu,\"evicted\":%llu,"
                "\"evictedWithBytes\":%llu}\n",
                static_cast<unsigned long long>(now.waitedWithCredentials),
                static_cast<unsigned long long>(now.waitedWithout), static_cast<unsigned long long>(now.refused),
                static_cast<unsigned long long>(now.evicted), static_cast<unsigned long long>(now.evictedWithBytes));
    std::fflush(stdout);
  }
}
