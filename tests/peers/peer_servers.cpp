// A test program: starts the step cache server and the artifact server the
// way `exec` starts them (advertised and bound on 127.0.0.1, any free port,
// one job's bearer token), prints the URLs that jobs get, and serves until
// it is killed.
//   peer_servers CACHE_DIR ARTIFACT_DIR TOKEN [--stall-commit]
// With --stall-commit every cache commit stops for good after its first
// chunk, and "commit stalled" is printed, so that a test can kill the
// process in the middle of a commit.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/pkg/artifactcache/handler.h"
#include "engine/pkg/artifactcache/testing.h"
#include "engine/pkg/artifacts/artifacts.h"
#include "support/http/auth.h"

using namespace vellicor;

int main(int argc, char** argv) {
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
  tokens->Add(argv[3]);

  artifactcache::HandlerOptions options;
  options.tokens = tokens;
  auto cache = artifactcache::StartHandler(argv[1], "127.0.0.1", 0, std::nullopt, options);
  if (!cache) {
    std::fprintf(stderr, "cache server: %s\n", cache.error().Message().c_str());
    return 1;
  }
  auto served = artifacts::Serve(support::Context::Background(), argv[2], "127.0.0.1", "0", {.tokens = tokens});
  if (!served) {
    std::fprintf(stderr, "artifact server: %s\n", served.error().Message().c_str());
    return 1;
  }
  std::printf("ACTIONS_CACHE_URL=%s/\nACTIONS_RUNTIME_URL=http://127.0.0.1:%u/\n", (*cache)->ExternalURL().c_str(),
              static_cast<unsigned>(served->port));
  std::fflush(stdout);
  while (true) ::pause();
}
