// The VRP table against the rules written out as a plain scan over every
// VRP: each 8-byte record of the input is a VRP, each route of the tail a
// query, in a small IPv4 and IPv6 space so that they nest and collide.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "rpki/vrp_set.h"

using namespace vizo;
using namespace vizo::rpki;

namespace {

IPPrefix PrefixOf(const uint8_t* p) {
  const bool v4 = p[0] & 1;
  const int width = v4 ? 32 : 128;
  const int bits = p[1] % (width + 1);
  IPAddr a;
  if (v4) {
    a = IPAddr::From4(uint32_t{p[2]} << 24 | uint32_t{p[3]} << 16);
  } else {
    std::array<uint8_t, 16> b{0x20, 0x01, p[2], p[3]};
    b[15] = p[2];
    a = IPAddr::From16(b);
  }
  return IPPrefix::From(a, bits).Masked();
}

State Scan(const std::vector<VRP>& vrps, const IPPrefix& route, std::optional<uint32_t> origin) {
  bool covered = false;
  for (const VRP& v : vrps) {
    if (!v.Prefix.Covers(route)) continue;
    covered = true;
    if (origin && *origin != 0 && v.ASN == *origin && route.Bits() <= v.MaxLength) {
      return State::kValid;
    }
  }
  return covered ? State::kInvalid : State::kNotFound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = std::min<size_t>(data[0], (size - 1) / 8);
  std::vector<VRP> vrps;
  for (size_t i = 0; i < n; i++) {
    const uint8_t* p = data + 1 + 8 * i;
    const IPPrefix prefix = PrefixOf(p);
    const int width = prefix.Addr().BitLen();
    const int max = std::min(width, prefix.Bits() + p[4] % 4);
    vrps.push_back({prefix, static_cast<uint8_t>(max), static_cast<uint32_t>(p[5] % 4)});
  }
  auto set = VRPSet::Build(vrps);
  if (set->Count4() + set->Count6() > vrps.size()) abort();
  for (size_t i = 1 + 8 * n; i + 5 <= size; i += 5) {
    const uint8_t* p = data + i;
    const IPPrefix route = PrefixOf(p);
    std::optional<uint32_t> origin;
    if (p[4] % 5 != 4) origin = p[4] % 5;  // 4: an AS_SET
    const State want = Scan(vrps, route, origin);
    if (set->Validate(route, origin) != want) abort();
    const Explanation e = set->Explain(route, origin);
    if (e.state != want) abort();
    size_t covering = 0;
    for (const VRP& v : vrps) covering += v.Prefix.Covers(route);
    // Duplicates are held once.
    if (e.matched.size() + e.unmatched.size() > covering) abort();
    if ((e.matched.size() + e.unmatched.size() == 0) != (covering == 0)) abort();
  }
  return 0;
}
