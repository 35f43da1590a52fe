// 600,000 synthetic VRPs, about the global count: 83 % IPv4 with lengths
// mostly /24 and /22../23, a quarter with a max length above the prefix
// length; IPv6 mostly /48 and /32 with max length up to /48.
#include <benchmark/benchmark.h>

#include <random>

#include "rpki/vrp_set.h"

namespace vizo::rpki {
namespace {

constexpr size_t kVRPs = 600'000;

std::vector<VRP> Synthetic() {
  std::mt19937_64 rng(7);
  std::vector<VRP> out;
  out.reserve(kVRPs);
  const int v4_lengths[] = {24, 24, 24, 24, 24, 23, 22, 22, 21, 20, 19, 16};
  const int v6_lengths[] = {48, 48, 48, 48, 44, 40, 36, 32, 32, 29};
  while (out.size() < kVRPs) {
    const bool v4 = rng() % 100 < 83;
    if (v4) {
      int bits = v4_lengths[rng() % std::size(v4_lengths)];
      uint32_t a = static_cast<uint32_t>(rng()) & (bits == 0 ? 0 : ~0u << (32 - bits));
      int max = rng() % 4 == 0 ? 24 : bits;
      out.push_back({IPPrefix::From(IPAddr::From4(a), bits), static_cast<uint8_t>(max),
                     static_cast<uint32_t>(rng() % 400000 + 1)});
    } else {
      int bits = v6_lengths[rng() % std::size(v6_lengths)];
      std::array<uint8_t, 16> b{0x20, 0x01};
      for (int i = 2; i < 8; i++) b[i] = static_cast<uint8_t>(rng());
      IPPrefix p = IPPrefix::From(IPAddr::From16(b), bits).Masked();
      int max = rng() % 4 == 0 ? 48 : bits;
      out.push_back({p, static_cast<uint8_t>(max), static_cast<uint32_t>(rng() % 400000 + 1)});
    }
  }
  return out;
}

const std::vector<VRP>& VRPs() {
  static const std::vector<VRP> v = Synthetic();
  return v;
}

void BM_Build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(VRPSet::Build(VRPs()));
  state.counters["vrps"] = static_cast<double>(kVRPs);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->Iterations(3);

// Routes drawn from the VRPs' own prefixes (covered: valid or invalid by
// origin) and from random /24s (mostly not-found), half each.
void BM_ValidateOne(benchmark::State& state) {
  auto set = VRPSet::Build(VRPs());
  std::mt19937_64 rng(11);
  std::vector<std::pair<IPPrefix, uint32_t>> routes;
  for (int i = 0; i < 4096; i++) {
    if (i % 2 == 0) {
      const VRP& v = VRPs()[rng() % VRPs().size()];
      routes.push_back({v.Prefix, i % 4 == 0 ? v.ASN : v.ASN + 1});
    } else {
      uint32_t a = static_cast<uint32_t>(rng()) & 0xFFFFFF00u;
      routes.push_back({IPPrefix::From(IPAddr::From4(a), 24), 64500});
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto& r = routes[i++ & 4095];
    benchmark::DoNotOptimize(set->Validate(r.first, r.second));
  }
}
BENCHMARK(BM_ValidateOne);

}  // namespace
}  // namespace vizo::rpki

BENCHMARK_MAIN();
