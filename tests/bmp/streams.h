// BMP byte streams of many prefixes for the tests that need volume: enough
// paths to fill several write batches and leave a partial one behind.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/ip.h"
#include "ingest/bmp/wire/builder.h"

namespace vizo::bmp::testing {

// The i-th IPv4 test prefix: 10.x.y.0/24, distinct for i < 65536.
inline IPPrefix V4(int i) {
  return IPPrefix::MustParse("10." + std::to_string((i >> 8) & 255) + "." +
                             std::to_string(i & 255) + ".0/24");
}

// The i-th IPv6 test prefix: 2001:db8:x::/48.
inline IPPrefix V6(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2001:db8:%x::/48", i & 0xffff);
  return IPPrefix::MustParse(buf);
}

// Peer Up of `p` (the router is AS 65000).
inline wire::build::Bytes Up(const wire::build::Peer& p) {
  using namespace wire::build;
  return PeerUp(p, IPAddr::MustParse("192.0.2.254"), 179, 40000, OpenMsg({.as = 65000}),
                OpenMsg({.as = p.as}));
}

// Route Monitoring of `p` announcing IPv4 prefixes [first, first+n) and IPv6
// prefixes [first, first+n6), `per` prefixes per UPDATE.
inline wire::build::Bytes Announcements(const wire::build::Peer& p, int first, int n, int n6 = 0,
                                        int per = 40) {
  using namespace wire::build;
  Bytes out;
  for (int i = first; i < first + n; i += per) {
    std::vector<NLRI> nlri;
    for (int j = i; j < std::min(first + n, i + per); ++j) nlri.emplace_back(V4(j));
    Append(out, RouteMonitoring(p, Update({},
                                          {Origin(0), ASPath({{wire::kASSequence, {p.as}}}),
                                           NextHop(IPAddr::MustParse("192.0.2.1"))},
                                          nlri)));
  }
  for (int i = first; i < first + n6; i += per) {
    std::vector<NLRI> nlri;
    for (int j = i; j < std::min(first + n6, i + per); ++j) nlri.emplace_back(V6(j));
    Append(out, RouteMonitoring(
                    p, Update({},
                              {Origin(0), ASPath({{wire::kASSequence, {p.as}}}),
                               MPReach(wire::kAFIIPv6, wire::kSAFIUnicast,
                                       IPAddr::MustParse("2001:db8::1"), std::nullopt, nlri)},
                              {})));
  }
  return out;
}

}  // namespace vizo::bmp::testing
