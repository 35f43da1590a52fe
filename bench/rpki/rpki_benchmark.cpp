// 600,000 synthetic VRPs, about the global count: 83 % IPv4 with lengths
// mostly /24 and /22../23, a quarter with a max length above the prefix
// length; IPv6 mostly /48 and /32 with max length up to /48.
//
// What an operator feels: BM_Validate is the cost the `rpki` key adds to
// every path of an answer (against RTRlib's own table as the baseline);
// BM_Load is the time from a cache's complete transfer to the new set being
// in use; BM_Update is the work done off to the side for an incremental
// update, while queries keep using the old set until the pointer swap.
#include <benchmark/benchmark.h>

extern "C" {
#include <rtrlib/rtrlib.h>
}

#include <chrono>
#include <random>

#include "rpki/vrp_set.h"

namespace vizo::rpki {
namespace {

constexpr size_t kVRPs = 600'000;

VRP RandomVRP(std::mt19937_64& rng) {
  static const int v4_lengths[] = {24, 24, 24, 24, 24, 23, 22, 22, 21, 20, 19, 16};
  static const int v6_lengths[] = {48, 48, 48, 48, 44, 40, 36, 32, 32, 29};
  if (rng() % 100 < 83) {
    int bits = v4_lengths[rng() % std::size(v4_lengths)];
    uint32_t a = static_cast<uint32_t>(rng()) & (bits == 0 ? 0 : ~0u << (32 - bits));
    int max = rng() % 4 == 0 ? 24 : bits;
    return {IPPrefix::From(IPAddr::From4(a), bits), static_cast<uint8_t>(max),
            static_cast<uint32_t>(rng() % 400000 + 1)};
  }
  int bits = v6_lengths[rng() % std::size(v6_lengths)];
  std::array<uint8_t, 16> b{0x20, 0x01};
  for (int i = 2; i < 8; i++) b[i] = static_cast<uint8_t>(rng());
  IPPrefix p = IPPrefix::From(IPAddr::From16(b), bits).Masked();
  int max = rng() % 4 == 0 ? 48 : bits;
  return {p, static_cast<uint8_t>(max), static_cast<uint32_t>(rng() % 400000 + 1)};
}

const std::vector<VRP>& VRPs() {
  static const std::vector<VRP> v = [] {
    std::mt19937_64 rng(7);
    std::vector<VRP> out;
    out.reserve(kVRPs);
    while (out.size() < kVRPs) out.push_back(RandomVRP(rng));
    return out;
  }();
  return v;
}

pfx_record ToRecord(const VRP& v) {
  pfx_record r{};
  r.asn = v.ASN;
  lrtr_ip_str_to_addr(v.Prefix.Addr().String().c_str(), &r.prefix);
  r.min_len = static_cast<uint8_t>(v.Prefix.Bits());
  r.max_len = v.MaxLength;
  return r;
}

// RTRlib's table holding the synthetic VRPs, as a cache's transfer leaves it.
void FillLibraryTable(pfx_table& t) {
  pfx_table_init(&t, nullptr);
  for (const VRP& v : VRPs()) {
    pfx_record r = ToRecord(v);
    pfx_table_add(&t, &r);
  }
}

void Collect(const pfx_record* r, void* data) {
  static_cast<std::vector<pfx_record>*>(data)->push_back(*r);
}

// What the client's watcher does after a transfer: copy RTRlib's table out
// and build the set from it.
std::shared_ptr<const VRPSet> CopyOutAndBuild(pfx_table& t) {
  std::vector<pfx_record> copy;
  pfx_table_for_each_ipv4_record(&t, Collect, &copy);
  pfx_table_for_each_ipv6_record(&t, Collect, &copy);
  std::vector<VRP> vrps;
  vrps.reserve(copy.size());
  for (const pfx_record& r : copy) vrps.push_back(VRPSet::FromRecord(&r));
  return VRPSet::Build(vrps);
}

// A full table's mix: 85 % IPv4. Half the routes sit on or under a VRP's
// prefix (valid or invalid by origin), half are random (mostly not-found).
std::vector<std::pair<IPPrefix, uint32_t>> Routes() {
  std::mt19937_64 rng(11);
  std::vector<std::pair<IPPrefix, uint32_t>> routes;
  while (routes.size() < 4096) {
    const bool v4 = rng() % 100 < 85;
    if (rng() % 2 == 0) {
      const VRP& v = VRPs()[rng() % VRPs().size()];
      if (v.Prefix.Addr().Is4() != v4) continue;
      const int width = v4 ? 32 : 64;
      const int bits = std::min(width, v.Prefix.Bits() + static_cast<int>(rng() % 3));
      routes.push_back({IPPrefix::From(v.Prefix.Addr(), bits), rng() % 2 ? v.ASN : v.ASN + 1});
    } else if (v4) {
      uint32_t a = static_cast<uint32_t>(rng()) & 0xFFFFFF00u;
      routes.push_back({IPPrefix::From(IPAddr::From4(a), 24), 64500});
    } else {
      std::array<uint8_t, 16> b{0x20, 0x01};
      for (int i = 2; i < 6; i++) b[i] = static_cast<uint8_t>(rng());
      routes.push_back({IPPrefix::From(IPAddr::From16(b), 48), 64500});
    }
  }
  return routes;
}

void BM_Validate(benchmark::State& state) {
  auto set = VRPSet::Build(VRPs());
  const auto routes = Routes();
  size_t i = 0;
  for (auto _ : state) {
    const auto& r = routes[i++ & 4095];
    benchmark::DoNotOptimize(set->Validate(r.first, r.second));
  }
  state.counters["bytes_per_vrp"] =
      static_cast<double>(set->Bytes()) / static_cast<double>(set->Count4() + set->Count6());
}
BENCHMARK(BM_Validate);

// The same routes against RTRlib's prefix trie, which the set used before.
void BM_ValidateLibraryTrie(benchmark::State& state) {
  pfx_table t;
  FillLibraryTable(t);
  std::vector<std::pair<lrtr_ip_addr, std::pair<uint8_t, uint32_t>>> routes;
  for (const auto& [p, asn] : Routes()) {
    lrtr_ip_addr a;
    lrtr_ip_str_to_addr(p.Addr().String().c_str(), &a);
    routes.push_back({a, {static_cast<uint8_t>(p.Bits()), asn}});
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto& r = routes[i++ & 4095];
    pfxv_state s;
    pfx_table_validate(&t, r.second.second, &r.first, r.second.first, &s);
    benchmark::DoNotOptimize(s);
  }
  pfx_table_free(&t);
}
BENCHMARK(BM_ValidateLibraryTrie);

void BM_Build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(VRPSet::Build(VRPs()));
  state.counters["vrps"] = static_cast<double>(kVRPs);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->Iterations(5);

// A cache's full transfer as the client sees it: RTRlib fills its table
// record by record, the watcher copies the table out and builds the set.
void BM_Load(benchmark::State& state) {
  std::vector<pfx_record> records;
  for (const VRP& v : VRPs()) records.push_back(ToRecord(v));
  for (auto _ : state) {
    pfx_table t;
    pfx_table_init(&t, nullptr);
    for (pfx_record& r : records) pfx_table_add(&t, &r);
    benchmark::DoNotOptimize(CopyOutAndBuild(t));
    state.PauseTiming();
    pfx_table_free(&t);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3);

// 1,000 VRPs changed on top of the set: the copy out of RTRlib's table and
// the new build happen off to the side; the swap is one pointer under the
// client's mutex, measured here as the store of a shared_ptr.
void BM_Update(benchmark::State& state) {
  pfx_table t;
  FillLibraryTable(t);
  std::mt19937_64 rng(13);
  std::shared_ptr<const VRPSet> current = VRPSet::Build(VRPs());
  double swap_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; i++) {
      pfx_record r = ToRecord(RandomVRP(rng));
      pfx_table_add(&t, &r);
    }
    state.ResumeTiming();
    std::shared_ptr<const VRPSet> next = CopyOutAndBuild(t);
    const auto t0 = std::chrono::steady_clock::now();
    current.swap(next);
    swap_ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    next.reset();  // the old set goes when its last reader lets go
    state.ResumeTiming();
  }
  state.counters["swap_ns"] = swap_ns / static_cast<double>(state.iterations());
  pfx_table_free(&t);
}
BENCHMARK(BM_Update)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vizo::rpki

BENCHMARK_MAIN();
