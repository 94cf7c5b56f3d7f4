// The step cache server and the artifact server of a local run.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/pkg/artifactcache/handler.h"
#include "engine/pkg/artifacts/artifacts.h"
#include "internal/app/cmd/exec_internal.h"
#include "engine/pkg/common/context_values.h"
#include "support/http/auth.h"
#include "support/http/http.h"
#include "support/http/router.h"
#include "support/log/log.h"

namespace vellicor::cmd {

using support::Error;

support::Result<std::shared_ptr<artifactcache::Handler>> execServers::startCacheServer(
    std::shared_ptr<support::http::TokenSet> tokens) {
  artifactcache::HandlerOptions options;
  options.access = artifactcache::Access::Token;
  options.tokens = std::move(tokens);
  auto handler =
      artifactcache::StartHandler("", "", 0, support::log::Std().WithField("module", "cache_request"), options);
  if (!handler) return support::Fail(handler.error());
  return std::shared_ptr<artifactcache::Handler>(std::move(*handler));
}

namespace {

// The artifact server of the run, served on a thread that stop joins: the
// server is gone before the command returns, so nothing of it runs while
// the process ends.
struct runningArtifactServer {
  support::http::Router router;
  artifacts::readWriteFSImpl fsys;
  std::unique_ptr<support::http::Server> server;
  std::thread thread;
  std::once_flag stopped;

  void stop() {
    std::call_once(stopped, [this] {
      auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), std::chrono::seconds(5));
      if (Error err = server->Shutdown(ctx)) {
        support::log::Std().Errorf("Failed shutdown gracefully - force shutdown: %v", err);
        server->Close();
      }
      cancel();
      if (thread.joinable()) thread.join();
    });
  }
};

}  // namespace

support::Result<support::CancelFunc> execServers::startArtifactServer(const support::Context& ctx,
                                                                      const std::string& path,
                                                                      const std::string& addr,
                                                                      const std::string& port,
                                                                      std::shared_ptr<support::http::TokenSet> tokens) {
  if (path.empty()) return support::CancelFunc([] {});
  auto logger = common::Logger(ctx);
  logger.Debugf("Artifacts base path '%s'", path);
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return support::Fail(Error::New("listen tcp: address " + addr + ":" + port + ": invalid port"));
  }
  // Listening here makes a taken port fail the command before any job runs.
  auto listener = support::http::Listener::Listen(addr, number);
  if (!listener) return support::Fail(Error::Wrap(listener.error(), "start the artifact server"));
  logger.Infof("Start server on http://%s:%s", addr, port);

  auto running = std::make_shared<runningArtifactServer>();
  auto site = std::make_shared<artifacts::Site>();
  site->baseURL = "http://" + support::http::JoinHostPort(addr, port);
  site->tokens = std::move(tokens);
  artifacts::uploads(running->router, path, running->fsys, site);
  artifacts::downloads(running->router, path, running->fsys, site);
  running->server = std::make_unique<support::http::Server>(
      running->router.AsHandler(), support::http::ServerOptions{.readHeaderTimeout = std::chrono::seconds(2)});
  running->thread = std::thread([server = running->server.get(), listener = *listener, logger] {
    try {
      Error err = server->Serve(listener);
      if (err && !support::Is(err, support::http::ServerClosedKind)) logger.Errorf("artifact server: %v", err);
    } catch (const std::exception& e) {
      logger.Errorf("artifact server: %v", e.what());
    } catch (...) {
      logger.Errorf("artifact server: %v", "unknown failure");
    }
  });
  return support::CancelFunc([running] { running->stop(); });
}

}  // namespace vellicor::cmd
