// Removing a job volume.
// The executor may run on any thread.
#pragma once

#include <string>

#include "engine/pkg/common/executor.h"

namespace vellicor::container {

// Removes the volume of exactly that name when it exists; a missing volume
// is success. In a dry run only the log line is written.
common::Executor NewDockerVolumeRemoveExecutor(std::string volumeName, bool force);

}  // namespace vellicor::container
