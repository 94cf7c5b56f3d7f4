/*
 * Checks the odometer order of CartesianProduct, the ranking and filtering done by PickOutboundIP,
 * and that the probe reports the local address of the route to its target.
 */
#include "engine/pkg/common/utils.h"

#include <gtest/gtest.h>

namespace vellicor::common {
namespace {

using support::Value;

TEST(CartesianProduct, LastDimensionVariesFastest) {
  auto got = CartesianProduct({{"a", {1, 2}}, {"b", {"x", "y", "z"}}});
  ASSERT_EQ(got.size(), 6u);
  std::vector<std::string> flat;
  for (auto& c : got) flat.push_back(std::to_string(c["a"].AsInt()) + c["b"].AsString());
  EXPECT_EQ(flat, (std::vector<std::string>{"1x", "1y", "1z", "2x", "2y", "2z"}));
  EXPECT_TRUE(CartesianProduct({}).empty());
  // One empty dimension empties the whole product, even next to a non-empty one.
  EXPECT_TRUE(CartesianProduct({{"a", {1}}, {"b", {}}}).empty());
}

TEST(OutboundIP, FallbackChoice) {
  struct Case {
    std::vector<InterfaceAddress> addrs;
    std::optional<std::string> want;
  } cases[] = {
      {{{"lo", "127.0.0.1"}, {"wlan0", "192.168.1.5"}}, "192.168.1.5"},
      {{{"eth0", "2001:db8::1"}, {"wlan0", "10.0.0.2"}}, "2001:db8::1"},
      {{{"wlan0", "2001:db8::1"}, {"wlan0", "10.0.0.9"}, {"wlan0", "10.0.0.10"}}, "10.0.0.10"},
      {{{"zz", "10.0.0.1"}, {"aa", "10.0.0.2"}}, "10.0.0.2"},
      {{{"eth0", "fe80::1"}, {"eth0", "169.254.1.1"}, {"x", "224.0.0.1"}, {"y", "0.0.0.0"}, {"z", "255.255.255.255"}},
       std::nullopt},
      {{{"eth1", "::ffff:10.1.2.3"}, {"eth0", "2001:db8::2"}}, "10.1.2.3"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PickOutboundIP(c.addrs), c.want);
}

// A probe aimed at the loopback address routes through loopback, so that address comes back.
TEST(OutboundIP, ProbeUsesTheRouteToItsTarget) { EXPECT_EQ(GetOutboundIP({"127.0.0.1", 80}), "127.0.0.1"); }

}  // namespace
}  // namespace vellicor::common
