// The multiply-fold mixing step behind our in-memory hash tables (the
// interning set, the BMP texts cache): a 64x64->128-bit multiply whose halves
// are folded together. Fast on 64-bit CPUs and well mixed for table indexes;
// not for anything an attacker must not steer.
#pragma once

#include <cstdint>

namespace vizo::hash {

inline constexpr uint64_t kK0 = 0xa0761d6478bd642fULL;
inline constexpr uint64_t kK1 = 0xe7037ed1a0b428dbULL;
inline constexpr uint64_t kK2 = 0x8ebc6af09c88c6e3ULL;

inline uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace vizo::hash
