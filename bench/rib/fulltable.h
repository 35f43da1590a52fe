// A synthetic full Internet table for the route-store benchmarks.
//
// 1,040,000 IPv4 prefixes (60% /24, the rest /8–/23 weighted the way real
// tables are, /22 and /23 most, plus 2,000 of /25–/32) and 237,000 IPv6
// prefixes (half /48, the rest /19–/64, /32, /44 and /40 most), clustered
// in allocation blocks as real tables are (many /24s under one /16, /48s
// under a /32). Each prefix has one realistic path: an AS path of 2–8 ASNs
// fixed per origin AS (so texts repeat as they do in a real table), 0–6
// communities drawn from per-origin sets, next hops from a pool of 16,
// LOCAL_PREF 100 and a MED now and then. Deterministic (fixed seeds).
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/ip.h"
#include "rib/types.h"

namespace vizo::rib::bench {

struct FullTable {
  std::vector<IPPrefix> v4, v6;      // distinct, in random (arrival) order
  std::vector<Path> paths4, paths6;  // one per prefix, from peer 0
  std::vector<IPAddr> next_hops;

  // The path of prefix i as peer `peer` would send it: its own peer address,
  // next hop and first AS.
  Path ForPeer(const Path& p, int peer) const {
    Path q = p;
    q.Peer = IPAddr::From4(0xC0000200u + static_cast<uint32_t>(peer));
    q.NextHop = next_hops[(peer * 7) % next_hops.size()];
    return q;
  }
};

namespace gen {

template <class W>
int Weighted(std::mt19937_64& rng, const W& weights) {
  double total = 0;
  for (const auto& w : weights) total += w.second;
  double x = std::uniform_real_distribution<double>(0, total)(rng);
  for (const auto& w : weights) {
    if ((x -= w.second) <= 0) return w.first;
  }
  return weights.back().first;
}

inline std::vector<IPPrefix> MakeV4(std::mt19937_64& rng, size_t n) {
  std::vector<uint32_t> firsts;
  for (uint32_t a = 1; a <= 223; a++) {
    if (a != 10 && a != 127) firsts.push_back(a);
  }
  std::vector<uint32_t> blocks16;  // /16 allocation blocks
  for (int i = 0; i < 45000; i++) {
    blocks16.push_back(firsts[rng() % firsts.size()] << 24 | (rng() & 0xFF) << 16);
  }
  const std::vector<std::pair<int, double>> rest = {
      {8, 0.05}, {9, 0.05}, {10, 0.1}, {11, 0.2}, {12, 0.4}, {13, 0.6},  {14, 0.8},  {15, 1.0},
      {16, 3.0}, {17, 2.0}, {18, 3.0}, {19, 5.0}, {20, 9.0}, {21, 12.0}, {22, 37.0}, {23, 25.0}};
  std::unordered_set<uint64_t> seen;
  std::vector<IPPrefix> out;
  const size_t n24 = n * 60 / 100, nlong = 2000;
  auto add = [&](uint32_t a, int len) {
    a &= len == 0 ? 0 : ~0u << (32 - len);
    if (!seen.insert(uint64_t{a} << 8 | static_cast<unsigned>(len)).second) return false;
    out.push_back(IPPrefix::From(IPAddr::From4(a), len));
    return true;
  };
  for (size_t k = 0; k < n24;) k += add(blocks16[rng() % blocks16.size()] | (rng() & 0xFF00), 24);
  for (size_t k = 0; k < nlong;) {
    k +=
        add(blocks16[rng() % blocks16.size()] | (rng() & 0xFFFF), 25 + static_cast<int>(rng() % 8));
  }
  while (out.size() < n) {
    const int len = Weighted(rng, rest);
    const uint32_t base =
        len >= 16 ? blocks16[rng() % blocks16.size()] : firsts[rng() % firsts.size()] << 24;
    add(base | (rng() & 0xFFFFFF & (len >= 16 ? 0xFFFF : 0xFFFFFF)), len);
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

inline std::vector<IPPrefix> MakeV6(std::mt19937_64& rng, size_t n) {
  static constexpr uint16_t kRegions[] = {0x2001, 0x2400, 0x2403, 0x2600, 0x2602, 0x2604,
                                          0x2800, 0x2a00, 0x2a01, 0x2a02, 0x2a0e, 0x2c0f};
  std::vector<std::pair<uint16_t, uint16_t>> blocks32;  // first two groups
  for (int i = 0; i < 30000; i++) {
    blocks32.push_back(
        {static_cast<uint16_t>(kRegions[rng() % std::size(kRegions)] | (rng() & 0xF)),
         static_cast<uint16_t>(rng())});
  }
  const std::vector<std::pair<int, double>> rest = {
      {19, 0.2}, {20, 0.3}, {22, 0.3}, {24, 0.5}, {28, 2.0}, {29, 6.0},  {30, 1.0}, {32, 34.0},
      {33, 3.0}, {34, 3.0}, {35, 2.0}, {36, 6.0}, {38, 1.0}, {40, 11.0}, {42, 2.0}, {44, 14.0},
      {45, 1.0}, {46, 3.0}, {47, 3.0}, {56, 3.5}, {60, 0.7}, {64, 3.0}};
  std::unordered_set<std::string> seen;
  std::vector<IPPrefix> out;
  auto add = [&](std::array<uint8_t, 16> b, int len) {
    const IPPrefix p = IPPrefix::From(IPAddr::From16(b), len).Masked();
    if (!seen.insert(p.String()).second) return false;
    out.push_back(p);
    return true;
  };
  auto block = [&](std::array<uint8_t, 16>& b) {
    const auto& [g0, g1] = blocks32[rng() % blocks32.size()];
    b[0] = g0 >> 8, b[1] = g0 & 0xFF, b[2] = g1 >> 8, b[3] = g1 & 0xFF;
  };
  while (out.size() < n / 2) {
    std::array<uint8_t, 16> b{};
    block(b);
    const uint16_t g2 = rng() & 0x0FFF;  // /48s cluster in the low /36 of a block
    b[4] = g2 >> 8, b[5] = g2 & 0xFF;
    add(b, 48);
  }
  while (out.size() < n) {
    std::array<uint8_t, 16> b{};
    block(b);
    for (int i = 4; i < 8; i++) b[i] = static_cast<uint8_t>(rng());
    add(b, Weighted(rng, rest));
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

inline std::vector<Path> MakePaths(std::mt19937_64& rng, size_t n,
                                   const std::vector<IPAddr>& next_hops) {
  // 75,000 origin ASes with a fixed path each; origins drawn with a skew, so
  // that a few announce many prefixes, as in real tables.
  constexpr int kOrigins = 75000, kCommunitySets = 20000;
  std::vector<IStr> as_paths, communities;
  for (int o = 0; o < kOrigins; o++) {
    std::string s = "65000";
    const int hops = 2 + static_cast<int>(rng() % 7);
    for (int h = 1; h < hops - 1; h++) {
      s += ' ';
      s += std::to_string(1 + rng() % 4000);
    }
    s += ' ';
    s += std::to_string(100000 + o);
    as_paths.push_back(Intern(s));
  }
  for (int c = 0; c < kCommunitySets; c++) {
    std::string s;
    const int k = static_cast<int>(rng() % 7);
    for (int i = 0; i < k; i++) {
      if (i) s += ' ';
      s += std::to_string(65000 + rng() % 40);
      s += ':';
      s += std::to_string(rng() % 1000);
    }
    communities.push_back(Intern(s));
  }
  const IStr igp = Intern("i"), incomplete = Intern("?");
  std::vector<Path> out(n);
  std::geometric_distribution<int> skew(0.00005);
  for (size_t i = 0; i < n; i++) {
    const int origin = skew(rng) % kOrigins;
    Path& p = out[i];
    p.Peer = IPAddr::From4(0xC0000200u);
    p.NextHop = next_hops[rng() % next_hops.size()];
    p.ASPath = as_paths[origin];
    p.Communities = communities[(origin * 7919 + rng() % 3) % kCommunitySets];
    p.LocalPref = 100;
    p.MED = rng() % 4 == 0 ? static_cast<uint32_t>(rng() % 1000) : 0;
    p.Origin = rng() % 10 == 0 ? incomplete : igp;
    p.Best = true;
    p.Received = Timestamp::FromUnixSeconds(1'700'000'000 + static_cast<int64_t>(i % 3600));
    p.Gen = 1;
  }
  return out;
}

}  // namespace gen

// Built once per process (about two seconds).
inline const FullTable& GetFullTable() {
  static const FullTable* t = [] {
    auto* ft = new FullTable;
    std::mt19937_64 rng(20240601);
    for (int i = 0; i < 16; i++) ft->next_hops.push_back(IPAddr::From4(0xC6336400u + i));
    ft->v4 = gen::MakeV4(rng, 1'040'000);
    ft->v6 = gen::MakeV6(rng, 237'000);
    ft->paths4 = gen::MakePaths(rng, ft->v4.size(), ft->next_hops);
    ft->paths6 = gen::MakePaths(rng, ft->v6.size(), ft->next_hops);
    return ft;
  }();
  return *t;
}

}  // namespace vizo::rib::bench
