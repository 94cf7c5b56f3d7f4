/*
 * Builds matrix combinations and finds the machine's outbound IP address. CartesianProduct steps
 * one index per dimension like an odometer. GetOutboundIP first asks the kernel which local
 * address routes to the probe's target. Only when that fails does it list the interfaces and leave
 * the choice to PickOutboundIP, which parses each address with parseAddress and ranks the global
 * ones.
 */
#include "engine/pkg/common/utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vellicor::common {

// Dimensions are taken in map key order, so the last key's index turns fastest. The name and list
// pointers point into dims, which outlives the call.
std::vector<Combination> CartesianProduct(const std::map<std::string, std::vector<support::Value>>& dims) {
  std::vector<Combination> out;
  if (dims.empty()) return out;
  std::vector<const std::string*> names;
  std::vector<const std::vector<support::Value>*> lists;
  for (const auto& [name, list] : dims) {
    // One empty dimension means no combination at all; this is checked before any combination is
    // built.
    if (list.empty()) return out;
    names.push_back(&name);
    lists.push_back(&list);
  }
  std::vector<size_t> idx(names.size(), 0);
  for (;;) {
    Combination c;
    for (size_t d = 0; d < names.size(); d++) c.emplace(*names[d], (*lists[d])[idx[d]]);
    out.push_back(std::move(c));
    // Advances the indices starting from the last dimension. With a={1,2} and b={x,y,z}, after
    // a=1,b=z the b index wraps to 0 and a moves to 2. After a=2,b=z the a index wraps at
    // dimension 0, and the six combinations are returned.
    size_t d = names.size();
    while (d > 0) {
      d--;
      if (++idx[d] < lists[d]->size()) break;
      idx[d] = 0;
      if (d == 0) return out;
    }
  }
}

namespace {

// ok stays false for text that is neither IPv4 nor IPv6; text holds the form in which the address
// is ranked and returned.
struct Parsed {
  bool ipv4 = false;
  bool ok = false;
  bool global = false;
  std::string text;
};

Parsed parseAddress(const std::string& text) {
  Parsed p;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    p.ok = p.ipv4 = true;
    uint32_t a = ntohl(v4.s_addr);
    bool loopback = (a >> 24) == 127, linkLocal = (a >> 16) == 0xA9FE, multicast = (a >> 28) == 0xE;
    // Global means not zero, loopback, link-local, multicast or the all-ones address; private
    // ranges still count.
    p.global = a != 0 && !loopback && !linkLocal && !multicast && a != 0xFFFFFFFFu;
    p.text = text;
    return p;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    p.ok = true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
      Parsed q = parseAddress(buf);
      return q;
    }
    p.global = !IN6_IS_ADDR_UNSPECIFIED(&v6) && !IN6_IS_ADDR_LOOPBACK(&v6) && !IN6_IS_ADDR_LINKLOCAL(&v6) &&
               !IN6_IS_ADDR_MULTICAST(&v6);
    char buf[INET6_ADDRSTRLEN];
    // The text is inet_ntop's canonical form, so one IPv6 address written two ways compares equal
    // when ranked.
    inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    p.text = buf;
  }
  return p;
}

}  // namespace

std::optional<std::string> PickOutboundIP(const std::vector<InterfaceAddress>& addresses) {
  struct Candidate {
    std::string iface;
    Parsed addr;
  };
  std::vector<Candidate> cands;
  for (const auto& a : addresses) {
    Parsed p = parseAddress(a.address);
    // Unparsable and non-global addresses are dropped; if none is left, there is no address.
    if (p.ok && p.global) cands.push_back({a.interfaceName, p});
  }
  if (cands.empty()) return std::nullopt;
  // stable_sort keeps the input order among entries the comparator counts as equal.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) {
    bool xe = !x.iface.empty() && x.iface[0] == 'e', ye = !y.iface.empty() && y.iface[0] == 'e';
    if (xe != ye) return xe;
    if (x.addr.ipv4 != y.addr.ipv4) return x.addr.ipv4;
    if (x.iface == y.iface) return x.addr.text < y.addr.text;
    return x.iface < y.iface;
  });
  return cands.front().addr.text;
}

std::optional<std::string> GetOutboundIP(const OutboundProbe& probe) {
  // A UDP connect sends nothing; it only makes the kernel pick the route and the local address,
  // which getsockname then reports.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(probe.port));
    // A target that is not an IPv4 address, or a connect that fails (for example with no route),
    // falls through to the interface list.
    bool ok = inet_pton(AF_INET, probe.target.c_str(), &dst.sin_addr) == 1 &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      ::close(fd);
      char buf[INET_ADDRSTRLEN];
      // Once getsockname has succeeded, a failed conversion yields nothing rather than the
      // fallback.
      if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) return std::string(buf);
      return std::nullopt;
    }
    ::close(fd);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> addrs;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    // Only IPv4 and IPv6 addresses are listed; a missing interface name becomes "".
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    addrs.push_back({i->ifa_name ? i->ifa_name : "", buf});
  }
  ::freeifaddrs(list);
  // addrs holds copies of the texts, so the interface list can be freed before ranking.
  return PickOutboundIP(addrs);
}

}  // namespace vellicor::common
