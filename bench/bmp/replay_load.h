// Replays a BMP stream over loopback into a fresh receiver and store, from
// one or more router source addresses at once, and times it from the first
// byte sent to the last path stored: what an operator waits for after a
// router (re)connects before the daemon answers from a complete table.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vizo::rib {
class Store;
}

namespace vizo::bench {

struct LoadResult {
  double seconds = 0;      // first byte sent → last path stored
  double cpu_seconds = 0;  // CPU time of the whole process meanwhile (all threads)
  uint64_t paths = 0;      // paths stored over all routers
  bool complete = false;   // every path arrived within the time limit
  uint64_t rss_after = 0;  // VmRSS with everything stored, before teardown
  // VmRSS a quarter second later, the connections idle: what a daemon holds
  // once the dump is over (the ingest lets go of what only served the dump).
  uint64_t rss_settled = 0;
  uint64_t prefixes = 0;  // prefixes over all tables
  // The timed window on CLOCK_MONOTONIC (seconds), to cut a profile taken
  // with `perf record -k CLOCK_MONOTONIC` down to the load itself.
  double window_begin = 0;
  double window_end = 0;
};

// `routers` connections from 127.0.0.2, 127.0.0.3, ..., each its own vantage,
// each sending `stream`; `paths_per_router` is the number of AddPath calls
// one stream causes (and the prefixes its tables end up holding). Bounded by
// 120 s. `prepare` sees the fresh store before any table is made.
LoadResult ReplayLoad(const std::vector<uint8_t>& stream, uint64_t paths_per_router, int routers,
                      const std::function<void(rib::Store&)>& prepare = {});
// The same into `store`, which may hold other tables (and be read by other
// threads meanwhile); the routers' vantages are new ones, named
// "bench<N>-r<i>", and their tables stay behind in `store`.
LoadResult ReplayLoadInto(rib::Store& store, const std::vector<uint8_t>& stream,
                          uint64_t paths_per_router, int routers);

// VmRSS and VmHWM of this process in bytes.
uint64_t RSSBytes();
uint64_t PeakRSSBytes();

}  // namespace vizo::bench
