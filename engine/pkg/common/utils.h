// Small utilities: the cartesian product of matrix dimensions and the
// outbound IP probe.
// Plain functions: any thread may call them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/value/value.h"

namespace vellicor::common {

using Combination = std::map<std::string, support::Value>;

// Every combination of one value per dimension; the last dimension (in key
// order) varies fastest. Empty when there are no dimensions or one is empty.
std::vector<Combination> CartesianProduct(const std::map<std::string, std::vector<support::Value>>& dims);

struct OutboundProbe {
  // Where the UDP probe "connects" (nothing is sent). Tests point it at a
  // local or unroutable address.
  std::string target = "8.8.8.8";
  int port = 80;
};

// The machine's outbound IP address, or nothing.
std::optional<std::string> GetOutboundIP(const OutboundProbe& probe = {});

// One address of a network interface, in text form.
struct InterfaceAddress {
  std::string interfaceName;
  std::string address;
};

// The fallback choice among interface addresses: global unicast ones only
// (private ones count), interfaces named "e..." first, then IPv4 before
// IPv6, then by address text within one interface, else by interface name.
std::optional<std::string> PickOutboundIP(const std::vector<InterfaceAddress>& addresses);

}  // namespace vellicor::common
