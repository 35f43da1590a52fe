// Fuzzes the UPDATE decoder alone, the densest attack surface: the first
// byte sets the hint (AS width, negotiated ADD-PATH), the rest is the UPDATE
// body. Every accepted block must iterate to prefixes that fit their family.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ingest/bmp/wire/update.h"

using namespace vizo::bmp;
using namespace vizo::bmp::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  UpdateHint hint;
  hint.as4 = (data[0] & 1) != 0;
  hint.add_path = {(data[0] & 2) != 0, (data[0] & 4) != 0};
  hint.post_policy = (data[0] & 8) != 0;
  static UpdateDecoder d;  // reused, as on a connection: stale state must not leak through
  auto u = d.Decode(std::span<const uint8_t>(data + 1, size - 1), hint);
  if (!u) return 0;
  size_t n = 0;
  for (const Block* b : {&u->withdrawn, &u->mp_unreach, &u->nlri, &u->mp_reach}) {
    ForEachPrefix(b->bytes, b->addr_len, b->add_path, [&](const WirePrefix& p, uint32_t) {
      if (p.bits > 8 * p.addr_len) __builtin_trap();
      ++n;
    });
  }
  const WireAttrs& a = d.Attrs();
  if (a.as_path) {
    for (const auto& s : *a.as_path) {
      if (s.asns.empty() || s.type < 1 || s.type > 4) __builtin_trap();
    }
  }
  d.UseMPReachNextHop();
  return 0;
}
