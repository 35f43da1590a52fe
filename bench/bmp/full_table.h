// A synthetic full Internet table as one router's BMP stream, for the ingest
// benchmarks: realistic prefix lengths (IPv4 mostly /24, IPv6 mostly /48),
// prefixes grouped by origin AS with one AS path each (2..8 hops, 2- and
// 4-octet numbers, some prepending), MED, 0..4 communities and 0..2 large
// communities, as in a real DFZ feed. Deterministic for a seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vizo::bench {

struct FullTableOptions {
  int v4 = 1'040'000;
  int v6 = 237'000;
  uint32_t seed = 1;
  // Longest run of prefixes sharing attributes packed into one UPDATE; 1
  // gives a table dump as some routers send it (one prefix per message).
  int max_per_update = 64;
  // Views of the one peer: pre-policy always; post-policy (L flag) and the
  // router's Loc-RIB (peer type 3) on request.
  bool post_policy = false;
  bool loc_rib = false;
  // End-of-RIB after each view and family.
  bool end_of_rib = true;
};

struct FullTable {
  std::vector<uint8_t> bytes;  // Initiation, Peer Up(s), Route Monitoring, End-of-RIB
  uint64_t messages = 0;
  uint64_t paths = 0;  // AddPath calls the stream causes (prefixes × views)
  int v4 = 0, v6 = 0;  // distinct prefixes per family
};

FullTable MakeFullTable(const FullTableOptions& o);

}  // namespace vizo::bench
