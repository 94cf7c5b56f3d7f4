// Stand-ins for the commands whose bodies are not part of this build yet:
// each fails with a clear message. Replace one by defining the real action
// in its own source file and deleting it here.
#include "internal/app/cmd/cmd.h"
#include "internal/app/cmd/exec.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::cmd {

namespace {

support::Error notAvailable(const char* command) {
  return support::gofmt::Errorf("the %s command is not available yet", command);
}

}  // namespace

support::Error runCacheServer(const std::string&, cacheServerArgs&) { return notAvailable("cache-server"); }

support::Error runExec(const support::Context&, executeArgs&) { return notAvailable("exec"); }

}  // namespace vellicor::cmd
