// Helpers shared by the files of the `exec` command. Used by the command's
// own thread.
#pragma once

#include <memory>
#include <string>

#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::support::http {
class TokenSet;
}

namespace vellicor::artifactcache {
class Handler;
}

namespace vellicor::cmd {

// Logs the message at fatal level on the process logger and ends the
// process with status 1.
[[noreturn]] void exitAfterFatal(const std::string& message);

// The servers of a local run.
struct execServers {
  // The step cache server on any free port, advertising the outbound
  // address; it lives until the process ends.
  static support::Result<std::shared_ptr<artifactcache::Handler>> startCacheServer(
      std::shared_ptr<support::http::TokenSet> tokens);
};

}  // namespace vellicor::cmd
