// NLRI blocks: the withdrawn routes field, the NLRI field and the prefix
// lists of MP_REACH_NLRI / MP_UNREACH_NLRI (RFC 4271 §4.3, RFC 4760 §5).
//
// Whether a block carries ADD-PATH path identifiers (RFC 7911 §3) cannot be
// taken from the Peer Up capabilities alone: real senders forward a peer's
// live UPDATEs with path identifiers but send the same peer's table dump,
// post-policy and Loc-RIB messages without them, under the same negotiated
// capabilities. So every block is decided on its own bytes. An encoding is
// acceptable when it consumes the block exactly, every prefix length fits
// the family, no prefix has bits set beyond its length and, for the plain
// encoding, no prefix repeats. When only one encoding is acceptable it is the
// one; when both are, the plain one wins: a genuine path-id block almost never
// passes the plain checks, while short plain blocks often pass the path-id
// ones by accident. The negotiated mode only serves to count disagreements.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "ingest/bmp/wire/cursor.h"
#include "ingest/bmp/wire/records.h"

namespace vizo::bmp::wire {

enum class Encoding : uint8_t { kPlain, kAddPath, kInvalid };

// One prefix of a block, exact, for the repeat check.
struct PrefixKey {
  uint64_t hi = 0;
  uint64_t lo = 0;
  uint8_t bits = 0;
  friend auto operator<=>(const PrefixKey&, const PrefixKey&) = default;
};

// Whether `b` decodes exactly as prefixes of at most `max_bits` (32 or 128)
// with no host bits set, with or without 4-byte path identifiers.
bool BlockParses(std::span<const uint8_t> b, int max_bits, bool add_path);

// Whether a block that BlockParses without path identifiers names a prefix
// twice. `scratch` is reused between calls so the check allocates only while
// it grows to the largest block seen.
bool BlockHasRepeats(std::span<const uint8_t> b, std::vector<PrefixKey>& scratch);

// The encoding of `b` by the rules above; kInvalid when neither is acceptable.
Encoding DecideEncoding(std::span<const uint8_t> b, int max_bits, std::vector<PrefixKey>& scratch);

// Calls f(const WirePrefix&, uint32_t path_id) for every prefix of a block
// that DecideEncoding accepted with this encoding. Stops quietly at anything
// malformed, which an accepted block does not have.
namespace detail {
// kKeep[n]: a mask of the first n of 16 bytes.
inline constexpr auto kKeep = [] {
  std::array<std::array<uint8_t, 16>, 17> m{};
  for (size_t n = 0; n <= 16; ++n) {
    for (size_t i = 0; i < n; ++i) m[n][i] = 0xff;
  }
  return m;
}();
}  // namespace detail

template <typename F>
void ForEachPrefix(std::span<const uint8_t> b, uint8_t addr_len, bool add_path, F&& f) {
  Cursor c(b);
  WirePrefix p;
  p.addr_len = addr_len;
  const uint8_t* const end = b.data() + b.size();
  while (!c.empty()) {
    uint32_t id = 0;
    uint8_t bits;
    if (add_path && !c.u32(id)) return;
    if (!c.u8(bits)) return;
    size_t n = (size_t{bits} + 7) / 8;
    if (n > addr_len) return;
    std::span<const uint8_t> raw;
    if (!c.bytes(n, raw)) return;
    if (end - raw.data() >= 16) {
      // Sixteen bytes of the block and a mask of the prefix's own: no loop
      // over a length that changes from one prefix to the next.
      std::array<uint8_t, 16> all;
      std::memcpy(all.data(), raw.data(), 16);
      const auto& keep = detail::kKeep[n];
      for (size_t i = 0; i < 16; ++i) p.addr[i] = all[i] & keep[i];
    } else {
      p.addr = {};
      std::memcpy(p.addr.data(), raw.data(), n);
    }
    p.bits = bits;
    f(static_cast<const WirePrefix&>(p), id);
  }
}

}  // namespace vizo::bmp::wire
