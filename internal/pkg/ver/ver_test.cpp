#include "internal/pkg/ver/ver.h"

#include <gtest/gtest.h>

namespace vellicor::ver {
namespace {

TEST(Version, IsTheConfiguredText) { EXPECT_EQ(Version(), EXPECTED_VERSION); }

}  // namespace
}  // namespace vellicor::ver
