// The outage questions over ten vantages, each holding a full synthetic IPv4
// table (1.04M prefixes, AS paths and communities from pools, as the
// route-store benchmark builds them): what an operator waits for when the
// question matches nothing (every path read), matches densely (the first
// page), compares two routers, and what a 1000-row page costs to render; and
// whether BMP writers keep their pace while searches run.
//
// v1's table is v0's with 1 % of its prefixes changed (another MED), so a
// diff of v0 and v1 has 10,400 differences; 2 % of every table's paths end
// in AS 64496 (a dense origin). The others carry their own peer and next
// hop. BM_ScanFloor and BM_WalkOnly show what the walk itself costs: the
// floor under a search that cannot skip entries.
//
// Run on two cores, three times, for medians:
//   taskset -c 6,7 build-rel/bench/search/search_benchmark
//     --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "api/internal/handlers.h"
#include "api/internal/query.h"
#include "api/internal/search_handlers.h"
#include "full_table.h"
#include "fulltable.h"
#include "replay_load.h"
#include "rpki/path_state.h"
#include "search/search.h"
#include "table_vrps.h"

namespace vizo::search {
namespace {

constexpr int kVantages = 10;

const rib::Path& PathOf(size_t i, int v) {
  static const std::vector<rib::Path>* dense = [] {
    const auto& ft = rib::bench::GetFullTable();
    auto* out = new std::vector<rib::Path>(ft.paths4);
    const rib::IStr dense_path = rib::Intern("65000 3356 64496");
    for (size_t i = 0; i < out->size(); i += 50) (*out)[i].ASPath = dense_path;
    return out;
  }();
  (void)v;
  return (*dense)[i];
}

rib::Store& TenTables() {
  static rib::Store* store = [] {
    auto* s = rib::NewStore().release();
    const auto& ft = rib::bench::GetFullTable();
    for (int v = 0; v < kVantages; v++) {
      const std::string id = "v" + std::to_string(v);
      s->Register(id, "bmp");
      rib::Trie t;
      for (size_t i = 0; i < ft.v4.size(); i++) {
        rib::Path p = v <= 1 ? PathOf(i, v) : ft.ForPeer(PathOf(i, v), v);
        if (v == 1 && i % 100 == 7) p.MED += 1;
        t.Append(ft.v4[i], p);
      }
      auto table = s->Table(rib::Key{id, rib::RibKind::kLocRib, 4});
      table->Replace(std::move(t));
      table->Settle();
    }
    return s;
  }();
  return *store;
}

api::Response Ask(void (*handler)(rib::Store&, api::Request&, api::Response&,
                                  const rpki::SetSource&),
                  const std::string& query, const std::string& vantage = "",
                  const rpki::SetSource& vrps = {}) {
  api::Request req;
  req.method = "GET";
  req.raw_query = query;
  if (!vantage.empty()) req.params.emplace_back("v", vantage);
  api::Response res;
  handler(TenTables(), req, res, vrps);
  if (res.Status() != 200) std::abort();
  return res;
}

// The route listing through the /v1 router, the way the server reaches it.
api::Response AskRoutes(const std::string& query, const std::string& vantage) {
  static const api::Router v1 = api::v1Routes(TenTables());
  api::Request req;
  req.method = "GET";
  req.path = "/vantages/" + vantage + "/routes";
  req.raw_path = req.path;
  req.raw_query = query;
  api::Response res;
  v1.Serve(req, res);
  if (res.Status() != 200) std::abort();
  return res;
}

// VRPs for the ten tables (which hold the same prefixes and origins): every
// `valid_every`-th prefix has a ROA of its origin and every
// `invalid_every`-th one of another AS, the rest of 600,000 random
// (table_vrps.h).
rpki::SetSource TableVRPs(size_t valid_every, size_t invalid_every) {
  const auto& ft = rib::bench::GetFullTable();
  std::vector<std::pair<IPPrefix, uint32_t>> routes;
  routes.reserve(ft.v4.size());
  for (size_t i = 0; i < ft.v4.size(); i++) {
    routes.push_back({ft.v4[i], rpki::OriginAS(PathOf(i, 0).ASPath).value_or(0)});
  }
  std::shared_ptr<const rpki::VRPSet> set =
      rpki::VRPSet::Build(rpki::bench::TableVRPs(routes, valid_every, invalid_every));
  return [set] { return set; };
}

// Route origin validation as a search filter over the ten tables.
//
// Every prefix has a ROA of its own (1.04M VRPs, more than today's global
// count), one in a hundred for another AS: every path is covered (the
// costliest lookup) and 1 % are invalid. (With ROAs for only half the
// prefixes the synthetic table's more-specifics, whose origins are drawn
// apart from their covering prefixes', would leave some 40 % invalid.)
//
// every_path: rpki=not-found matches nothing, so one request reads and
// validates all 10.4M paths, as a search that matches nothing does
// (compare BM_SearchNothing). first_page: the first 1000 invalid paths.
// all_pages: the whole invalid list (104,000 paths), page after page as a
// script would fetch it: one walk over everything plus the rendering.
void BM_SearchRPKI(benchmark::State& state, size_t valid_every, size_t invalid_every,
                   std::string query, bool all_pages) {
  TenTables();
  const rpki::SetSource vrps = TableVRPs(valid_every, invalid_every);
  size_t results = 0, pages = 0;
  for (auto _ : state) {
    results = pages = 0;
    std::string cursor;
    do {
      api::Response res = Ask(api::search, query + cursor, "", vrps);
      const std::string& body = res.Body();
      pages++;
      for (size_t at = 0; (at = body.find("\"vantage\": ", at)) != std::string::npos; at++) {
        results++;
      }
      const size_t next = body.find("\"next\": \"");
      const size_t from = next + 9;
      cursor = next == std::string::npos || body[from] == '"'
                   ? ""
                   : "&cursor=" + body.substr(from, body.find('"', from) - from);
    } while (all_pages && !cursor.empty());
  }
  state.counters["results"] = static_cast<double>(results);
  state.counters["pages"] = static_cast<double>(pages);
}
BENCHMARK_CAPTURE(BM_SearchRPKI, every_path, 1, 100, "rpki=not-found&afi=4&limit=1000", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchRPKI, first_page, 1, 100, "rpki=invalid&afi=4&limit=1000", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchRPKI, all_pages, 1, 100, "rpki=invalid&afi=4&limit=1000", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Every path of the ten tables is read; nothing matches.
void BM_SearchNothing(benchmark::State& state, std::string query) {
  TenTables();
  for (auto _ : state) benchmark::DoNotOptimize(Ask(api::search, query).Body().size());
  state.counters["paths/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kVantages * 1.04e6, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_SearchNothing, origin, "origin=1&afi=4")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchNothing, aspath, "aspath=%201%24&afi=4")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor under those: the walk of ten tables in steps, each path's texts
// read, no filter (what a search that matches nothing cannot go below
// without reading less).
void BM_ScanFloor(benchmark::State& state) {
  rib::Store& store = TenTables();
  const IPPrefix all = IPPrefix::MustParse("0.0.0.0/0");
  for (auto _ : state) {
    uintptr_t sum = 0;
    for (int v = 0; v < kVantages; v++) {
      auto t = store.FindTable(rib::Key{"v" + std::to_string(v), rib::RibKind::kLocRib, 4});
      IPPrefix at;
      do {
        at = t->Scan(all, at, kScanStep, [&](const IPPrefix&, const rib::ScanEntry& e) {
          for (uint32_t i = 0; i < e.Count(); i++) {
            sum += reinterpret_cast<uintptr_t>(e.At(i).ASPath.raw());
          }
          return true;
        });
      } while (at.IsValid());
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ScanFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkOnly(benchmark::State& state) {
  rib::Store& store = TenTables();
  const IPPrefix all = IPPrefix::MustParse("0.0.0.0/0");
  for (auto _ : state) {
    size_t n = 0;
    for (int v = 0; v < kVantages; v++) {
      auto t = store.FindTable(rib::Key{"v" + std::to_string(v), rib::RibKind::kLocRib, 4});
      IPPrefix at;
      do {
        at = t->Scan(all, at, kScanStep, [&](const IPPrefix&, const rib::ScanEntry&) {
          n++;
          return true;
        });
      } while (at.IsValid());
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WalkOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// A dense origin (2 % of the paths): the first page and a page deep in.
void BM_SearchDense(benchmark::State& state, std::string query) {
  TenTables();
  for (auto _ : state) benchmark::DoNotOptimize(Ask(api::search, query).Body().size());
}
BENCHMARK_CAPTURE(BM_SearchDense, first_page_100, "origin=64496")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SearchDense, first_page_1000, "origin=64496&limit=1000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Diff(benchmark::State& state, std::string query) {
  TenTables();
  for (auto _ : state) benchmark::DoNotOptimize(Ask(api::diff, query).Body().size());
}
BENCHMARK_CAPTURE(BM_Diff, count_everything, "a=v0&b=v1&count=true&limit=1")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Diff, page_1000, "a=v0&b=v1&limit=1000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Diff, page_1000_paths_mode, "a=v0&b=v1&limit=1000&mode=paths")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The handler's CPU for a 1000-row page, reading and rendering.
void BM_Page1000(benchmark::State& state, int which) {
  TenTables();
  size_t bytes = 0;
  for (auto _ : state) {
    switch (which) {
      case 0:
        bytes = AskRoutes("prefix=0.0.0.0/0&limit=1000", "v2").Body().size();
        break;
      case 1:
        bytes = Ask(api::search, "prefix=0.0.0.0/0&vantage=v2&limit=1000").Body().size();
        break;
      case 2:
        bytes = Ask(api::diff, "a=v0&b=v2&limit=1000").Body().size();
        break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_Page1000, routes, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Page1000, search, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Page1000, diff_2000_paths, 2)->Unit(benchmark::kMicrosecond);

// A full table written in batches of 1000 (as the BMP sinks' write-behind
// hands them over) into a fresh table of the store, alone (arg 0) or while
// another thread runs searches that read every table back to back (arg 1),
// the ingest table included.
void BM_IngestWhileSearching(benchmark::State& state) {
  rib::Store& store = TenTables();
  const auto& ft = rib::bench::GetFullTable();
  static int round = 0;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> searches{0};
  std::thread searcher;
  if (state.range(0) == 1) {
    searcher = std::thread([&] {
      while (!stop.load()) {
        benchmark::DoNotOptimize(Ask(api::search, "origin=1&afi=4").Body().size());
        searches++;
      }
    });
  }
  std::vector<rib::PathUpsert> batch;
  // The slowest batch: a writer that waited for a search's step shows here.
  std::chrono::steady_clock::duration worst{};
  for (auto _ : state) {
    const std::string id = "ingest" + std::to_string(round++);
    store.Register(id, "bmp");
    auto table = store.Table(rib::Key{id, rib::RibKind::kLocRib, 4});
    for (size_t i = 0; i < ft.v4.size(); i += 1000) {
      batch.clear();
      for (size_t j = i; j < std::min(i + 1000, ft.v4.size()); j++) {
        batch.push_back({ft.v4[j], ft.ForPeer(PathOf(j, 0), 11)});
      }
      const auto t0 = std::chrono::steady_clock::now();
      table->UpsertBatch(batch);
      worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    }
    state.PauseTiming();
    // Emptied again (a replace with nothing), so that memory stays flat.
    table->Replace(rib::Trie());
    state.ResumeTiming();
  }
  stop = true;
  if (searcher.joinable()) searcher.join();
  state.counters["prefixes/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(ft.v4.size()),
      benchmark::Counter::kIsRate);
  state.counters["searches"] = static_cast<double>(searches.load());
  state.counters["worst_batch_us"] = std::chrono::duration<double, std::micro>(worst).count();
}
BENCHMARK(BM_IngestWhileSearching)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);

// The same through the BMP listener: one router's full table (1.04M IPv4 +
// 237k IPv6 prefixes, pre-policy) replayed over loopback into the store of
// the ten tables, alone and while another thread runs searches back to
// back, in alternating pairs so that the machine's drift falls on both.
// Reports the medians of both rates and of the pairs' ratios, and the CPUs'
// worth the load used alone (its sender thread included).
//
// Shared: every thread may run on any CPU of the process; on two CPUs the
// ingest's pipeline (reader, texts and upsert lanes, sender) alone keeps
// both busy, so the searches take their share of the CPU from it. Pinned:
// the load (every thread the receiver starts inherits the affinity) runs on
// the process's first CPU and the searches on its second, as the ingest
// and the queries of a daemon given a core each: what remains is what the
// two do to each other through the table locks, caches and memory.
struct IngestCase {
  const char* query;
  bool pinned;
};

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void BM_BMPIngestWhileSearching(benchmark::State& state, IngestCase c) {
  rib::Store& store = TenTables();
  static const bench::FullTable stream = bench::MakeFullTable({});
  cpu_set_t process;
  CPU_ZERO(&process);
  pthread_getaffinity_np(pthread_self(), sizeof process, &process);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (CPU_ISSET(i, &process)) cpus.push_back(i);
  }
  if (c.pinned && cpus.size() < 2) {
    state.SkipWithError("pinned needs two CPUs");
    return;
  }
  constexpr int kPairs = 5;
  std::vector<double> alone, searching, ratios, cores;
  int64_t searches = 0;
  // Each load's tables are emptied after it, so that memory stays flat.
  auto empty_loaded = [&] {
    for (const auto& v : store.Vantages()) {
      if (v.ID.rfind("bench", 0) != 0) continue;
      for (const auto& [key, table] : store.Tables(v.ID)) table->Replace(rib::Trie());
    }
  };
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; pair++) {
      double rate[2] = {0, 0};
      for (int with = 0; with < 2; with++) {
        std::atomic<bool> stop{false};
        std::thread searcher;
        if (with) {
          searcher = std::thread([&] {
            if (c.pinned) pinTo(cpus[1]);
            while (!stop.load()) {
              benchmark::DoNotOptimize(Ask(api::search, c.query).Body().size());
              searches++;
            }
          });
        }
        if (c.pinned) pinTo(cpus[0]);
        const bench::LoadResult r = bench::ReplayLoadInto(store, stream.bytes, stream.paths, 1);
        pthread_setaffinity_np(pthread_self(), sizeof process, &process);
        stop = true;
        if (searcher.joinable()) searcher.join();
        empty_loaded();
        if (!r.complete) {
          state.SkipWithError("not every path arrived within the limit");
          return;
        }
        rate[with] = static_cast<double>(r.paths) / r.seconds;
        if (!with) cores.push_back(r.cpu_seconds / r.seconds);
      }
      alone.push_back(rate[0]);
      searching.push_back(rate[1]);
      ratios.push_back(rate[1] / rate[0]);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["paths_per_s_alone"] = median(alone);
  state.counters["paths_per_s_searching"] = median(searching);
  state.counters["ratio"] = median(ratios);
  state.counters["cpus_alone"] = median(cores);
  state.counters["searches"] = static_cast<double>(searches);
}
// every_rib reads the ingest's own tables too (its writers and the searches
// meet at the table locks); other_tables reads only the ten Loc-RIBs.
BENCHMARK_CAPTURE(BM_BMPIngestWhileSearching, shared_every_rib,
                  IngestCase{"origin=1&rib=any", false})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BMPIngestWhileSearching, pinned_every_rib,
                  IngestCase{"origin=1&rib=any", true})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BMPIngestWhileSearching, pinned_other_tables, IngestCase{"origin=1", true})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vizo::search

BENCHMARK_MAIN();
