// The connection's cache from an attribute set's numbers to its interned
// texts. A wrong hit stores another set's AS path or communities on a path,
// silently, so what matters is that a hit is exact: sets with the same words
// split differently between the texts, or with a text absent instead of
// empty, are different sets; and that growing and emptying under the bound
// never hands out a stale entry.
#include "ingest/bmp/write/text_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rib/intern.h"

namespace vizo::bmp {
namespace {

struct Set {
  std::vector<uint32_t> words;
  FlatTexts f;
  rib::IStr texts[kTextKinds];
};

// A set laid out as `lens` words per present text (absent where lens is -1),
// its texts made up from `name` so that every set's differ.
Set MakeSet(std::vector<uint32_t> words, std::array<int, kTextKinds> lens,
            const std::string& name) {
  Set s;
  s.words = std::move(words);
  uint32_t total = 0;
  for (int k = 0; k < kTextKinds; ++k) {
    if (lens[k] < 0) continue;
    s.f.present |= static_cast<uint8_t>(1 << k);
    s.f.len[k] = static_cast<uint32_t>(lens[k]);
    total += s.f.len[k];
    s.texts[k] = rib::Intern(name + "/" + std::to_string(k));
  }
  EXPECT_EQ(total, s.words.size()) << name;
  return s;
}

bool Lookup(const TextCache& c, const Set& s, rib::IStr* out) {
  const uint64_t h = TextCache::Hash(s.words.data(), s.f);
  c.Prefetch(h);
  return c.Find(h, c.Candidate(h), s.words.data(), s.f, out);
}

void Put(TextCache& c, const Set& s) {
  c.Put(TextCache::Hash(s.words.data(), s.f), s.words.data(), s.f, s.texts);
}

void ExpectTexts(const Set& s, const rib::IStr* got, const std::string& name) {
  for (int k = 0; k < kTextKinds; ++k) EXPECT_EQ(got[k], s.texts[k]) << name << " text " << k;
}

TEST(TextCache, HitsOnlyTheSameSet) {
  // Each row shares its words with another row, or differs from one in a
  // single word, layout or presence bit.
  const std::vector<Set> sets = {
      MakeSet({2, 2, 65001, 65002}, {4, -1, -1}, "path"),
      MakeSet({2, 2, 65001, 65002}, {4, 0, -1}, "path, empty communities"),
      MakeSet({2, 2, 65001, 65002}, {4, -1, 0}, "path, empty large"),
      MakeSet({2, 2, 65001, 65002}, {2, 2, -1}, "same words split 2+2"),
      MakeSet({2, 2, 65001, 65002}, {0, 4, -1}, "same words as communities"),
      MakeSet({2, 2, 65001, 65003}, {4, -1, -1}, "last ASN differs"),
      MakeSet({2, 1, 65001}, {3, -1, -1}, "odd word count"),
      MakeSet({2, 1, 65001, 7}, {3, 1, -1}, "odd count plus a community"),
      MakeSet({}, {0, -1, -1}, "empty path"),
      MakeSet({}, {0, 0, 0}, "all present, all empty"),
      MakeSet({1, 2, 3}, {-1, -1, 3}, "one large community"),
      MakeSet({1, 2, 3}, {-1, 3, -1}, "three communities"),
  };
  TextCache c;
  rib::IStr got[kTextKinds];
  for (const Set& s : sets) EXPECT_FALSE(Lookup(c, s, got));
  for (const Set& s : sets) Put(c, s);
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Lookup(c, sets[i], got));
    ExpectTexts(sets[i], got, "");
  }
  // Putting an equal set again keeps the first texts and no second entry.
  Set again = sets[0];
  again.texts[0] = rib::Intern("other");
  Put(c, again);
  ASSERT_TRUE(Lookup(c, sets[0], got));
  EXPECT_EQ(got[0], sets[0].texts[0]);
  EXPECT_EQ(c.Entries(), sets.size());
  // A set with no texts at all is never kept.
  EXPECT_FALSE(TextCache::Cacheable(MakeSet({}, {-1, -1, -1}, "none").f));
}

TEST(TextCache, GrowsAndEmptiesWithinItsBound) {
  // Enough sets to grow the index several times; then a bound that forces
  // emptying more than once. Whatever is found must be the set's own texts.
  const int n = 20000;
  std::vector<Set> sets;
  sets.reserve(n);
  for (int i = 0; i < n; ++i) {
    const uint32_t u = static_cast<uint32_t>(i);
    sets.push_back(MakeSet({2, 3, 174, u, u + 1, u * 7}, {5, 1, -1}, "s" + std::to_string(i)));
  }
  for (size_t bound : {TextCache::kMaxBytes, size_t{2400} << 10}) {
    SCOPED_TRACE(bound);
    TextCache c(bound);
    for (const Set& s : sets) Put(c, s);
    EXPECT_LE(c.Bytes(), bound);
    size_t hits = 0;
    rib::IStr got[kTextKinds];
    for (int i = 0; i < n; ++i) {
      if (!Lookup(c, sets[static_cast<size_t>(i)], got)) continue;
      ++hits;
      ExpectTexts(sets[static_cast<size_t>(i)], got, "s" + std::to_string(i));
    }
    EXPECT_EQ(hits, c.Entries());
    if (bound == TextCache::kMaxBytes) {
      EXPECT_EQ(hits, static_cast<size_t>(n));
    } else {
      EXPECT_LT(hits, static_cast<size_t>(n));  // emptied on the way
      // The latest sets are always there.
      ASSERT_TRUE(Lookup(c, sets.back(), got));
      ExpectTexts(sets.back(), got, "last");
    }
  }
}

}  // namespace
}  // namespace vizo::bmp
