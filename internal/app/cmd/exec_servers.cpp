// The step cache server and the artifact server of a local run.

#include "engine/pkg/artifactcache/handler.h"
#include "internal/app/cmd/exec_internal.h"
#include "support/http/auth.h"
#include "support/log/log.h"

namespace vellicor::cmd {

using support::Error;

// Starts a step cache handler with token access, using `tokens` as its token set. Its requests are
// logged under the module field cache_request, and a failure to start is returned as the error.
support::Result<std::shared_ptr<artifactcache::Handler>> execServers::startCacheServer(
    std::shared_ptr<support::http::TokenSet> tokens) {
  artifactcache::HandlerOptions options;
  options.access = artifactcache::Access::Token;
  options.tokens = std::move(tokens);
  auto handler =
      artifactcache::StartHandler("", "", 0, support::log::Std().WithField("module", "cache_request"), options);
  if (!handler) return support::Fail(handler.error());
  // The started handler moves into a shared pointer owned by the caller.
  return std::shared_ptr<artifactcache::Handler>(std::move(*handler));
}

}  // namespace vellicor::cmd
