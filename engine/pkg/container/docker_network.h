// Creating and removing the job network.
// The executors may run on any thread.
#pragma once

#include <map>
#include <string>

#include "engine/pkg/common/executor.h"

namespace vellicor::container {

// Creates a "bridge" network of scope "local" unless one of that exact name
// exists; jobs creating the same network at once make one network of the
// name (creations in this process take turns, and the engine refuses a
// duplicate from another). A network made gets the labels. Skipped in a dry
// run.
common::Executor NewDockerNetworkCreateExecutor(std::string name, std::map<std::string, std::string> labels = {});

// Removes every network of that exact name that has no attached
// containers (those are left, with a debug line). Skipped in a dry run.
common::Executor NewDockerNetworkRemoveExecutor(std::string name);

}  // namespace vellicor::container
