// The step cache server and the artifact server of a local run.
#include <charconv>
#include <cstdint>

#include "engine/pkg/artifactcache/handler.h"
#include "engine/pkg/artifacts/artifacts.h"
#include "internal/app/cmd/exec_internal.h"
#include "support/http/http.h"
#include "support/log/log.h"

namespace vellicor::cmd {

using support::Error;

support::Result<std::shared_ptr<artifactcache::Handler>> execServers::startCacheServer() {
  auto handler = artifactcache::StartHandler("", "", 0, support::log::Std().WithField("module", "cache_request"));
  if (!handler) return support::Fail(handler.error());
  return std::shared_ptr<artifactcache::Handler>(std::move(*handler));
}

support::Result<support::CancelFunc> execServers::startArtifactServer(const support::Context& ctx,
                                                                      const std::string& path,
                                                                      const std::string& addr,
                                                                      const std::string& port) {
  if (!path.empty()) {
    std::uint16_t number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
      return support::Fail(Error::New("listen tcp: address " + addr + ":" + port + ": invalid port"));
    }
    // The server listens on a thread of its own; try the address here so
    // that a taken port fails the command before any job runs.
    auto probe = support::http::Listener::Listen(addr, number);
    if (!probe) return support::Fail(Error::Wrap(probe.error(), "start the artifact server"));
    (*probe)->Close();
  }
  return artifacts::Serve(ctx, path, addr, port);
}

}  // namespace vellicor::cmd
