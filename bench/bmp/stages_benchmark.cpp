// Where the time of a full-table BMP load goes, stage by stage, without the
// network: the end-to-end figure (ingest_figures) is the sum of these plus
// the kernel's loopback copy. An operator cares because the slowest stage
// bounds how soon after a reconnect the API answers from a complete table.
//
//   BM_StageDecode     bytes → sink calls, sinks that only count
//   BM_StageStore/0    bytes → sinks → store: decode, render, intern, upsert,
//                      all in the connection's thread
//   BM_StageStore/2    the same with the upserts handed to two writer
//                      threads, as the listener runs it
//   BM_InternHit       Intern of texts already in a set of a full table's size
//   BM_InternNew       Intern of texts not yet in it (the first load)
//
// The stream is the ingest benchmarks' full table (1.04M IPv4 + 237k IPv6
// prefixes, about 2.5 per UPDATE). Figures are CPU time per load and
// "paths_per_s" (per CPU second), or ns per Intern call; BM_StageStore is
// timed by the wall clock (its writers run on other threads), and its
// "process_cpu_ms" is the CPU time of all threads per load, what a load costs
// when no core is free.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <future>
#include <random>
#include <string>
#include <vector>

#include "base/logger.h"
#include "full_table.h"
#include "ingest/bmp/factory.h"
#include "ingest/bmp/listener_conn.h"
#include "ingest/bmp/write/lanes.h"
#include "rib/intern.h"
#include "rib/store.h"

namespace vizo::bench {
namespace {

using namespace vizo::bmp;

double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

const FullTable& Live() {
  static const FullTable t = MakeFullTable({});
  return t;
}

// Feeds the stream as the listener reads it: 256 KiB at a time, an
// unfinished message carried over.
void Feed(RouterConn& conn, const std::vector<uint8_t>& s) {
  std::vector<uint8_t> buf;
  for (size_t off = 0; off < s.size(); off += 256 << 10) {
    const size_t n = std::min<size_t>(256 << 10, s.size() - off);
    buf.insert(buf.end(), s.begin() + static_cast<long>(off),
               s.begin() + static_cast<long>(off + n));
    for (;;) {
      auto p = conn.Consume(buf);
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(p.consumed));
      if (!p.full) break;
      std::promise<void> ready;  // the writers are at their cap
      if (conn.WhenWritable([&] { ready.set_value(); })) ready.get_future().wait();
    }
  }
}

class CountingFactory : public SinkFactory {
 public:
  uint64_t paths = 0;
  std::unique_ptr<Sink> New(const SessionAttrs&) override { return std::make_unique<S>(this); }

 private:
  struct S : Sink {
    explicit S(CountingFactory* f) : f(f) {}
    Status AddPath(const WirePrefix&, const WirePath* p) override {
      benchmark::DoNotOptimize(p->attrs->serial);
      ++f->paths;
      return Ok();
    }
    bool RemovePath(const WirePrefix&, const WirePath*) override { return false; }
    void Flush() override {}
    CountingFactory* f;
  };
};

void BM_StageDecode(benchmark::State& state) {
  const FullTable& t = Live();
  CountingFactory f;
  for (auto _ : state) {
    RouterRecord router({127, 0, 0, 2});
    RouterConn conn(router, f, Logger());
    Feed(conn, t.bytes);
  }
  if (f.paths != t.paths * state.iterations()) state.SkipWithError("paths lost");
  state.counters["paths_per_s"] =
      benchmark::Counter(static_cast<double>(f.paths), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StageDecode)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_StageStore(benchmark::State& state) {
  const FullTable& t = Live();
  const int writers = static_cast<int>(state.range(0));
  std::unique_ptr<LanePool> pool = writers > 0 ? std::make_unique<LanePool>(writers) : nullptr;
  int run = 0;
  uint64_t paths = 0;
  double cpu = 0;
  for (auto _ : state) {
    // A fresh store per load; its teardown (every path flushed) is not timed.
    state.PauseTiming();
    auto store = rib::NewStore();
    const std::string vantage = "stage" + std::to_string(run++);
    store->Register(vantage, "bmp");
    auto factory = std::make_unique<Factory>(
        store.get(), [&](const IPAddr&) { return std::optional<std::string>(vantage); }, Logger());
    RouterRecord router({127, 0, 0, 2});
    auto conn = std::make_unique<RouterConn>(router, *factory, Logger(), pool.get());
    state.ResumeTiming();
    const double c0 = ProcessCPUSeconds();
    Feed(*conn, t.bytes);
    conn->SyncWrites();
    cpu += ProcessCPUSeconds() - c0;
    state.PauseTiming();
    for (const auto& [k, tb] : store->Tables(vantage)) paths += static_cast<uint64_t>(tb->Size());
    conn.reset();
    factory.reset();
    store.reset();
    state.ResumeTiming();
  }
  if (paths != t.paths * state.iterations()) state.SkipWithError("paths lost");
  state.counters["paths_per_s"] =
      benchmark::Counter(static_cast<double>(paths), benchmark::Counter::kIsRate);
  state.counters["process_cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StageStore)
    ->Arg(0)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// Texts shaped like a full table's AS paths (3-9 numbers).
std::vector<std::string> Texts(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out(n);
  for (auto& s : out) {
    const int hops = 3 + static_cast<int>(rng() % 7);
    for (int i = 0; i < hops; ++i) {
      if (i) s.push_back(' ');
      s += std::to_string(1 + rng() % 400000);
    }
  }
  return out;
}

void BM_InternHit(benchmark::State& state) {
  static const std::vector<std::string> texts = [] {
    auto v = Texts(262'000, 7);
    for (const auto& s : v) rib::Intern(s);
    return v;
  }();
  std::mt19937_64 rng(3);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rib::Intern(texts[rng() % texts.size()]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_InternHit);

void BM_InternNew(benchmark::State& state) {
  // Distinct from every other text of this process (a prefix no AS path has).
  static int round = 0;
  const auto texts = Texts(static_cast<size_t>(state.max_iterations), 100 + round);
  std::string tag = "n";
  tag += std::to_string(round++);
  tag += ' ';
  std::vector<std::string> fresh;
  fresh.reserve(texts.size());
  for (const auto& s : texts) fresh.emplace_back(tag).append(s);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rib::Intern(fresh[i++]));
  state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_InternNew)->Iterations(262'000)->Repetitions(3);

}  // namespace
}  // namespace vizo::bench

BENCHMARK_MAIN();
