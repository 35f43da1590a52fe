// The route store's arena: blocks never overlap and keep their contents
// through any mix of allocations, frees, resizes and chunks over many
// regions; freed blocks and the gaps chunks leave are used again.
#include "rib/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace vizo::rib::detail {
namespace {

struct Block {
  char* p;
  size_t n;
  uint8_t tag;
  bool chunk;
};

void Fill(const Block& b) {
  std::memset(b.p, b.tag, b.n);
}
bool Intact(const Block& b) {
  for (size_t i = 0; i < b.n; i++) {
    if (static_cast<uint8_t>(b.p[i]) != b.tag) return false;
  }
  return true;
}

void BlocksKeepTheirContents(uint64_t seed);

// Random operations against a record of every live block, each filled with
// its own byte: an overlap or a lost copy shows up as a changed byte. The
// second round runs on regions the first arena left behind.
TEST(ArenaTest, BlocksKeepTheirContents) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    BlocksKeepTheirContents(3 + round);
  }
}

void BlocksKeepTheirContents(uint64_t seed) {
  Arena a;
  std::vector<Block> live;
  std::mt19937_64 rng(seed);
  uint8_t tag = 0;
  auto size = [&] {
    return rng() % 8 == 0 ? size_t{Arena::kMaxSmall - rng() % 2000} : size_t{1 + rng() % 300};
  };
  for (int op = 0; op < 30000; op++) {
    const int kind = static_cast<int>(rng() % 50);
    if (kind < 20 || live.empty()) {
      Block b{nullptr, size(), ++tag, false};
      b.p = static_cast<char*>(a.Alloc(b.n));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(b.p) % 8, 0u);
      Fill(b);
      live.push_back(b);
    } else if (kind == 20) {
      // Chunks of the sizes the tables use, enough to span many regions.
      static constexpr size_t kSizes[] = {256 << 10, 224 << 10, 96 << 10, 48 << 10};
      Block b{nullptr, kSizes[rng() % 4], ++tag, true};
      b.p = static_cast<char*>(a.AllocChunk(b.n));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(b.p) % Arena::kChunkAlign, 0u);
      Fill(b);
      live.push_back(b);
    } else {
      const size_t i = rng() % live.size();
      Block& b = live[i];
      if (b.chunk) continue;
      ASSERT_TRUE(Intact(b)) << op;
      if (kind < 35) {
        a.Free(b.p, b.n);
        live[i] = live.back();
        live.pop_back();
      } else {
        const size_t n = size();
        const size_t kept = std::min(n, b.n);
        b.p = static_cast<char*>(a.Resize(b.p, b.n, n));
        for (size_t k = 0; k < kept; k++) ASSERT_EQ(static_cast<uint8_t>(b.p[k]), b.tag) << op;
        b.n = n;
        b.tag = ++tag;
        Fill(b);
      }
    }
  }
  EXPECT_GT(a.bytes(), 8 * Arena::kRegion);
  for (const Block& b : live) ASSERT_TRUE(Intact(b));
}

TEST(ArenaTest, ReusesMemory) {
  {
    SCOPED_TRACE("a freed block serves the next request of its class");
    Arena a;
    void* p = a.Alloc(20);
    a.Free(p, 20);
    EXPECT_EQ(a.Alloc(17), p);
    EXPECT_NE(a.Alloc(20), p);
  }
  {
    SCOPED_TRACE("a resize within the class keeps the block");
    Arena a;
    void* p = a.Alloc(12);
    EXPECT_EQ(a.Resize(p, 12, 16), p);
    EXPECT_EQ(a.Resize(p, 16, 0), nullptr);
    EXPECT_EQ(a.Alloc(9), p);
  }
  {
    SCOPED_TRACE("small blocks fill the gap a chunk left before a new region");
    Arena a;
    a.AllocChunk(Arena::kRegion - (600 << 10));
    a.AllocChunk(512 << 10);
    const size_t bytes = a.bytes();
    a.AllocChunk(256 << 10);  // does not fit: a new region, the old gap kept
    EXPECT_EQ(a.bytes(), bytes + Arena::kRegion);
    for (int i = 0; i < 80; i++) a.Alloc(1024);  // about 80 KiB: the gap holds them
    EXPECT_EQ(a.bytes(), bytes + Arena::kRegion);
  }
}

}  // namespace
}  // namespace vizo::rib::detail
