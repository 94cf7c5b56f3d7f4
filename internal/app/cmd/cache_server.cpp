// The `cache-server` command: the step cache server on its own.
#include <csignal>

#include "engine/pkg/artifactcache/handler.h"
#include "internal/app/cmd/cmd.h"
#include "internal/app/cmd/logging.h"
#include "internal/app/cmd/signals.h"
#include "internal/pkg/config/config.h"
#include "support/log/log.h"
#include "support/process/process.h"

namespace vellicor::cmd {

support::Error runCacheServer(const std::string& configFile, cacheServerArgs& args) {
  auto cfg = config::LoadDefault(configFile);
  if (!cfg) return support::Error::Wrap(cfg.error(), "invalid configuration");
  initLogging(*cfg);
  // Clients keep being served while the machine has descriptors.
  support::process::RaiseDescriptorLimit();

  const std::string dir = !args.Dir.empty() ? args.Dir : cfg->Cache.Dir;
  const std::string host = !args.Host.empty() ? args.Host : cfg->Cache.Host;
  const uint16_t port = args.Port != 0 ? args.Port : cfg->Cache.Port;
  // On its own the server is open: no job hands out tokens to check.
  artifactcache::HandlerOptions options;
  options.access = artifactcache::Access::Open;
  auto handler =
      artifactcache::StartHandler(dir, host, port, support::log::Std().WithField("module", "cache_request"), options);
  if (!handler) return handler.error();
  if (!(*handler)->ListenHost().empty()) {
    support::log::Std().Infof("cache server is listening on %v", (*handler)->ExternalURL());
  } else {
    support::log::Std().Infof("cache server is listening on all interfaces, port %d; clients are told to use %v",
                              (*handler)->Port(), (*handler)->ExternalURL());
  }

  // An interrupt, a termination or a hang-up signal ends the command.
  auto [signalled, stop] = NotifyContext(support::Context::Background(), EndSignals());
  signalled.Wait();
  stop();
  return {};
}

}  // namespace vellicor::cmd
