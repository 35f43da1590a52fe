// Drives the prefix trie with operations read from the input and checks
// every answer against a sorted map (exact, longest match, ordered range
// walks with a start bound, the full-length match through the cold index
// between rebuilds), and the trie's structure at the end. Coverage
// guidance reaches shapes that the random differential test may not: deep
// compressed paths, splits under leaves, merges after erases.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "rib/entries.h"
#include "rib/prefix_trie.h"

namespace {

using vizo::rib::detail::MaskKey;
using vizo::rib::detail::PrefixTrie;

// A bounded reader: past the end it yields zeros and reports empty.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> in) : in_(in) {}
  bool empty() const { return pos_ >= in_.size(); }
  uint8_t Byte() { return pos_ < in_.size() ? in_[pos_++] : 0; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

template <int N>
struct Fuzz {
  using Key = std::array<uint8_t, N>;
  using Pfx = std::pair<Key, int>;
  PrefixTrie<N, uint32_t> t;
  std::map<Pfx, uint32_t> ref;

  // A prefix: its length, then only the bytes it covers.
  static Pfx Read(Cursor& in) {
    Pfx p{};
    p.second = in.Byte() % (8 * N + 1);
    for (int i = 0; i < (p.second + 7) / 8; i++) p.first[i] = in.Byte();
    MaskKey(p.first, p.second);
    return p;
  }

  void Run(Cursor& in) {
    // Half the inputs run with the direct index of the first two bytes from
    // the start (Check compares each of its entries with a fresh one).
    if (in.Byte() & 1) t.SetDirectMin(0);
    uint32_t serial = 0;
    for (int ops = 0; !in.empty() && ops < 4096; ops++) {
      const uint8_t op = in.Byte() % 6;
      const Pfx p = Read(in);
      auto it = ref.find(p);
      switch (op) {
        case 0:
        case 1: {
          bool inserted;
          uint32_t* v = t.Insert(p.first, p.second, ++serial, &inserted);
          if (inserted != (it == ref.end())) __builtin_trap();
          if (!inserted && *v != it->second) __builtin_trap();
          *v = serial;
          if (!inserted) t.Changed(p.first, p.second);
          ref[p] = serial;
          break;
        }
        case 2: {
          uint32_t old = 0;
          if (t.Erase(p.first, p.second, &old) != (it != ref.end())) __builtin_trap();
          if (it != ref.end()) {
            if (old != it->second) __builtin_trap();
            ref.erase(it);
          }
          break;
        }
        case 3: {
          // Longest match of p's key among prefixes no longer than p.
          int ml = -1;
          const uint32_t* v = t.Longest(p.first, p.second, &ml);
          const uint32_t* want = nullptr;
          int wl = -1;
          for (int l = p.second; l >= 0 && want == nullptr; l--) {
            Key k = p.first;
            MaskKey(k, l);
            if (auto f = ref.find({k, l}); f != ref.end()) {
              want = &f->second;
              wl = l;
            }
          }
          if ((v == nullptr) != (want == nullptr)) __builtin_trap();
          if (v != nullptr && (ml != wl || *v != *want)) __builtin_trap();
          // The full-length match of the same key, which the cold index
          // answers where its chunk is fresh.
          want = nullptr;
          for (int l = 8 * N; l >= 0 && want == nullptr; l--) {
            Key k = p.first;
            MaskKey(k, l);
            if (auto f = ref.find({k, l}); f != ref.end()) {
              want = &f->second;
              wl = l;
            }
          }
          uint32_t mv = 0;
          if (t.Match(p.first, &mv, &ml) != (want != nullptr)) __builtin_trap();
          if (want != nullptr && (ml != wl || mv != *want)) __builtin_trap();
          const uint32_t* exact = t.Find(p.first, p.second);
          if ((exact == nullptr) != (it == ref.end())) __builtin_trap();
          uint32_t fv = 0;
          if (t.FindValue(p.first, p.second, &fv) != (it != ref.end())) __builtin_trap();
          if (it != ref.end() && fv != it->second) __builtin_trap();
          break;
        }
        case 4: {
          // The range p, from a bound read next.
          const Pfx from = Read(in);
          std::vector<Pfx> want, got;
          for (auto r = ref.lower_bound(p); r != ref.end(); ++r) {
            Key k = r->first.first;
            MaskKey(k, p.second);
            if (r->first.second < p.second || k != p.first) break;
            if (r->first >= from) want.push_back(r->first);
          }
          t.Walk(&p.first, p.second, &from.first, from.second,
                 [&](const Key& k, int l, const uint32_t&) {
                   got.push_back({k, l});
                   return true;
                 });
          if (got != want) __builtin_trap();
          break;
        }
        case 5: {
          // A rebuild, then the index's answers for stored prefixes from p
          // on: the match of each one's first address and its exact value.
          t.Settle();
          int n = 0;
          for (auto r = ref.lower_bound(p); r != ref.end() && n < 32; ++r, n++) {
            const auto& [key, len] = r->first;
            uint32_t mv = 0, fv = 0;
            int ml = -1, wl = -1;
            if (!t.Match(key, &mv, &ml)) __builtin_trap();
            const uint32_t* want = t.Longest(key, 8 * N, &wl);
            if (want == nullptr || *want != mv || ml != wl) __builtin_trap();
            if (!t.FindValue(key, len, &fv) || fv != r->second) __builtin_trap();
          }
          break;
        }
      }
      if (t.size() != ref.size()) __builtin_trap();
    }
    std::string why;
    if (!t.Check(&why)) __builtin_trap();
    std::vector<Pfx> all;
    t.Walk(nullptr, 0, nullptr, 0, [&](const Key& k, int l, const uint32_t&) {
      all.push_back({k, l});
      return true;
    });
    size_t i = 0;
    for (const auto& [key, v] : ref) {
      if (i >= all.size() || all[i++] != key) __builtin_trap();
    }
    if (i != all.size()) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor in({data, size});
  if (in.Byte() & 1) {
    Fuzz<16>().Run(in);
  } else {
    Fuzz<4>().Run(in);
  }
  return 0;
}
