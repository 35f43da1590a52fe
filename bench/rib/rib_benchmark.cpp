// Route-store benchmarks on a synthetic full table (fulltable.h). They show
// what an operator loading full tables from many peers cares about: how fast
// queries are answered (longest-prefix match alone and through a table, with
// its lock and the copy of the paths), how fast a BMP dump loads and a peer's
// paths go, how long a Subnets page or a fan-out takes, how short a poller's
// swap holds the lock, and whether a writer keeps going while readers hammer
// the same table. Run a Release build with repetitions and read the medians:
//   rib_benchmark --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "fulltable.h"
#include "rib/entries.h"
#include "rib/prefix_trie.h"
#include "rib/rwlock.h"
#include "rib/store.h"

namespace vizo::rib::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kAddrs = 1 << 20;  // a power of two: index with a mask

// Addresses drawn inside random stored prefixes (host bits random): every
// lookup hits and lands at the depth real traffic does.
std::vector<IPAddr> InTable(const std::vector<IPPrefix>& pfx, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<IPAddr> out;
  out.reserve(kAddrs);
  for (size_t i = 0; i < kAddrs; i++) {
    const IPPrefix& p = pfx[rng() % pfx.size()];
    auto b = p.Addr().As16();
    const int host0 = p.Bits() + (p.Addr().Is4() ? 96 : 0);
    for (int bit = host0; bit < 128; bit++) {
      if (rng() & 1) b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    out.push_back(p.Addr().Is4() ? IPAddr::From4({b[12], b[13], b[14], b[15]}) : IPAddr::From16(b));
  }
  return out;
}

// The same few hundred in-table addresses over and over: everything a lookup
// touches stays in cache, so the figure is the code's own cost, apart from
// the memory latency of the host.
std::vector<IPAddr> Hot(const std::vector<IPPrefix>& pfx, uint64_t seed) {
  auto some = InTable(pfx, seed);
  for (size_t i = 256; i < some.size(); i++) some[i] = some[i % 256];
  return some;
}

std::vector<IPAddr> UniformV4(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<IPAddr> out;
  for (size_t i = 0; i < kAddrs; i++) out.push_back(IPAddr::From4(static_cast<uint32_t>(rng())));
  return out;
}

enum class Addrs { kInTable, kUniform, kHot };

std::vector<IPAddr> MakeAddrs(Addrs kind, const std::vector<IPPrefix>& pfx, uint64_t seed) {
  switch (kind) {
    case Addrs::kUniform:
      return UniformV4(seed);
    case Addrs::kHot:
      return Hot(pfx, seed);
    default:
      return InTable(pfx, seed);
  }
}

template <int N>
std::array<uint8_t, N> KeyOf(const IPAddr& a) {
  std::array<uint8_t, N> k;
  std::memcpy(k.data(), a.As16().data() + 16 - N, N);
  return k;
}

template <int N>
const detail::PrefixTrie<N, uint32_t>& BareTrie() {
  static const auto* t = [] {
    auto* trie = new detail::PrefixTrie<N, uint32_t>();
    const auto& ft = GetFullTable();
    const auto& pfx = N == 4 ? ft.v4 : ft.v6;
    for (size_t i = 0; i < pfx.size(); i++) {
      bool inserted;
      const auto k = KeyOf<N>(pfx[i].Addr());
      trie->Insert(k, pfx[i].Bits(), static_cast<uint32_t>(i), &inserted);
    }
    trie->Settle();
    return trie;
  }();
  return *t;
}

// Longest-prefix match in the bare trie (settled: with its cold index, as
// a table's lookups use it), no table around it.
template <int N>
void BM_TrieLPM(benchmark::State& state, Addrs kind) {
  const auto& t = BareTrie<N>();
  const auto& ft = GetFullTable();
  std::vector<std::array<uint8_t, N>> keys;
  for (const IPAddr& a : MakeAddrs(kind, N == 4 ? ft.v4 : ft.v6, 1)) keys.push_back(KeyOf<N>(a));
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    int ml;
    uint32_t v;
    const bool hit = t.Match(keys[i++ & (kAddrs - 1)], &v, &ml);
    hits += hit;
    benchmark::DoNotOptimize(v);
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(i);
}
void BM_TrieLPM4(benchmark::State& state, Addrs kind) {
  BM_TrieLPM<4>(state, kind);
}
void BM_TrieLPM6(benchmark::State& state, Addrs kind) {
  BM_TrieLPM<16>(state, kind);
}
BENCHMARK_CAPTURE(BM_TrieLPM4, ipv4_in_table, Addrs::kInTable);
BENCHMARK_CAPTURE(BM_TrieLPM4, ipv4_uniform, Addrs::kUniform);
BENCHMARK_CAPTURE(BM_TrieLPM4, ipv4_hot, Addrs::kHot);
BENCHMARK_CAPTURE(BM_TrieLPM6, ipv6_in_table, Addrs::kInTable);
BENCHMARK_CAPTURE(BM_TrieLPM6, ipv6_hot, Addrs::kHot);

// The same without the cold index: the trie's own descent.
void BM_TrieLPM4Unsettled(benchmark::State& state) {
  const auto& t = BareTrie<4>();
  std::vector<std::array<uint8_t, 4>> keys;
  for (const IPAddr& a : InTable(GetFullTable().v4, 1)) keys.push_back(KeyOf<4>(a));
  size_t i = 0;
  for (auto _ : state) {
    int ml;
    benchmark::DoNotOptimize(t.Longest(keys[i++ & (kAddrs - 1)], 32, &ml));
  }
}
BENCHMARK(BM_TrieLPM4Unsettled);

// Settle of a full table just loaded (every chunk stale): IPv4
// (BM_SettleFull, with the index's memory per prefix) and IPv6
// (BM_SettleFull6; its large blocks are pages of their own, which the
// trie's stats leave out: rib_memory counts them).
template <int N>
void SettleFull(benchmark::State& state) {
  const auto& ft = GetFullTable();
  const auto& pfx = N == 4 ? ft.v4 : ft.v6;
  const auto& paths = N == 4 ? ft.paths4 : ft.paths6;
  std::vector<PathUpsert> items;
  for (size_t i = 0; i < pfx.size(); i++) items.push_back({pfx[i], paths[i]});
  const std::span<const PathUpsert> all(items);
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Table>();
    for (size_t i = 0; i < all.size(); i += 256) {
      t->UpsertBatch(all.subspan(i, std::min<size_t>(256, all.size() - i)));
    }
    state.ResumeTiming();
    t->Settle();
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  if constexpr (N == 4) {
    detail::PrefixTrie<N, uint32_t> bare;
    for (size_t i = 0; i < pfx.size(); i++) {
      bool inserted;
      bare.Insert(KeyOf<N>(pfx[i].Addr()), pfx[i].Bits(), static_cast<uint32_t>(i), &inserted);
    }
    const size_t before = bare.GetStats().bytes;
    bare.Settle();
    const size_t index_bytes = bare.GetStats().bytes - before;
    state.counters["index_bytes_per_prefix"] =
        static_cast<double>(index_bytes) / static_cast<double>(pfx.size());
  }
}
void BM_SettleFull(benchmark::State& state) {
  SettleFull<4>(state);
}
void BM_SettleFull6(benchmark::State& state) {
  SettleFull<16>(state);
}
BENCHMARK(BM_SettleFull)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SettleFull6)->Unit(benchmark::kMillisecond)->Iterations(3);

void Load(Table& t, const std::vector<IPPrefix>& pfx, const std::vector<Path>& paths,
          int peer = 0) {
  const auto& ft = GetFullTable();
  for (size_t i = 0; i < pfx.size(); i++) t.Upsert(pfx[i], ft.ForPeer(paths[i], peer));
}

Table& FullTable4() {
  static Table* t = [] {
    auto* tb = new Table();
    Load(*tb, GetFullTable().v4, GetFullTable().paths4);
    tb->Settle();
    return tb;
  }();
  return *t;
}
Table& FullTable6() {
  static Table* t = [] {
    auto* tb = new Table();
    Load(*tb, GetFullTable().v6, GetFullTable().paths6);
    tb->Settle();
    return tb;
  }();
  return *t;
}

// Table::Lookup: read lock, trie match, copy of the one path.
void BM_TableLookup(benchmark::State& state, int afi, Addrs kind) {
  Table& t = afi == 4 ? FullTable4() : FullTable6();
  const auto& ft = GetFullTable();
  const auto addrs = MakeAddrs(kind, afi == 4 ? ft.v4 : ft.v6, 2);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto r = t.Lookup(addrs[i++ & (kAddrs - 1)]);
    hits += r.has_value();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(i);
}
BENCHMARK_CAPTURE(BM_TableLookup, ipv4_in_table, 4, Addrs::kInTable);
BENCHMARK_CAPTURE(BM_TableLookup, ipv4_uniform, 4, Addrs::kUniform);
BENCHMARK_CAPTURE(BM_TableLookup, ipv4_hot, 4, Addrs::kHot);
BENCHMARK_CAPTURE(BM_TableLookup, ipv6_in_table, 6, Addrs::kInTable);
BENCHMARK_CAPTURE(BM_TableLookup, ipv6_hot, 6, Addrs::kHot);

// Table::Get of stored prefixes, in random order.
void BM_TableGet(benchmark::State& state, int afi) {
  Table& t = afi == 4 ? FullTable4() : FullTable6();
  auto pfx = afi == 4 ? GetFullTable().v4 : GetFullTable().v6;
  std::shuffle(pfx.begin(), pfx.end(), std::mt19937_64(3));
  size_t i = 0;
  for (auto _ : state) {
    auto r = t.Get(pfx[i++ % pfx.size()]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_TableGet, ipv4, 4);
BENCHMARK_CAPTURE(BM_TableGet, ipv6, 6);

// A BMP initial dump: every prefix of the full table upserted into a growing
// table (items = paths), in random order (the worst case for caches) and in
// prefix order (how a router walking its RIB usually sends it).
void BM_UpsertGrowing(benchmark::State& state, int afi, bool sorted) {
  const auto& ft = GetFullTable();
  std::vector<IPPrefix> pfx = afi == 4 ? ft.v4 : ft.v6;
  std::vector<Path> paths = afi == 4 ? ft.paths4 : ft.paths6;
  if (sorted) {
    std::vector<size_t> order(pfx.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pfx[a] < pfx[b]; });
    std::vector<IPPrefix> p2;
    std::vector<Path> q2;
    for (size_t i : order) {
      p2.push_back(pfx[i]);
      q2.push_back(paths[i]);
    }
    pfx.swap(p2);
    paths.swap(q2);
  }
  for (auto _ : state) {
    auto t = std::make_unique<Table>();
    Load(*t, pfx, paths);
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pfx.size()));
}
BENCHMARK_CAPTURE(BM_UpsertGrowing, ipv4_random, 4, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_UpsertGrowing, ipv4_sorted, 4, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_UpsertGrowing, ipv6_random, 6, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_UpsertGrowing, ipv6_sorted, 6, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The same dump through UpsertBatch, as the BMP ingest hands paths over:
// batches of 256 paths, each under one write lock.
void BM_UpsertBatchGrowing(benchmark::State& state, int afi, bool sorted) {
  const auto& ft = GetFullTable();
  const std::vector<IPPrefix>& pfx = afi == 4 ? ft.v4 : ft.v6;
  const std::vector<Path>& paths = afi == 4 ? ft.paths4 : ft.paths6;
  std::vector<PathUpsert> items;
  items.reserve(pfx.size());
  for (size_t i = 0; i < pfx.size(); i++) items.push_back({pfx[i], paths[i]});
  if (sorted) {
    std::sort(items.begin(), items.end(),
              [](const PathUpsert& a, const PathUpsert& b) { return a.Prefix < b.Prefix; });
  }
  constexpr size_t kBatch = 256;
  for (auto _ : state) {
    auto t = std::make_unique<Table>();
    const std::span<const PathUpsert> all(items);
    for (size_t i = 0; i < all.size(); i += kBatch) {
      t->UpsertBatch(all.subspan(i, std::min(kBatch, all.size() - i)));
    }
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pfx.size()));
}
BENCHMARK_CAPTURE(BM_UpsertBatchGrowing, ipv4_random, 4, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_UpsertBatchGrowing, ipv4_sorted, 4, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_UpsertBatchGrowing, ipv6_random, 6, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_UpsertBatchGrowing, ipv6_sorted, 6, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A second peer's dump into a full table: every upsert appends to an entry.
// One Upsert per path, or UpsertBatch of 256 paths.
void BM_UpsertSecondPeer(benchmark::State& state, bool batched) {
  const auto& ft = GetFullTable();
  std::vector<PathUpsert> items;
  for (size_t i = 0; i < ft.v4.size(); i++)
    items.push_back({ft.v4[i], ft.ForPeer(ft.paths4[i], 1)});
  constexpr size_t kBatch = 256;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Table>();
    Load(*t, ft.v4, ft.paths4, 0);
    state.ResumeTiming();
    const std::span<const PathUpsert> all(items);
    for (size_t i = 0; i < all.size(); i += batched ? kBatch : 1) {
      if (batched) {
        t->UpsertBatch(all.subspan(i, std::min(kBatch, all.size() - i)));
      } else {
        t->Upsert(all[i].Prefix, all[i].P);
      }
    }
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ft.v4.size()));
}
BENCHMARK_CAPTURE(BM_UpsertSecondPeer, single, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_UpsertSecondPeer, batch, true)->Unit(benchmark::kMillisecond)->Iterations(3);

// Withdrawing every path of the full table, one Remove each.
void BM_Remove(benchmark::State& state) {
  const auto& ft = GetFullTable();
  const IPAddr peer = ft.ForPeer(ft.paths4[0], 0).Peer;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Table>();
    Load(*t, ft.v4, ft.paths4);
    state.ResumeTiming();
    for (const IPPrefix& p : ft.v4) benchmark::DoNotOptimize(t->Remove(p, peer, 0));
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ft.v4.size()));
}
BENCHMARK(BM_Remove)->Unit(benchmark::kMillisecond)->Iterations(3);

// The full IPv4 table loaded in prefix order, as a router sends its dump:
// neighbouring prefixes' entries lie next to each other.
Table& FullTable4Sorted() {
  static Table* t = [] {
    const auto& ft = GetFullTable();
    std::vector<size_t> order(ft.v4.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ft.v4[a] < ft.v4[b]; });
    auto* tb = new Table();
    for (size_t i : order) tb->Upsert(ft.v4[i], ft.paths4[i]);
    return tb;
  }();
  return *t;
}

// A page of 1000 rows under a /8 (every /8 that holds more than 2000
// prefixes, in turn): the first page, and a page from the middle of the /8;
// of the table loaded in random order (entries scattered, the worst case)
// and in prefix order.
void BM_SubnetsPage(benchmark::State& state, bool middle, bool sorted_load = false) {
  Table& t = sorted_load ? FullTable4Sorted() : FullTable4();
  struct Range {
    IPPrefix range, cursor;
  };
  std::vector<Range> ranges;
  for (uint32_t a = 1; a < 224; a++) {
    const IPPrefix r = IPPrefix::From(IPAddr::From4(a << 24), 8);
    SubnetsPage all = t.Subnets(r, IPPrefix(), -1);
    if (all.Rows.size() < 2000) continue;
    ranges.push_back({r, middle ? all.Rows[all.Rows.size() / 2].Prefix : IPPrefix()});
  }
  size_t i = 0, rows = 0;
  for (auto _ : state) {
    const Range& r = ranges[i++ % ranges.size()];
    SubnetsPage page = t.Subnets(r.range, r.cursor, 1000);
    rows += page.Rows.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["ranges"] = static_cast<double>(ranges.size());
  state.counters["rows_per_page"] = static_cast<double>(rows) / static_cast<double>(i);
}
BENCHMARK_CAPTURE(BM_SubnetsPage, first, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SubnetsPage, middle, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SubnetsPage, first_prefix_order_load, false, true)
    ->Unit(benchmark::kMicrosecond);

// The resync sweep after a session flap: one peer's 1.04M paths of an older
// generation removed in one locked walk.
void BM_SweepPeer(benchmark::State& state) {
  const auto& ft = GetFullTable();
  const IPAddr peer = ft.ForPeer(ft.paths4[0], 0).Peer;
  int64_t removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Table>();
    Load(*t, ft.v4, ft.paths4);
    state.ResumeTiming();
    removed = t->Sweep(peer, 2);
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.counters["removed"] = static_cast<double>(removed);
}
BENCHMARK(BM_SweepPeer)->Unit(benchmark::kMillisecond)->Iterations(3);

// A poller's Replace of a built full table (building excluded). Into an empty
// table the call is the locked swap alone; into a full one it also frees the
// old contents, which happens after the lock is released.
void BM_Replace(benchmark::State& state, bool old_full) {
  const auto& ft = GetFullTable();
  for (auto _ : state) {
    Trie fresh, old;
    for (size_t i = 0; i < ft.v4.size(); i++) fresh.Append(ft.v4[i], ft.paths4[i]);
    if (old_full) {
      for (size_t i = 0; i < ft.v4.size(); i++) old.Append(ft.v4[i], ft.paths4[i]);
    }
    Table t;
    t.Replace(std::move(old));
    const auto start = Clock::now();
    t.Replace(std::move(fresh));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK_CAPTURE(BM_Replace, swap, false)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Replace, swap_and_free_old, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Fanout over 10 vantages, each with its own full IPv4 table (next hops
// differ, so most answers disagree).
void BM_Fanout10(benchmark::State& state, Addrs kind) {
  static Store* store = [] {
    auto* s = NewStore().release();
    const auto& ft = GetFullTable();
    for (int v = 0; v < 10; v++) {
      std::string id = "vantage-";
      id += std::to_string(v);
      s->Register(id, "bmp");
      Load(*s->Table(Key{id, RibKind::kAdjInPost, 4}), ft.v4, ft.paths4, v);
    }
    s->Settle();
    return s;
  }();
  const auto addrs = MakeAddrs(kind, GetFullTable().v4, 4);
  size_t i = 0;
  for (auto _ : state) {
    FanoutResult r = store->Fanout(RibKind::kAdjInPost, 4, addrs[i++ & (kAddrs - 1)]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_Fanout10, in_table, Addrs::kInTable);
BENCHMARK_CAPTURE(BM_Fanout10, hot, Addrs::kHot);

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]);
}

// Readers and writers on one full table for a fixed time: `writers` threads
// re-announce the table's paths as fast as they can (upserts replace in
// place), `readers` threads look up addresses. Reports both rates and the
// latency percentiles of lookups and of upserts (each includes waiting for
// the lock). With one reader it shows query latency under a full-speed BMP
// feed; with several readers it shows that the writer is not starved.
void BM_ReadersAndWriter(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  Table& t = FullTable4();
  const auto& ft = GetFullTable();
  const auto addrs = InTable(ft.v4, 5);
  constexpr auto kRun = std::chrono::milliseconds(1500);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<int64_t>> lookup_ns(readers);
    std::vector<int64_t> upsert_ns;
    upsert_ns.reserve(20'000'000);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (size_t i = 0; !stop.load(std::memory_order_relaxed) && upsert_ns.size() < 20'000'000;
           i++) {
        const size_t k = i % ft.v4.size();
        const auto s = Clock::now();
        t.Upsert(ft.v4[k], ft.paths4[k]);
        upsert_ns.push_back((Clock::now() - s).count());
      }
    });
    for (int r = 0; r < readers; r++) {
      threads.emplace_back([&, r] {
        auto& out = lookup_ns[r];
        out.reserve(20'000'000);
        for (size_t i = r * 7919; !stop.load(std::memory_order_relaxed) && out.size() < 20'000'000;
             i++) {
          const auto s = Clock::now();
          benchmark::DoNotOptimize(t.Lookup(addrs[i & (kAddrs - 1)]));
          out.push_back((Clock::now() - s).count());
        }
      });
    }
    std::this_thread::sleep_for(kRun);
    stop = true;
    for (auto& th : threads) th.join();
    std::vector<int64_t> lookups;
    for (auto& v : lookup_ns) lookups.insert(lookups.end(), v.begin(), v.end());
    const double secs = std::chrono::duration<double>(kRun).count();
    state.counters["upserts_per_s"] = static_cast<double>(upsert_ns.size()) / secs;
    state.counters["lookups_per_s"] = static_cast<double>(lookups.size()) / secs;
    state.counters["lookup_p50_ns"] = Percentile(lookups, 0.50);
    state.counters["lookup_p99_ns"] = Percentile(lookups, 0.99);
    state.counters["lookup_p999_ns"] = Percentile(lookups, 0.999);
    state.counters["upsert_p99_ns"] = Percentile(upsert_ns, 0.99);
    state.counters["upsert_max_ns"] =
        upsert_ns.empty()
            ? 0
            : static_cast<double>(*std::max_element(upsert_ns.begin(), upsert_ns.end()));
  }
}
BENCHMARK(BM_ReadersAndWriter)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

// The lock alone: `readers` threads take the read side in a tight loop and
// hold it about a microsecond (a lookup's length), one writer takes the write
// side as often as it can. With a reader-preferring lock (std::shared_mutex,
// glibc's default) the readers' holds overlap and the writer can wait almost
// for ever; the table's RWLock lets a waiting writer in. Reports the writer's
// acquisitions per second and its longest wait.
template <class Lock>
void BM_WriterUnderReaders(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  constexpr auto kRun = std::chrono::milliseconds(1000);
  for (auto _ : state) {
    Lock mu;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> reads{0};
    int64_t writes = 0, max_wait = 0;
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; r++) {
      threads.emplace_back([&] {
        int64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          std::shared_lock lock(mu);
          const auto until = Clock::now() + std::chrono::microseconds(1);
          while (Clock::now() < until) {
          }
          n++;
        }
        reads += n;
      });
    }
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const auto s = Clock::now();
        {
          std::unique_lock lock(mu);
          writes++;
        }
        max_wait = std::max<int64_t>(max_wait, (Clock::now() - s).count());
      }
    });
    std::this_thread::sleep_for(kRun);
    stop = true;
    for (auto& th : threads) th.join();
    const double secs = std::chrono::duration<double>(kRun).count();
    state.counters["writes_per_s"] = static_cast<double>(writes) / secs;
    state.counters["reads_per_s"] = static_cast<double>(reads.load()) / secs;
    state.counters["writer_max_wait_us"] = static_cast<double>(max_wait) / 1000;
  }
}
BENCHMARK_TEMPLATE(BM_WriterUnderReaders, RWLock)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_WriterUnderReaders, std::shared_mutex)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vizo::rib::bench

BENCHMARK_MAIN();
