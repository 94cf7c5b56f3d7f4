/*
 * Checks which network mode names isUserDefinedNetwork counts as user-defined, over a fixed set of
 * names each way.
 */
#include <gtest/gtest.h>

#include "engine/pkg/container/docker_run.h"

namespace vellicor::container {
namespace {

TEST(DockerNetworkMode, UserDefined) {
  // Empty, the built-in modes and a container: reference must all be rejected.
  for (const char* mode : {"", "default", "bridge", "host", "none", "container:abc"})
    EXPECT_FALSE(isUserDefinedNetwork(mode)) << mode;
  for (const char* mode : {"my-net", "nat", "containers"}) EXPECT_TRUE(isUserDefinedNetwork(mode)) << mode;
}

}  // namespace
}  // namespace vellicor::container
