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

// The second demo router "demo-r2" (examples/demo2.bmp, from 127.0.0.3): its
// Loc-RIB holds most of demo-r1's, so that the two tables can be compared.
// It lacks every seventh of them, prefers other paths for a few (another
// local-pref, MED or community), and carries remotely triggered blackhole
// routes (RFC 7999: BLACKHOLE with NO_EXPORT) for single addresses that
// demo-r1 does not have.
bmp::wire::build::Bytes DemoStream2();
// What the demo makes demo-r1 do now and then, after its stream, so that
// the journal has something to show: its eBGP neighbour withdraws three of
// its prefixes (two IPv4, one IPv6) from both views, the Loc-RIB falling
// back to the iBGP neighbour's route where there is one
// (examples/demo-churn-withdraw.bmp), and then announces them again as
// they were (examples/demo-churn-announce.bmp).
struct DemoChurn {
  bmp::wire::build::Bytes withdraw, reannounce;
};
DemoChurn DemoStreamChurn();

// The prefixes of demo-r2's Loc-RIB in each family.
struct DemoCounts2 {
  int loc4, loc6;
};
DemoCounts2 DemoStream2Counts();

// What the stream holds, for tests: prefixes per view and family.
struct DemoCounts {
  int pre4, pre6, post4, post6, loc4, loc6;
};
DemoCounts DemoStreamCounts();

}  // namespace vizo::tools
