// Page mappings: alignment, usable extent, and nothing of the spare span left
// mapped after trimming.
#include "base/pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vizo {
namespace {

constexpr size_t kPage = 4096;

// Whether the page at p is mapped at all (mincore fails with ENOMEM on a
// hole in the address space).
bool Mapped(const void* p) {
  unsigned char v;
  const auto at = reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{kPage} - 1);
  return mincore(reinterpret_cast<void*>(at), kPage, &v) == 0 || errno != ENOMEM;
}

TEST(MapAligned, AlignedUsableAndTrimmed) {
  struct Case {
    size_t bytes, align;
    int prot, flags;
  };
  const Case cases[] = {
      {kPage, kPage, PROT_READ | PROT_WRITE, 0},
      {3 * kPage, 64 * kPage, PROT_READ | PROT_WRITE, 0},
      {size_t{2} << 20, size_t{2} << 20, PROT_READ | PROT_WRITE, 0},
      {size_t{6} << 20, size_t{2} << 20, PROT_READ | PROT_WRITE, MAP_NORESERVE},
      // Reserved address space, opened later with mprotect.
      {size_t{4} << 20, size_t{2} << 20, PROT_NONE, MAP_NORESERVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes at " << c.align);
    auto* p = static_cast<char*>(MapAligned(c.bytes, c.align, c.prot, c.flags));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u);
    // The spare span went back: the page past the end was part of it.
    EXPECT_FALSE(Mapped(p + c.bytes));
    EXPECT_TRUE(Mapped(p) && Mapped(p + c.bytes - 1));
    if (c.prot == PROT_NONE) {
      ASSERT_EQ(mprotect(p, c.bytes, PROT_READ | PROT_WRITE), 0);
    }
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[c.bytes - 1], 0);
    p[0] = p[c.bytes - 1] = 1;
    EXPECT_EQ(munmap(p, c.bytes), 0);
  }
}

TEST(AllocPages, RoundsToWholePages) {
  for (size_t bytes : {size_t{1}, kPage, kPage + 1, 10 * kPage - 7}) {
    auto* p = static_cast<char*>(AllocPages(bytes));
    const size_t whole = (bytes + kPage - 1) / kPage * kPage;
    std::memset(p, 1, whole);  // every byte of the last page is ours
    FreePages(p, bytes);
    EXPECT_FALSE(Mapped(p));
    EXPECT_FALSE(Mapped(p + whole - 1));
  }
}

}  // namespace
}  // namespace vizo
