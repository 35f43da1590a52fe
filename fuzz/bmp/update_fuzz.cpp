// Fuzzes the UPDATE decoder alone, the densest attack surface: the first
// byte sets the hint (AS width, negotiated ADD-PATH), the rest is the UPDATE
// body. Every accepted block must iterate to prefixes that fit their family.
// A decoder that has seen earlier UPDATEs (and may reuse the attribute set of
// the one before) must decode the body as a fresh one does, the second time
// in a row too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ingest/bmp/wire/update.h"

using namespace vizo::bmp;
using namespace vizo::bmp::wire;

namespace {

bool SameBlock(const Block& a, const Block& b) {
  return a.bytes.data() == b.bytes.data() && a.bytes.size() == b.bytes.size() &&
         a.addr_len == b.addr_len && a.add_path == b.add_path;
}

bool SameAttrs(const WireAttrs& a, const WireAttrs& b) {
  if (a.as_path.has_value() != b.as_path.has_value()) return false;
  if (a.as_path) {
    if (a.as_path->size() != b.as_path->size()) return false;
    for (size_t i = 0; i < a.as_path->size(); ++i) {
      if ((*a.as_path)[i].type != (*b.as_path)[i].type ||
          (*a.as_path)[i].asns != (*b.as_path)[i].asns) {
        return false;
      }
    }
  }
  if (a.basic.has_value() != b.basic.has_value()) return false;
  if (a.basic &&
      (a.basic->next_hop != b.basic->next_hop || a.basic->med != b.basic->med ||
       a.basic->local_pref != b.basic->local_pref || a.basic->origin != b.basic->origin)) {
    return false;
  }
  return a.path_id == b.path_id && a.post_policy == b.post_policy &&
         a.communities == b.communities && a.large_communities == b.large_communities;
}

void SameOutcome(const vizo::Result<DecodedUpdate>& got, UpdateDecoder& d,
                 const vizo::Result<DecodedUpdate>& want, UpdateDecoder& fresh) {
  if (got.has_value() != want.has_value()) __builtin_trap();
  if (!got) return;
  if (!SameBlock(got->withdrawn, want->withdrawn) || !SameBlock(got->nlri, want->nlri) ||
      !SameBlock(got->mp_reach, want->mp_reach) || !SameBlock(got->mp_unreach, want->mp_unreach) ||
      got->treat_as_withdraw != want->treat_as_withdraw || got->end_of_rib != want->end_of_rib ||
      !SameAttrs(d.Attrs(), fresh.Attrs())) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  UpdateHint hint;
  hint.as4 = (data[0] & 1) != 0;
  hint.add_path = {(data[0] & 2) != 0, (data[0] & 4) != 0};
  hint.post_policy = (data[0] & 8) != 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  UpdateDecoder fresh;
  const auto want = fresh.Decode(body, hint);
  static UpdateDecoder d;  // reused, as on a connection: stale state must not leak through
  SameOutcome(d.Decode(body, hint), d, want, fresh);
  auto u = d.Decode(body, hint);
  SameOutcome(u, d, want, fresh);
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
