// VRPs made for a benchmark's routes: about today's global count (600,000)
// and shape, with a known share of the routes covered, so that the answers
// judge real lookups rather than an empty set.
//
// Of the routes given (prefix and origin AS), every `invalid_every`-th (from
// the second) gets a ROA of its prefix for another AS (invalid), and of the
// others every `valid_every`-th one of its own prefix and origin (valid); the rest of the 600,000
// are random IPv4 /20../24 blocks in 240.0.0.0/4, which no table holds, and IPv6 /32../48 blocks (a
// quarter with a longer max length): they make the set as large as the real
// one without covering routes by chance (spread over all of IPv4 they would
// leave some 40 % of a full table invalid, where the real share is about
// 1 %). Routes chosen beyond 600,000 are given their ROAs all the same, and
// then nothing random.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "rpki/vrp_set.h"

namespace vizo::rpki::bench {

inline constexpr size_t kGlobalVRPs = 600'000;

inline std::vector<VRP> TableVRPs(std::span<const std::pair<IPPrefix, uint32_t>> routes,
                                  size_t valid_every, size_t invalid_every) {
  std::vector<VRP> out;
  out.reserve(kGlobalVRPs);
  for (size_t i = 0; i < routes.size(); i++) {
    const auto& [p, origin] = routes[i];
    const auto bits = static_cast<uint8_t>(p.Bits());
    if (invalid_every && i % invalid_every == 1) {
      out.push_back({p.Masked(), bits, origin + 1});
    } else if (valid_every && i % valid_every == 0) {
      out.push_back({p.Masked(), bits, origin});
    }
  }
  std::mt19937_64 rng(7);
  const int v4_lengths[] = {24, 24, 24, 24, 24, 23, 22, 22, 21, 20};
  const int v6_lengths[] = {48, 48, 48, 48, 44, 40, 36, 32};
  while (out.size() < kGlobalVRPs) {
    if (rng() % 100 < 83) {
      const int bits = v4_lengths[rng() % std::size(v4_lengths)];
      const uint32_t a = (0xF0000000u | (static_cast<uint32_t>(rng()) >> 4)) & ~0u << (32 - bits);
      const int max = rng() % 4 == 0 ? 24 : bits;
      out.push_back({IPPrefix::From(IPAddr::From4(a), bits), static_cast<uint8_t>(max),
                     static_cast<uint32_t>(rng() % 400000 + 1)});
    } else {
      const int bits = v6_lengths[rng() % std::size(v6_lengths)];
      std::array<uint8_t, 16> b{0x20, 0x01};
      for (int i = 2; i < 8; i++) b[i] = static_cast<uint8_t>(rng());
      const int max = rng() % 4 == 0 ? 48 : bits;
      out.push_back({IPPrefix::From(IPAddr::From16(b), bits).Masked(), static_cast<uint8_t>(max),
                     static_cast<uint32_t>(rng() % 400000 + 1)});
    }
  }
  return out;
}

}  // namespace vizo::rpki::bench
