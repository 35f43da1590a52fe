#include "ingest/bmp/wire/nlri.h"

#include <algorithm>

namespace vizo::bmp::wire {

bool BlockParses(std::span<const uint8_t> b, int max_bits, bool add_path) {
  Cursor c(b);
  while (!c.empty()) {
    uint32_t id;
    uint8_t bits;
    std::span<const uint8_t> addr;
    if (add_path && !c.u32(id)) return false;
    if (!c.u8(bits) || bits > max_bits) return false;
    size_t n = (size_t{bits} + 7) / 8;
    if (!c.bytes(n, addr)) return false;
    // RFC 4271 §4.3: trailing bits are irrelevant to the sender, but a block
    // read in the wrong encoding almost always shows some; we take them as
    // the sign of a wrong guess.
    if (bits % 8 != 0 && (addr[n - 1] & (0xff >> (bits % 8))) != 0) return false;
  }
  return true;
}

bool BlockHasRepeats(std::span<const uint8_t> b, std::vector<PrefixKey>& scratch) {
  scratch.clear();
  Cursor c(b);
  while (!c.empty()) {
    uint8_t bits;
    std::span<const uint8_t> addr;
    if (!c.u8(bits) || !c.bytes((size_t{bits} + 7) / 8, addr)) break;
    PrefixKey k;
    k.bits = bits;
    for (size_t i = 0; i < addr.size() && i < 16; ++i) {
      uint64_t v = uint64_t{addr[i]} << (8 * (7 - i % 8));
      (i < 8 ? k.hi : k.lo) |= v;
    }
    scratch.push_back(k);
  }
  if (scratch.size() < 2) return false;
  std::sort(scratch.begin(), scratch.end());
  return std::adjacent_find(scratch.begin(), scratch.end()) != scratch.end();
}

Encoding DecideEncoding(std::span<const uint8_t> b, int max_bits, std::vector<PrefixKey>& scratch) {
  bool with_ids = BlockParses(b, max_bits, true);
  bool plain = BlockParses(b, max_bits, false);
  if (plain && with_ids && !b.empty() && BlockHasRepeats(b, scratch)) plain = false;
  if (plain) return Encoding::kPlain;
  return with_ids ? Encoding::kAddPath : Encoding::kInvalid;
}

}  // namespace vizo::bmp::wire
