// What a metric update costs the ingest paths, and what a scrape costs.
//
// BMP sinks count every path ("add"/"withdraw"); at a full-table dump that is
// millions of updates in seconds, so the lookup-per-event cost against a
// cached cell tells whether a hot path must keep its With() handle. The
// scrape benchmark sizes the registry like a large deployment (many peers'
// vizo_peer_up series) to show the /metrics cost per scrape.
#include <benchmark/benchmark.h>

#include <string>

#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace vizo::metrics {
namespace {

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
Collectors& collectors() {
  static Collectors c = *RegisterCollectors(registry());
  return c;
}

// Label lookup per event (shared lock on the family's map, hash of two values).
void BM_CounterIncByLabels(benchmark::State& state) {
  Collectors& c = collectors();
  for (auto _ : state) c.bmp_messages_total.Inc({"edge1", "add"});
}
BENCHMARK(BM_CounterIncByLabels)->Threads(1)->Threads(2);

// The cached cell: one relaxed atomic add.
void BM_CounterIncCached(benchmark::State& state) {
  CounterCell& cell = collectors().bmp_messages_total.With({"edge1", "add"});
  for (auto _ : state) cell.Inc();
}
BENCHMARK(BM_CounterIncCached)->Threads(1)->Threads(2);

void BM_GaugeSetByLabels(benchmark::State& state) {
  Collectors& c = collectors();
  double v = 0;
  for (auto _ : state) c.routes.Set({"edge1", "loc-rib", "4"}, v++);
}
BENCHMARK(BM_GaugeSetByLabels);

void BM_HistogramObserve(benchmark::State& state) {
  HistogramCell& h = collectors().poll_duration_seconds.With({"sw1"});
  for (auto _ : state) h.Observe(0.3);
}
BENCHMARK(BM_HistogramObserve);

// One scrape of the vizo_ families with state.range(0) peer series.
void BM_ExposeVizo(benchmark::State& state) {
  Registry r;
  Collectors c = *RegisterCollectors(r);
  for (int i = 0; i < state.range(0); i++) {
    std::string peer = "192.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    c.peer_up.Set({"edge" + std::to_string(i % 20), peer, "4"}, 1);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = r.Expose();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExposeVizo)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The daemon's full scrape: process and run-time collectors read /proc.
void BM_ExposeProcess(benchmark::State& state) {
  Vizo();
  for (auto _ : state) benchmark::DoNotOptimize(Expose());
}
BENCHMARK(BM_ExposeProcess)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vizo::metrics
