// End-to-end BMP ingest: a router's full table (1.04M IPv4 + 237k IPv6
// prefixes) sent over loopback into the listener, the sinks and the store,
// timed from the first byte sent to the last path stored. This is how long
// the API answers from an incomplete table after a router (re)connects, and
// whether a collector keeps up with a burst of several routers at once.
//
// Each repetition starts a fresh receiver and store; the stream is generated
// once. Figures: seconds per load (manual time) and paths/s ("paths_per_s").
#include <benchmark/benchmark.h>

#include "full_table.h"
#include "replay_load.h"

namespace vizo::bench {
namespace {

const FullTable& Table(bool dump) {
  static const FullTable live = MakeFullTable({});
  static const FullTable table_dump = [] {
    FullTableOptions o;
    o.max_per_update = 1;
    o.post_policy = true;
    o.loc_rib = true;
    return MakeFullTable(o);
  }();
  return dump ? table_dump : live;
}

void run(benchmark::State& state, bool dump) {
  const FullTable& t = Table(dump);
  const int routers = static_cast<int>(state.range(0));
  uint64_t paths = 0;
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    LoadResult r = ReplayLoad(t.bytes, t.paths, routers);
    if (!r.complete) {
      state.SkipWithError("not every path arrived within the limit");
      return;
    }
    state.SetIterationTime(r.seconds);
    paths += r.paths;
    seconds += r.seconds;
    cpu += r.cpu_seconds;
  }
  state.counters["paths_per_s"] = static_cast<double>(paths) / seconds;
  // CPU time is what the load costs whatever else runs on the machine.
  state.counters["paths_per_cpu_s"] = static_cast<double>(paths) / cpu;
  state.counters["messages"] = static_cast<double>(t.messages);
  state.counters["MB"] = static_cast<double>(t.bytes.size()) / 1e6;
}

// One peer's pre-policy table as live UPDATEs (2.5 prefixes per message on
// average), from 1 and from 4 routers at once (aggregate rate).
void BM_FullTable(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(BM_FullTable)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A table dump as some routers send it on (re)connect: one prefix per
// message, pre-policy, post-policy and Loc-RIB (3.7M messages).
void BM_TableDumpThreeViews(benchmark::State& state) {
  run(state, true);
}
BENCHMARK(BM_TableDumpThreeViews)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vizo::bench

BENCHMARK_MAIN();
