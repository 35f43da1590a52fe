/*
 * Checks the pieces a search is built from, without a store or a handler. Community texts are
 * turned into numbers, origins are taken from AS path texts, and wanted communities are looked up
 * in a path's stored text. The cursor test encodes positions and decodes them again, first
 * unchanged and then with a wrong kind, a wrong number or a changed character. Refusal shows up as
 * an empty optional, or as an empty list for origins.
 */
#include <gtest/gtest.h>

#include "search/cursor.h"
#include "search/match.h"
#include "search/request.h"

namespace vizo::search {
namespace {

TEST(Parse, CommunityForms) {
  const struct {
    const char* text;
    // An optional keeps the valid community 0:0, which is the number 0, apart from a refused text.
    // 65000:100 is 65000 * 65536 + 100 = 4259840100, so the pair and the plain number must give
    // the same value.
    std::optional<uint32_t> want;
  } cases[] = {
      {"65000:100", 65000u << 16 | 100},
      {"0:0", 0},
      {"65535:65535", 0xFFFFFFFF},
      {"4259840100", 4259840100u},
      {"4294967295", 0xFFFFFFFF},
      {"NO_EXPORT", 0xFFFFFF01},
      {"NO_ADVERTISE", 0xFFFFFF02},
      {"NO_EXPORT_SUBCONFED", 0xFFFFFF03},
      {"NOPEER", 0xFFFFFF04},
      {"BLACKHOLE", 65535u << 16 | 666},
      {"graceful_shutdown", 65535u << 16},
      {"65536:1", std::nullopt},
      {"1:65536", std::nullopt},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1:", std::nullopt},
      {":1", std::nullopt},
      {"1:2:3", std::nullopt},
      {"NO_EXPORTX", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCommunity(c.text), c.want) << c.text;

  using L = std::array<uint32_t, 3>;
  EXPECT_EQ(ParseLargeCommunity("4294967295:0:7"), (L{4294967295u, 0, 7}));
  for (const char* bad : {"1:2", "1:2:3:4", "1::3", "a:b:c", "1:2:4294967296", ""}) {
    EXPECT_EQ(ParseLargeCommunity(bad), std::nullopt) << bad;
  }
}

// A plain last AS is the one origin; a final set, in round or curly brackets, gives its members in
// order. 4294967296 does not fit 32 bits, and the path then has no origin rather than the AS
// before it.
TEST(Parse, OriginOfASPathTexts) {
  const struct {
    const char* path;
    std::vector<uint32_t> want;
  } cases[] = {
      {"65001 65002", {65002}},
      {"65002", {65002}},
      {"65001 65002 (64512 64513)", {64512, 64513}},
      {"(64512)", {64512}},
      {"100 {200,300}", {200, 300}},
      {"", {}},
      {"65001 4294967296", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginsOf(c.path), c.want) << c.path;
}

TEST(Parse, CommunityTextsHoldEveryWantedValue) {
  EXPECT_TRUE(HasCommunities("1 2 3", {1, 3}));
  EXPECT_FALSE(HasCommunities("1 2 3", {1, 4}));
  EXPECT_FALSE(HasCommunities("", {1}));
  EXPECT_TRUE(HasLargeCommunities("(1,2,3) (4,5,6)", {{4, 5, 6}}));
  EXPECT_FALSE(HasLargeCommunities("(1,2,3)", {{1, 2, 4}}));
}

TEST(Cursor, RoundTripAndRefusals) {
  const Position positions[] = {
      {0, 0, 4, 0, IPPrefix::MustParse("0.0.0.0/0"), 0},
      {7, 2, 6, 128, IPPrefix::MustParse("2001:db8::/32"), 4000000000u},
      {65536, 1, 4, 1, IPPrefix::MustParse("10.1.2.3/32"), 1},
  };
  for (const auto& p : positions) {
    const std::string c = EncodeCursor(CursorKind::kSearch, 42, p);
    // Keeps cursors short enough to travel in a query string, even with an IPv6 prefix and large
    // numbers.
    EXPECT_LE(c.size(), 64u);
    EXPECT_EQ(DecodeCursor(c, CursorKind::kSearch, 42), p) << c;
    EXPECT_EQ(DecodeCursor(c, CursorKind::kSearch, 43), std::nullopt);
    EXPECT_EQ(DecodeCursor(c, CursorKind::kDiff, 42), std::nullopt);
    // Any one character changed is noticed.
    for (size_t i = 0; i < c.size(); i++) {
      std::string bad = c;
      // An 'A' becomes 'B' and everything else becomes 'A', so the changed text is sure to differ
      // from the original.
      bad[i] = bad[i] == 'A' ? 'B' : 'A';
      EXPECT_EQ(DecodeCursor(bad, CursorKind::kSearch, 42), std::nullopt) << bad;
    }
  }
  for (std::string_view junk : {"", "=", "A", "AAAA", "////", "\xff\xfe"}) {
    EXPECT_EQ(DecodeCursor(junk, CursorKind::kSearch, 0), std::nullopt);
  }
}

}  // namespace
}  // namespace vizo::search
