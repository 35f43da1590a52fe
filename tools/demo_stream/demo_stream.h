// The bundled demo BMP stream (examples/demo.bmp): one router "demo-r1"
// (AS 65000) with an eBGP neighbour 192.0.2.1 (AS 64501) and an iBGP
// neighbour 2001:db8:ffff::2 (AS 65000), their pre- and post-policy routes
// for IPv4 and IPv6 with varied attributes, the router's Loc-RIB, and
// End-of-RIB for every peer, family and view, so a collector judges the dump
// complete at once. Timestamps are zero (the collector stamps its own time).
#pragma once

#include "ingest/bmp/wire/builder.h"

namespace vizo::tools {

// Deterministic: the same bytes on every call.
bmp::wire::build::Bytes DemoStream();

// What the stream holds, for tests: prefixes per view and family.
struct DemoCounts {
  int pre4, pre6, post4, post6, loc4, loc6;
};
DemoCounts DemoStreamCounts();

}  // namespace vizo::tools
