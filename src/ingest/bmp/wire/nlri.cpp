#include "ingest/bmp/wire/nlri.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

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

namespace {

// The number of prefixes of a block that BlockParses without path
// identifiers, or -1 when it does not.
std::ptrdiff_t PlainCount(std::span<const uint8_t> b, int max_bits) {
  Cursor c(b);
  std::ptrdiff_t n = 0;
  while (!c.empty()) {
    uint8_t bits;
    std::span<const uint8_t> addr;
    if (!c.u8(bits) || bits > max_bits) return -1;
    const size_t len = (size_t{bits} + 7) / 8;
    if (!c.bytes(len, addr)) return -1;
    if (bits % 8 != 0 && (addr[len - 1] & (0xff >> (bits % 8))) != 0) return -1;
    ++n;
  }
  return n;
}

}  // namespace

bool BlockHasRepeats(std::span<const uint8_t> b, std::vector<PrefixKey>& scratch) {
  // Blocks are mostly short: up to eight prefixes are compared pair by pair
  // where they lie, without making keys or sorting.
  struct Ref {
    const uint8_t* addr;
    uint8_t bits;
  };
  std::array<Ref, 8> refs;
  size_t n = 0;
  Cursor c(b);
  while (!c.empty() && n < refs.size()) {
    uint8_t bits;
    std::span<const uint8_t> addr;
    if (!c.u8(bits) || !c.bytes((size_t{bits} + 7) / 8, addr)) break;
    refs[n++] = Ref{addr.data(), bits};
  }
  if (c.empty()) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (refs[i].bits == refs[j].bits &&
            std::memcmp(refs[i].addr, refs[j].addr, (size_t{refs[i].bits} + 7) / 8) == 0) {
          return true;
        }
      }
    }
    return false;
  }
  scratch.clear();
  c = Cursor(b);
  while (!c.empty()) {
    uint8_t bits;
    std::span<const uint8_t> addr;
    if (!c.u8(bits) || !c.bytes((size_t{bits} + 7) / 8, addr)) break;
    // Keys are only compared for equality: the bytes go in as they lie.
    PrefixKey& k = scratch.emplace_back();
    k.bits = bits;
    for (size_t i = 0; i < addr.size() && i < 16; ++i) {
      (i < 8 ? k.hi : k.lo) |= uint64_t{addr[i]} << (8 * (i % 8));
    }
  }
  std::sort(scratch.begin(), scratch.end());
  return std::adjacent_find(scratch.begin(), scratch.end()) != scratch.end();
}

Encoding DecideEncoding(std::span<const uint8_t> b, int max_bits, std::vector<PrefixKey>& scratch) {
  // Plain wins whenever it is acceptable, so most blocks are settled
  // without the repeat check: a single prefix cannot repeat, and a block
  // that does not read with path identifiers is plain even with a repeat.
  const std::ptrdiff_t n = PlainCount(b, max_bits);
  if (n < 0) return BlockParses(b, max_bits, true) ? Encoding::kAddPath : Encoding::kInvalid;
  if (n < 2 || !BlockParses(b, max_bits, true)) return Encoding::kPlain;
  return BlockHasRepeats(b, scratch) ? Encoding::kAddPath : Encoding::kPlain;
}

}  // namespace vizo::bmp::wire
