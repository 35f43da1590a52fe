// The prefix trie: a randomized differential test of the multibit trie
// against a brute-force reference, and the Entry-level Trie behaviours.
#include "rib/trie.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rib/entries.h"
#include "rib/prefix_trie.h"

namespace vizo::rib {
namespace {

using detail::PrefixTrie;

// The reference: a sorted map keyed by (address bytes, length), which is
// exactly the walk order; longest-prefix match by trying every length.
template <int N>
struct Reference {
  using Key = std::array<uint8_t, N>;
  std::map<std::pair<Key, int>, uint32_t> m;

  static Key Mask(Key k, int len) {
    detail::MaskKey(k, len);
    return k;
  }
  static bool Within(const Key& k, int len, const Key& rk, int rl) {
    return len >= rl && Mask(k, rl) == rk;
  }
  bool Longest(const Key& k, int maxlen, int* mlen, uint32_t* v) const {
    for (int l = maxlen; l >= 0; l--) {
      auto it = m.find({Mask(k, l), l});
      if (it != m.end()) {
        *mlen = l;
        *v = it->second;
        return true;
      }
    }
    return false;
  }
};

// Random prefixes that cluster the way routing tables do (many siblings and
// nested prefixes under a few bases, some deep and some lone), so that the
// trie splits, compresses, merges and turns nodes into leaves.
template <int N>
class Gen {
 public:
  using Key = std::array<uint8_t, N>;
  explicit Gen(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 24; i++) {
      Key b{};
      for (auto& x : b) x = static_cast<uint8_t>(rng_());
      // A few bases share leading bytes, for deep common paths.
      if (i % 3 == 1) b[0] = bases_[0].first[0];
      if (i % 3 == 2 && N == 16) std::copy_n(bases_[0].first.begin(), 6, b.begin());
      bases_.push_back({b, static_cast<int>(rng_() % (8 * N / 2))});
    }
  }
  std::pair<Key, int> Prefix() {
    const auto& [base, blen] = bases_[rng_() % bases_.size()];
    Key k = base;
    // Randomize the bits past the base (zero bytes as often as not, as in
    // real tables), then pick a length.
    for (int i = blen / 8; i < N; i++) {
      const uint8_t r = rng_() % 2 ? 0 : static_cast<uint8_t>(rng_());
      const int keep = std::max(0, blen - 8 * i);
      const uint8_t mask = keep >= 8 ? 0xFF : static_cast<uint8_t>(0xFF00u >> keep);
      k[i] = static_cast<uint8_t>((k[i] & mask) | (r & ~mask));
    }
    int len;
    switch (rng_() % 8) {
      case 0:
        len = static_cast<int>(rng_() % (8 * N + 1));
        break;
      case 1:
        len = std::min(8 * N, blen + static_cast<int>(rng_() % 4));
        break;
      default:
        len = std::min(8 * N, blen + static_cast<int>(rng_() % (8 * N - blen + 1)) / 2 * 2);
    }
    return {Reference<N>::Mask(k, len), len};
  }
  Key Address() {
    auto [k, len] = Prefix();
    for (int i = len / 8; i < N; i++) k[i] = static_cast<uint8_t>(k[i] | (rng_() & 0xFF));
    return k;
  }
  uint32_t Next() { return static_cast<uint32_t>(rng_()); }

 private:
  std::mt19937_64 rng_;
  std::vector<std::pair<Key, int>> bases_;
};

// direct_min: the size at which the trie builds its direct index (0: its
// default, which these tries never reach).
template <int N>
void Differential(uint64_t seed, int ops, size_t direct_min = 0) {
  using Key = std::array<uint8_t, N>;
  PrefixTrie<N, uint32_t> t;
  if (direct_min > 0) t.SetDirectMin(direct_min);
  Reference<N> ref;
  Gen<N> g(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string why;
  for (int i = 0; i < ops && std::chrono::steady_clock::now() < deadline; i++) {
    SCOPED_TRACE(i);
    const uint32_t op = g.Next() % 16;
    auto [k, len] = g.Prefix();
    auto it = ref.m.find({k, len});
    if (op < 7) {  // insert
      bool inserted;
      uint32_t* v = t.Insert(k, len, i, &inserted);
      ASSERT_EQ(inserted, it == ref.m.end());
      ASSERT_EQ(*v, inserted ? static_cast<uint32_t>(i) : it->second);
      *v = i;
      if (!inserted) t.Changed(k, len);
      ref.m[{k, len}] = i;
    } else if (op < 12) {  // erase (mostly of stored prefixes, so the trie shrinks too)
      if (op < 10 && !ref.m.empty()) {
        it = ref.m.lower_bound({k, len});
        if (it == ref.m.end()) it = ref.m.begin();
        std::tie(k, len) = it->first;
      }
      uint32_t old = 0;
      ASSERT_EQ(t.Erase(k, len, &old), it != ref.m.end());
      if (it != ref.m.end()) {
        ASSERT_EQ(old, it->second);
        ref.m.erase(it);
      }
    } else if (op < 13) {  // exact, and a probe walked to its end finds the same
      const uint32_t* v = t.Find(k, len);
      ASSERT_EQ(v != nullptr, it != ref.m.end());
      uint32_t fv = 0;
      ASSERT_EQ(t.FindValue(k, len, &fv), v != nullptr);
      if (v) {
        ASSERT_EQ(*v, it->second);
        ASSERT_EQ(fv, *v);
      }
      typename PrefixTrie<N, uint32_t>::Probe p;
      t.ProbeStart(k, len, &p);
      const uint32_t* found = nullptr;
      for (int step = 0; step < 4 * N + 4 && found == nullptr; step++) {
        found = t.ProbeStep(k, len, &p);
      }
      ASSERT_EQ(found, t.HasDirect() && len > 16 ? v : nullptr);
    } else {  // longest match of an address, up to a random length
      const Key a = g.Address();
      const int maxlen = op == 13 ? static_cast<int>(g.Next() % (8 * N + 1)) : 8 * N;
      int ml = -1, rl = -1;
      uint32_t rv = 0;
      const uint32_t* v = t.Longest(a, maxlen, &ml);
      ASSERT_EQ(v != nullptr, ref.Longest(a, maxlen, &rl, &rv));
      if (v != nullptr) {
        ASSERT_EQ(ml, rl);
        ASSERT_EQ(*v, rv);
      }
      if (maxlen == 8 * N) {
        // The full-length match, through the cold index where it is fresh.
        uint32_t mv = 0;
        ASSERT_EQ(t.Match(a, &mv, &ml), v != nullptr);
        if (v != nullptr) {
          ASSERT_EQ(ml, rl);
          ASSERT_EQ(mv, rv);
        }
      }
    }
    // Rebuilding at random moments leaves chunks of every age: fresh ones
    // answer, and writes after a rebuild make some stale again.
    if (g.Next() % 256 == 0) t.Settle();
    ASSERT_EQ(t.size(), ref.m.size());
    if (i % 10000 == 0) {
      ASSERT_TRUE(t.Check(&why)) << why;
    }
    if (i % 500 == 0) {
      // A range walk with a start bound against the filtered reference.
      auto [rk, rl] = g.Prefix();
      rl = std::min(rl, static_cast<int>(g.Next() % (8 * N / 2 + 1)));
      rk = Reference<N>::Mask(rk, rl);
      std::vector<std::pair<Key, int>> want, got;
      // The prefixes within a range are one run of the sorted reference.
      for (auto r = ref.m.lower_bound({rk, rl});
           r != ref.m.end() && Reference<N>::Within(r->first.first, r->first.second, rk, rl); ++r) {
        want.push_back(r->first);
      }
      // The bound: none, a stored prefix of the range (a page cursor), or
      // any prefix at all.
      std::pair<Key, int> from{};
      const uint32_t mode = g.Next() % 3;
      if (mode == 1 && !want.empty()) from = want[g.Next() % want.size()];
      if (mode == 2) {
        // Any prefix, but on the paths of stored ones: one of them cut short
        // or extended.
        from = want.empty() ? g.Prefix() : want[g.Next() % want.size()];
        from.second = static_cast<int>(g.Next() % (8 * N + 1));
        from.first = Reference<N>::Mask(from.first, from.second);
      }
      const bool bounded = mode != 0;
      if (bounded) want.erase(want.begin(), std::lower_bound(want.begin(), want.end(), from));
      t.Walk(&rk, rl, bounded ? &from.first : nullptr, from.second,
             [&](const Key& key, int l, const uint32_t&) {
               got.push_back({key, l});
               return true;
             });
      ASSERT_EQ(got, want);
    }
  }
  ASSERT_TRUE(t.Check(&why)) << why;
  std::vector<std::pair<Key, int>> all;
  t.Walk(nullptr, 0, nullptr, 0, [&](const Key& key, int l, const uint32_t&) {
    all.push_back({key, l});
    return all.size() < 5000;  // a stopped walk stops
  });
  ASSERT_EQ(all.size(), std::min<size_t>(5000, ref.m.size()));
  size_t j = 0;
  for (auto it = ref.m.begin(); j < all.size(); ++it, ++j) ASSERT_EQ(all[j], it->first);
}

TEST(PrefixTrieTest, MatchesReferenceIPv4) {
  Differential<4>(1, 250000);
}
TEST(PrefixTrieTest, MatchesReferenceIPv6) {
  Differential<16>(2, 250000);
}

// The same with the direct index of the first two bytes: built from the
// start, and built once the trie has grown a little (after which the index
// is maintained through every insert and erase; Check compares each entry
// with one computed afresh).
TEST(PrefixTrieTest, MatchesReferenceWithDirectIndex) {
  for (size_t direct_min : {1, 3000}) {
    SCOPED_TRACE(direct_min);
    Differential<4>(4, 60000, direct_min);
    Differential<16>(5, 60000, direct_min);
  }
}

// The cold index against the trie's own descent (longest match, and exact
// search of the prefixes over each address), address by address over
// whole /16s, in the shapes that matter to it: a default route and short
// prefixes painted under longer ones, run boundaries, /25+ that send a slot
// back to the trie, a value too large for a leaf (its /16 is left to the
// trie), and writes after a rebuild, which must show at once.
TEST(PrefixTrieTest, ColdIndexAnswersAsTrie) {
  using Key = PrefixTrie<4, uint32_t>::Key;
  struct Op {
    Key k;
    int len;
    uint32_t v;  // 0: erase
  };
  const std::vector<Op> ops = {
      {{0, 0, 0, 0}, 0, 1},          {{10, 0, 0, 0}, 8, 2},    {{10, 1, 0, 0}, 16, 3},
      {{10, 1, 0, 0}, 17, 4},        {{10, 1, 64, 0}, 18, 5},  {{10, 1, 66, 0}, 24, 6},
      {{10, 1, 66, 128}, 25, 7},     {{10, 1, 255, 0}, 24, 8}, {{10, 2, 7, 9}, 32, 9},
      {{10, 3, 0, 0}, 20, 1u << 30}, {{10, 4, 0, 0}, 15, 10},  {{10, 4, 0, 0}, 23, 11},
      {{10, 1, 64, 0}, 18, 0},       {{10, 1, 0, 0}, 16, 0},   {{10, 0, 0, 0}, 8, 12},
  };
  PrefixTrie<4, uint32_t> t;
  t.SetDirectMin(1);
  auto check = [&](size_t step) {
    std::string why;
    ASSERT_TRUE(t.Check(&why)) << why;
    for (unsigned t16 : {0x0A00u, 0x0A01u, 0x0A02u, 0x0A03u, 0x0A04u, 0x0A05u, 0x0B00u}) {
      for (unsigned low = 0; low < 65536; low += 37) {
        const Key a{static_cast<uint8_t>(t16 >> 8), static_cast<uint8_t>(t16),
                    static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low)};
        int tl = -1, ml = -1;
        uint32_t mv = 0;
        const uint32_t* tv = t.Longest(a, 32, &tl);
        ASSERT_EQ(t.Match(a, &mv, &ml), tv != nullptr) << step << " " << t16 << " " << low;
        if (tv != nullptr) {
          ASSERT_EQ(ml, tl) << step << " " << t16 << " " << low;
          ASSERT_EQ(mv, *tv) << step << " " << t16 << " " << low;
        }
        // Exact search of the prefixes of every length over the address.
        for (int len = 17; len <= 32; len++) {
          Key p = a;
          detail::MaskKey(p, len);
          const uint32_t* want = t.Find(p, len);
          uint32_t got = 0;
          ASSERT_EQ(t.FindValue(p, len, &got), want != nullptr) << step << " " << low << "/" << len;
          if (want != nullptr) {
            ASSERT_EQ(got, *want);
          }
        }
      }
    }
  };
  for (size_t i = 0; i < ops.size(); i++) {
    const Op& op = ops[i];
    if (op.v == 0) {
      uint32_t old;
      ASSERT_TRUE(t.Erase(op.k, op.len, &old));
    } else {
      bool inserted;
      uint32_t* v = t.Insert(op.k, op.len, op.v, &inserted);
      if (!inserted) {
        *v = op.v;
        t.Changed(op.k, op.len);
      }
    }
    ASSERT_GT(t.StaleChunks(), 0u) << i;
    check(i);  // stale where written, fresh elsewhere
    t.Settle();
    ASSERT_EQ(t.StaleChunks(), 0u);
    check(i);
  }
}

// The same for IPv6, whose /16 blocks nest 8-bit chunks down to /64: a
// default route, prefixes ending on and between byte boundaries nested
// through every level, single prefixes below a slot (records) and lone
// paths that let a chunk skip bytes, under and beside covering prefixes,
// /65 and longer (their /64 slot goes back to the trie), a /16 of one
// prefix, a /16 that is only its own /16, a value too large for a leaf,
// and writes after a rebuild, /16 and shorter ones included. Addresses are
// the bounds of every written prefix and their neighbours, and mutations
// of them byte by byte past a random depth.
TEST(PrefixTrieTest, ColdIndexAnswersAsTrieIPv6) {
  using Key = PrefixTrie<16, uint32_t>::Key;
  struct Op {
    const char* addr;
    int len;
    uint32_t v;  // 0: erase
  };
  const std::vector<Op> ops = {
      {"::", 0, 1},
      {"2001:db8::", 32, 2},
      {"2001:db8::", 29, 3},
      {"2001:db8:8000::", 33, 4},
      {"2001:db8:ff00::", 40, 5},
      {"2001:db8:ff00::", 41, 6},
      {"2001:db8:ff00::", 48, 7},
      {"2001:db8:ff00:ab00::", 56, 8},
      {"2001:db8:ff00:ab00::", 64, 9},
      {"2001:db8:ff00:ab00::1", 128, 10},
      {"2001:db8:ff00:ab01:8000::", 65, 11},
      {"2001:db8:ff00:ab00:0:0:0:fffe", 127, 12},
      {"2001:db8:ff00:ac00::", 49, 13},
      {"2001:db8:17:1::", 64, 14},  // a lone path: the chunk below skips
      {"2001:db8:17:2::", 64, 15},
      {"2001:db8:17::", 48, 16},  // covers the skipped path
      {"2001:db8:42::", 47, 17},  // a record under a /40 slot
      {"2001:db9:1::", 48, 18},   // nothing between it and the /0
      {"2c0f:f000::", 20, 19},    // the only prefix of its /16
      {"2a00::", 16, 20},         // a /16 that is only itself
      {"2400:cb00::", 32, 1u << 30},
      {"2001:db8:ff00::", 41, 0},
      {"2001:db8:17::", 48, 0},
      {"2000::", 3, 21},  // covers many /16s, after a rebuild
      {"2001:db8::", 29, 22},
      {"::", 0, 0},
      {"2001:db8:ff00:ab00::1", 128, 0},
      {"2001::", 16, 23},
  };
  auto parse = [](const char* s) { return IPAddr::MustParse(s).As16(); };
  PrefixTrie<16, uint32_t> t;
  t.SetDirectMin(1);
  std::mt19937_64 rng(7);
  auto check = [&](size_t step) {
    std::string why;
    ASSERT_TRUE(t.Check(&why)) << why;
    std::vector<Key> probes;
    for (const Op& op : ops) {
      Key lo = parse(op.addr), hi = lo;
      for (int bit = op.len; bit < 128; bit++) hi[bit / 8] |= uint8_t(0x80 >> (bit % 8));
      Key below = lo, above = hi;
      for (int i = 15; i >= 0 && below[i]-- == 0; i--) {
      }
      for (int i = 15; i >= 0 && ++above[i] == 0; i--) {
      }
      for (const Key& k : {lo, hi, below, above}) {
        probes.push_back(k);
        for (int m = 0; m < 24; m++) {
          Key x = k;
          for (size_t i = 2 + rng() % 14; i < 16; i++) {
            const uint8_t picks[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff, k[i]};
            x[i] = picks[rng() % std::size(picks)];
          }
          probes.push_back(x);
        }
      }
    }
    for (const Key& a : probes) {
      const std::string at = IPAddr::From16(a).String();
      int tl = -1, ml = -1;
      uint32_t mv = 0;
      const uint32_t* tv = t.Longest(a, 128, &tl);
      ASSERT_EQ(t.Match(a, &mv, &ml), tv != nullptr) << step << " " << at;
      if (tv != nullptr) {
        ASSERT_EQ(ml, tl) << step << " " << at;
        ASSERT_EQ(mv, *tv) << step << " " << at;
      }
      // Exact search of the prefixes over the address at the lengths
      // written and their neighbours.
      for (const Op& op : ops) {
        for (int len = std::max(17, op.len - 1); len <= std::min(128, op.len + 1); len++) {
          Key p = a;
          detail::MaskKey(p, len);
          const uint32_t* want = t.Find(p, len);
          uint32_t got = 0;
          ASSERT_EQ(t.FindValue(p, len, &got), want != nullptr) << step << " " << at << "/" << len;
          if (want != nullptr) {
            ASSERT_EQ(got, *want) << step << " " << at << "/" << len;
          }
        }
      }
    }
  };
  for (size_t i = 0; i < ops.size(); i++) {
    const Op& op = ops[i];
    const Key k = parse(op.addr);
    if (op.v == 0) {
      uint32_t old;
      ASSERT_TRUE(t.Erase(k, op.len, &old)) << i;
    } else {
      bool inserted;
      uint32_t* v = t.Insert(k, op.len, op.v, &inserted);
      if (!inserted) {
        *v = op.v;
        t.Changed(k, op.len);
      }
    }
    ASSERT_GT(t.StaleChunks(), 0u) << i;
    check(i);  // stale where written, fresh elsewhere
    t.Settle();
    ASSERT_EQ(t.StaleChunks(), 0u);
    check(i);
  }
}

// Regions that a /16's block takes 16 bits at a time (several /32s and
// what they hold under one /24, a /40 region below skipped bytes), regions
// whose slots come near the most one such step holds, either way of it,
// and a /16 with a child under most of its /24s. Each shape is checked
// after a rebuild: match and exact search through the index against the
// trie's own, at the bounds of every prefix, their neighbours and random
// addresses within.
TEST(PrefixTrieTest, ColdIndexWideRegionsIPv6) {
  using Key = PrefixTrie<16, uint32_t>::Key;
  using Pfx = std::pair<Key, int>;
  auto at = [](const char* s, int len) -> Pfx { return {IPAddr::MustParse(s).As16(), len}; };
  // A /32 and, every other /40 of it from its start, n prefixes of length len.
  auto block = [](int n, int len) {
    std::vector<Pfx> out = {{IPAddr::MustParse("2001:db8::").As16(), 32}};
    for (int i = 0; i < n; i++) {
      Key k = out[0].first;
      k[4] = static_cast<uint8_t>(2 * i);
      out.push_back({k, len});
    }
    return out;
  };
  struct Shape {
    const char* name;
    std::vector<Pfx> pfx;
  };
  std::vector<Shape> shapes = {
      {"blocks beside a /29 under one /24",
       {at("2001:db8::", 29), at("2001:db8::", 32), at("2001:db8:100::", 40),
        at("2001:db8:100::", 48), at("2001:db8:101::", 48), at("2001:db8:1ff::", 44),
        at("2001:db8:200:ab00::", 56), at("2001:dbc::", 32), at("2001:dbc:7::", 48),
        at("2001:dbc:7:100::", 56), at("2001:dbd:8000::", 33), at("2001:db8:300::", 47),
        at("2001:db8:400::", 42), at("2001:db8:400:1::", 64)}},
      {"a /40 region below two skipped bytes",
       {at("2001:db8:ab12::", 48), at("2001:db8:ab12:3400::", 56), at("2001:db8:ab12:3456::", 64),
        at("2001:db8:ab13::", 48), at("2001:db8:ab80::", 41), at("2001:db8:abff:ff00::", 56)}},
  };
  // Runs and children on either side of what one wide step holds, under a
  // /29 that keeps the /24 from skipping to the /32: n /40s make 2n + 3
  // runs, a /40 right after the last one more run, a /64 a child; n /48s
  // make n children.
  struct Runs {
    int n;
    const char* extra;
  };
  for (const Runs& r : std::vector<Runs>{{20, "2001:db8:1:1::/64"},
                                         {30, nullptr},
                                         {30, "2001:db8:3b00::/40"},
                                         {30, "2001:db8:1:1::/64"},
                                         {40, nullptr}}) {
    Shape runs{"/40 runs under a /32", block(r.n, 40)};
    runs.pfx.push_back(at("2001:db0::", 29));
    if (r.extra != nullptr) {
      const IPPrefix x = IPPrefix::MustParse(r.extra);
      runs.pfx.push_back({x.Addr().As16(), x.Bits()});
    }
    shapes.push_back(runs);
  }
  for (int n : {40, 60, 61}) {
    Shape kids{"/48 records under a /32", block(n, 48)};
    kids.pfx.push_back(at("2001:db8::", 29));
    shapes.push_back(kids);
  }
  Shape wide_root{"a child under most /24s of a /16", {at("2a02::", 16)}};
  for (int i = 0; i < 200; i += 2) {
    Key k = IPAddr::MustParse("2a02::").As16();
    k[2] = static_cast<uint8_t>(i);
    k[3] = 0x10;
    wide_root.pfx.push_back({k, 32});
    k[5] = 0x01;
    wide_root.pfx.push_back({k, 48});
    if (i % 6 == 0) wide_root.pfx.push_back({k, 24});
  }
  shapes.push_back(wide_root);

  std::mt19937_64 rng(11);
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(shape.pfx.size()) + " prefixes");
    PrefixTrie<16, uint32_t> t;
    t.SetDirectMin(1);
    for (size_t i = 0; i < shape.pfx.size(); i++) {
      Key k = shape.pfx[i].first;
      detail::MaskKey(k, shape.pfx[i].second);
      bool inserted;
      t.Insert(k, shape.pfx[i].second, static_cast<uint32_t>(i + 1), &inserted);
    }
    t.Settle();
    std::string why;
    ASSERT_TRUE(t.Check(&why)) << why;
    std::vector<Key> probes;
    for (auto [lo, len] : shape.pfx) {
      detail::MaskKey(lo, len);
      Key hi = lo;
      for (int bit = len; bit < 128; bit++) hi[bit / 8] |= uint8_t(0x80 >> (bit % 8));
      Key below = lo, above = hi;
      for (int i = 15; i >= 0 && below[i]-- == 0; i--) {
      }
      for (int i = 15; i >= 0 && ++above[i] == 0; i--) {
      }
      for (const Key& k : {lo, hi, below, above}) {
        probes.push_back(k);
        Key x = k;
        for (int bit = len; bit < 128; bit++) {
          if (rng() & 1) x[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
        }
        probes.push_back(x);
      }
    }
    for (const Key& a : probes) {
      const std::string where = IPAddr::From16(a).String();
      int tl = -1, ml = -1;
      uint32_t mv = 0;
      const uint32_t* tv = t.Longest(a, 128, &tl);
      ASSERT_EQ(t.Match(a, &mv, &ml), tv != nullptr) << where;
      if (tv != nullptr) {
        ASSERT_EQ(ml, tl) << where;
        ASSERT_EQ(mv, *tv) << where;
      }
      for (int len = 17; len <= 64; len++) {
        Key p = a;
        detail::MaskKey(p, len);
        const uint32_t* want = t.Find(p, len);
        uint32_t got = 0;
        ASSERT_EQ(t.FindValue(p, len, &got), want != nullptr) << where << "/" << len;
        if (want != nullptr) {
          ASSERT_EQ(got, *want) << where << "/" << len;
        }
      }
    }
  }
}

// The direct index comes with size and goes when the trie shrinks to half
// of it, and answers the same as the descent from the root.
TEST(PrefixTrieTest, DirectIndexFollowsSize) {
  PrefixTrie<4, uint32_t> t;
  t.SetDirectMin(1000);
  Gen<4> g(6);
  std::vector<std::pair<PrefixTrie<4, uint32_t>::Key, int>> added;
  while (added.size() < 1200) {
    auto p = g.Prefix();
    bool inserted;
    t.Insert(p.first, p.second, static_cast<uint32_t>(added.size()), &inserted);
    if (inserted) added.push_back(p);
    ASSERT_EQ(t.HasDirect(), t.size() >= 1000) << t.size();
  }
  std::string why;
  ASSERT_TRUE(t.Check(&why)) << why;
  while (!added.empty()) {
    uint32_t old;
    ASSERT_TRUE(t.Erase(added.back().first, added.back().second, &old));
    added.pop_back();
    ASSERT_EQ(t.HasDirect(), t.size() >= 500) << t.size();
  }
  ASSERT_TRUE(t.Check(&why)) << why;
}

// Filling a trie and emptying it again leaves a valid, empty trie that can be
// filled again (freed nodes and leaves are reused).
TEST(PrefixTrieTest, DrainsAndRefills) {
  PrefixTrie<16, uint32_t> t;
  Gen<16> g(3);
  std::vector<std::pair<PrefixTrie<16, uint32_t>::Key, int>> added;
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 20000; i++) {
      auto p = g.Prefix();
      bool inserted;
      t.Insert(p.first, p.second, i, &inserted);
      if (inserted) added.push_back(p);
    }
    std::shuffle(added.begin(), added.end(), std::mt19937(round));
    for (const auto& [k, len] : added) {
      uint32_t old;
      ASSERT_TRUE(t.Erase(k, len, &old));
    }
    added.clear();
    std::string why;
    ASSERT_TRUE(t.Check(&why)) << why;
    ASSERT_EQ(t.size(), 0u);
    int visits = 0;
    t.Walk(nullptr, 0, nullptr, 0, [&](const auto&, int, const uint32_t&) { return ++visits > 0; });
    ASSERT_EQ(visits, 0);
  }
}

IPPrefix P(std::string_view s) {
  return IPPrefix::MustParse(s);
}

Path MakePath(std::string_view peer, std::string_view nh, uint32_t path_id = 0) {
  Path p;
  p.Peer = IPAddr::MustParse(peer);
  p.NextHop = IPAddr::MustParse(nh);
  p.ASPath = Intern("65001 65002");
  p.Origin = Intern("i");
  p.PathID = path_id;
  return p;
}

// Where Insert stores a prefix and what Get finds it under.
TEST(TrieTest, CanonicalStorage) {
  struct Case {
    const char* name;
    IPPrefix insert;
    IPPrefix get;
    bool found;
    size_t count4, count6;
  };
  const Case cases[] = {
      {"host bits cleared", P("10.1.2.3/8"), P("10.0.0.0/8"), true, 1, 0},
      {"same entry through host bits", P("10.0.0.0/8"), P("10.9.9.9/8"), true, 1, 0},
      {"other length is another entry", P("10.0.0.0/8"), P("10.0.0.0/9"), false, 1, 0},
      {"mapped prefix is IPv6", P("::ffff:10.0.0.0/104"), P("10.0.0.0/8"), false, 0, 1},
      {"mapped prefix found as IPv6", P("::ffff:10.0.0.0/104"), P("::ffff:10.1.0.0/104"), true, 0,
       1},
      {"default route", P("0.0.0.0/0"), P("1.2.3.4/0"), true, 1, 0},
      {"IPv6 default is not IPv4", P("::/0"), P("0.0.0.0/0"), false, 0, 1},
      {"invalid prefix ignored", IPPrefix(), IPPrefix(), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trie t;
    t.Insert(c.insert, Entry{{MakePath("192.0.2.1", "192.0.2.9")}});
    EXPECT_EQ(t.Get(c.get).has_value(), c.found);
    EXPECT_EQ(t.Count4(), c.count4);
    EXPECT_EQ(t.Count6(), c.count6);
    EXPECT_EQ(t.Delete(c.get), c.found);
  }
}

// Every field of a path survives the compact storage, including the values
// that the packing could confuse: the zero time against the epoch, the top
// generation, zones, and an absent peer next to a present one.
TEST(TrieTest, PathsRoundTrip) {
  Path full = MakePath("fe80::1", "2001:db8::1", 7);
  full.Peer = full.Peer.WithZone("eth0");
  full.Communities = Intern("65001:1 65001:2");
  full.LargeCommunities = Intern("65001:1:1");
  full.LocalPref = 4'000'000'000u;
  full.MED = 1;
  full.Best = true;
  full.Received = Timestamp::FromUnixNanos(1'700'000'000'123'456'789);
  full.Gen = UINT64_MAX;
  Path epoch = MakePath("fe80::1", "::", 0);
  epoch.Received = Timestamp::FromUnixNanos(0);
  Path polled;  // no peer, no texts, zero time
  polled.NextHop = IPAddr::MustParse("192.0.2.1");
  const PathList paths = {full, epoch, polled};

  Trie t;
  t.Insert(P("2001:db8::/32"), Entry{paths});
  auto got = t.Get(P("2001:db8::/32"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Paths, paths);
  EXPECT_TRUE(got->Paths[2].Received.IsZero());
  EXPECT_FALSE(got->Paths[1].Received.IsZero());
}

TEST(TrieTest, InsertAppendDelete) {
  Trie t;
  const Path a = MakePath("192.0.2.1", "192.0.2.9", 0), b = MakePath("192.0.2.2", "192.0.2.9", 1);
  EXPECT_EQ(t.PathCount(P("10.0.0.0/8")), 0u);
  t.Append(P("10.0.0.0/8"), a);
  t.Append(P("10.0.0.0/8"), b);
  EXPECT_EQ(t.Get(P("10.0.0.0/8"))->Paths, (PathList{a, b}));
  EXPECT_EQ(t.PathCount(P("10.1.2.3/8")), 2u);
  t.Insert(P("10.0.0.0/8"), Entry{{b}});  // overwrites the whole entry
  EXPECT_EQ(t.Get(P("10.0.0.0/8"))->Paths, (PathList{b}));
  t.Insert(P("10.0.0.0/8"), Entry{});  // an empty entry stores nothing
  EXPECT_FALSE(t.Get(P("10.0.0.0/8")));
  EXPECT_EQ(t.Count4(), 0u);
  EXPECT_FALSE(t.Delete(P("10.0.0.0/8")));

  Trie moved = std::move(t);
  t.Append(P("10.0.0.0/8"), a);  // a moved-from trie is usable again
  EXPECT_EQ(t.Count4(), 1u);
}

TEST(TrieTest, MatchAndWalks) {
  Trie t;
  for (const char* s : {"10.0.0.0/8", "10.0.0.0/16", "10.0.1.0/24", "10.1.0.0/16", "2001:db8::/32",
                        "192.0.2.0/24", "::ffff:10.0.0.0/104"}) {
    t.Append(P(s), MakePath("192.0.2.1", "192.0.2.9"));
  }
  struct Match {
    IPPrefix query;
    const char* want;  // nullptr: none
  };
  const Match matches[] = {
      {P("10.1.2.3/32"), "10.1.0.0/16"},
      {P("10.2.0.1/32"), "10.0.0.0/8"},
      {P("10.0.1.0/23"), "10.0.0.0/16"},
      {P("10.0.0.0/7"), nullptr},
      {P("192.0.3.1/32"), nullptr},
      {P("2001:db8:1::1/128"), "2001:db8::/32"},
      {P("::ffff:10.1.2.3/128"), "::ffff:10.0.0.0/104"},
  };
  for (const auto& m : matches) {
    SCOPED_TRACE(m.query.String());
    IPPrefix got;
    auto e = t.LongestMatch(m.query, &got);
    EXPECT_EQ(e.has_value(), m.want != nullptr);
    if (m.want) {
      EXPECT_EQ(got, P(m.want));
    }
  }

  std::vector<std::string> walked;
  auto collect = [&](const IPPrefix& p, const Entry& e) {
    EXPECT_EQ(e.Paths.size(), 1u);
    walked.push_back(p.String());
    return true;
  };
  t.WalkSubnets(P("10.0.0.0/8"), collect);
  EXPECT_EQ(walked,
            (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/16", "10.0.1.0/24", "10.1.0.0/16"}));
  walked.clear();
  t.WalkAll(collect);
  EXPECT_EQ(walked,
            (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/16", "10.0.1.0/24", "10.1.0.0/16",
                                      "192.0.2.0/24", "::ffff:10.0.0.0/104", "2001:db8::/32"}));
  int seen = 0;
  t.WalkAll([&](const IPPrefix&, const Entry&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace vizo::rib
