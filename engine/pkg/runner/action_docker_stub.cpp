// Stands in for the docker actions until they are part of this engine.
#include "engine/pkg/runner/action_docker.h"

namespace vellicor::runner {

common::Executor execAsDocker(std::shared_ptr<actionStep>, const std::string&, const std::string&, bool) {
  return common::NewErrorExecutor(support::Error::New("docker actions are not available"));
}

}  // namespace vellicor::runner
