// The poll's answer buffer: growth without copies, pages given back early.
#include "ingest/rpcapi/page_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace vizo::rpcapi::detail {
namespace {

std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// Growth moves the mapping; the bytes must come along, whether or not room
// was reserved first, and however the pieces fall on page boundaries.
TEST(PageBuffer, GrowsKeepingItsBytes) {
  for (size_t reserve : {size_t{0}, size_t{100}, size_t{3} << 20}) {
    PageBuffer b;
    ASSERT_TRUE(b.Reserve(reserve));
    std::string want;
    for (size_t i = 0; want.size() < (size_t{5} << 20); i++) {
      const std::string piece = Pattern(1 + (i * 4099) % 70001, i);
      ASSERT_TRUE(b.Append(piece));
      want += piece;
    }
    ASSERT_EQ(b.size(), want.size()) << reserve;
    EXPECT_TRUE(b.view() == want) << reserve;
    PageBuffer moved(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(moved.view() == want) << reserve;
  }
}

// Released pages are freed but their addresses stay the buffer's (no other
// mapping may land there, which Clear would then unmap); the partial pages
// at the ends of the released text keep their bytes; a buffer with holes
// no longer grows.
TEST(PageBuffer, ReleaseFreesWholePagesOnly) {
  const size_t pg = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const std::string text = Pattern(16 * pg, 3);
  PageBuffer b;
  ASSERT_TRUE(b.Append(text));
  const std::string_view all = b.view();
  // From the middle of page 1 to the middle of page 6: pages 2..5 go.
  b.Release(all.substr(pg + pg / 2, 5 * pg));
  EXPECT_EQ(all.substr(0, 2 * pg), std::string_view(text).substr(0, 2 * pg));
  EXPECT_EQ(all.substr(6 * pg), std::string_view(text).substr(6 * pg));
  for (size_t page = 2; page < 6; page++) {
    void* q = ::mmap(b.data() + page * pg, pg, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    EXPECT_EQ(q, MAP_FAILED) << "page " << page << " was handed back to the system";
    if (q != MAP_FAILED) ::munmap(q, pg);
  }
  b.Release(all.substr(0, pg - 1));  // no whole page inside: nothing happens
  EXPECT_EQ(all.substr(0, pg), std::string_view(text).substr(0, pg));
  EXPECT_FALSE(b.Append(std::string(b.capacity(), 'x')));
  b.Clear();
  EXPECT_TRUE(b.Append("again"));
  EXPECT_EQ(b.view(), "again");
}

}  // namespace
}  // namespace vizo::rpcapi::detail
