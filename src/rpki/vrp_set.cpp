#include "rpki/vrp_set.h"

extern "C" {
#include <rtrlib/rtrlib.h>
}

#include <algorithm>

namespace vizo::rpki {
namespace {

using U128 = unsigned __int128;

template <typename A>
constexpr int kWidth = sizeof(A) * 8;

template <typename A>
A MaskOf(int bits) {
  return bits == 0 ? A{0} : static_cast<A>(~A{0} << (kWidth<A> - bits));
}

uint32_t KeyOf4(const IPAddr& a) {
  return a.V4();
}
U128 KeyOf6(const IPAddr& a) {
  return U128{a.Hi()} << 64 | a.Lo();
}

IPAddr AddrOf(uint32_t key) {
  return IPAddr::From4(key);
}
IPAddr AddrOf(U128 key) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 16; i++) b[i] = static_cast<uint8_t>(key >> (120 - 8 * i));
  return IPAddr::From16(b);
}

// Whether a covering VRP makes the route valid under our rules.
bool Matches(uint32_t vrp_asn, uint8_t vrp_max, int route_bits, std::optional<uint32_t> origin) {
  return origin && *origin != 0 && vrp_asn == *origin && route_bits <= vrp_max;
}

// One sample address per this many prefixes: the samples of 500,000 IPv4
// prefixes (125 KB) stay in cache, and a block of 16 IPv4 addresses is one
// cache line.
constexpr size_t kBlock = 16;

}  // namespace

// The VRPs of one family. The distinct prefixes are sorted by (address,
// length); each knows its nearest covering prefix in the set (its parent) and
// its VRPs (ASN, max length). For a route P, let E be the last prefix not
// after P in that order: every prefix covering P lies on E's parent chain,
// because a covering prefix C sorts before P and so C <= E <= P, which puts
// E's address inside C. So a lookup is one search for E and a walk up a
// chain whose length is the nesting depth of the VRPs (a handful), never one
// probe per possible length.
template <typename A>
struct Family {
  struct Entry {
    uint32_t asn;
    uint8_t max;
  };
  std::vector<A> addrs;         // per prefix, sorted
  std::vector<uint8_t> lens;    // per prefix
  std::vector<int32_t> parent;  // per prefix; -1: none covers it
  std::vector<uint32_t> first;  // per prefix and one more: its entries
  std::vector<Entry> entries;
  std::vector<A> samples;  // addrs[0], addrs[kBlock], ...

  size_t Count() const { return entries.size(); }

  size_t Bytes() const {
    return addrs.capacity() * sizeof(A) + lens.capacity() + parent.capacity() * sizeof(int32_t) +
           first.capacity() * sizeof(uint32_t) + entries.capacity() * sizeof(Entry) +
           samples.capacity() * sizeof(A);
  }

  struct Raw {
    A addr;
    uint8_t len, max;
    uint32_t asn;
    auto Key() const { return std::tie(addr, len, asn, max); }
  };

  void Build(std::vector<Raw>& raw) {
    std::sort(raw.begin(), raw.end(), [](const Raw& a, const Raw& b) { return a.Key() < b.Key(); });
    raw.erase(std::unique(raw.begin(), raw.end(),
                          [](const Raw& a, const Raw& b) { return a.Key() == b.Key(); }),
              raw.end());
    entries.reserve(raw.size());
    std::vector<int32_t> open;  // the chain of prefixes covering the one at hand
    for (size_t i = 0; i < raw.size(); i++) {
      const Raw& r = raw[i];
      if (i == 0 || r.addr != raw[i - 1].addr || r.len != raw[i - 1].len) {
        const auto node = static_cast<int32_t>(addrs.size());
        while (!open.empty() && !Covers(open.back(), r.addr, r.len)) open.pop_back();
        parent.push_back(open.empty() ? -1 : open.back());
        open.push_back(node);
        addrs.push_back(r.addr);
        lens.push_back(r.len);
        first.push_back(static_cast<uint32_t>(entries.size()));
      }
      entries.push_back({r.asn, r.max});
    }
    first.push_back(static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < addrs.size(); i += kBlock) samples.push_back(addrs[i]);
  }

  bool Covers(int32_t node, A addr, int len) const {
    return lens[node] <= len && (addr & MaskOf<A>(lens[node])) == addrs[node];
  }

  // The last prefix at or before (addr, len), or -1.
  int32_t Floor(A addr, int len) const {
    const size_t s = std::upper_bound(samples.begin(), samples.end(), addr) - samples.begin();
    if (s == 0) return -1;
    const auto lo = addrs.begin() + static_cast<ptrdiff_t>((s - 1) * kBlock);
    const auto hi = addrs.begin() + static_cast<ptrdiff_t>(std::min(s * kBlock, addrs.size()));
    auto i = static_cast<int32_t>(std::upper_bound(lo, hi, addr) - addrs.begin()) - 1;
    while (i >= 0 && addrs[i] == addr && lens[i] > len) i--;
    return i;
  }

  // The most specific prefix covering (addr, len), or -1.
  int32_t Covering(A addr, int len) const {
    int32_t i = Floor(addr, len);
    while (i >= 0 && !Covers(i, addr, len)) i = parent[i];
    return i;
  }

  State Validate(A addr, int len, std::optional<uint32_t> origin) const {
    int32_t i = Covering(addr, len);
    if (i < 0) return State::kNotFound;
    for (; i >= 0; i = parent[i]) {
      for (uint32_t e = first[i]; e < first[i + 1]; e++) {
        if (Matches(entries[e].asn, entries[e].max, len, origin)) return State::kValid;
      }
    }
    return State::kInvalid;
  }

  void Explain(A addr, int len, std::optional<uint32_t> origin, Explanation& out) const {
    for (int32_t i = Covering(addr, len); i >= 0; i = parent[i]) {
      const IPPrefix p = IPPrefix::From(AddrOf(addrs[i]), lens[i]);
      for (uint32_t e = first[i]; e < first[i + 1]; e++) {
        const Entry& v = entries[e];
        (Matches(v.asn, v.max, len, origin) ? out.matched : out.unmatched)
            .push_back(VRP{p, v.max, v.asn});
      }
    }
  }
};

struct VRPSet::Table {
  Family<uint32_t> v4;
  Family<U128> v6;
};

std::string_view StateName(State s) {
  switch (s) {
    case State::kValid:
      return "valid";
    case State::kInvalid:
      return "invalid";
    case State::kNotFound:
      break;
  }
  return "not-found";
}

std::optional<State> ParseState(std::string_view s) {
  if (s == "valid") return State::kValid;
  if (s == "invalid") return State::kInvalid;
  if (s == "not-found") return State::kNotFound;
  return std::nullopt;
}

VRP VRPSet::FromRecord(const void* record) {
  const pfx_record& r = *static_cast<const pfx_record*>(record);
  IPAddr a;
  if (r.prefix.ver == LRTR_IPV4) {
    a = IPAddr::From4(r.prefix.u.addr4.addr);
  } else {
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < 16; i++) {
      b[i] = static_cast<uint8_t>(r.prefix.u.addr6.addr[i / 4] >> (24 - 8 * (i % 4)));
    }
    a = IPAddr::From16(b);
  }
  return VRP{IPPrefix::From(a, r.min_len), r.max_len, r.asn};
}

VRPSet::VRPSet() : table_(std::make_unique<Table>()) {}
VRPSet::~VRPSet() = default;

std::shared_ptr<const VRPSet> VRPSet::Empty() {
  static const std::shared_ptr<const VRPSet> empty(new VRPSet());
  return empty;
}

std::shared_ptr<const VRPSet> VRPSet::Build(std::span<const VRP> vrps) {
  std::vector<Family<uint32_t>::Raw> raw4;
  std::vector<Family<U128>::Raw> raw6;
  for (const VRP& v : vrps) {
    if (!v.Prefix.IsValid() || !v.Prefix.IsCanonical()) continue;
    const IPAddr a = v.Prefix.Addr();
    const auto len = static_cast<uint8_t>(v.Prefix.Bits());
    if (v.MaxLength < len || v.MaxLength > a.BitLen()) continue;
    if (a.Is4()) {
      raw4.push_back({KeyOf4(a), len, v.MaxLength, v.ASN});
    } else {
      raw6.push_back({KeyOf6(a), len, v.MaxLength, v.ASN});
    }
  }
  std::shared_ptr<VRPSet> set(new VRPSet());
  set->table_->v4.Build(raw4);
  set->table_->v6.Build(raw6);
  set->count4_ = set->table_->v4.Count();
  set->count6_ = set->table_->v6.Count();
  return set;
}

State VRPSet::Validate(const IPPrefix& route, std::optional<uint32_t> origin) const {
  const IPAddr a = route.Addr();
  const int len = route.Bits();
  if (!route.IsValid()) return State::kNotFound;
  if (a.Is4()) return table_->v4.Validate(KeyOf4(a) & MaskOf<uint32_t>(len), len, origin);
  return table_->v6.Validate(KeyOf6(a) & MaskOf<U128>(len), len, origin);
}

Explanation VRPSet::Explain(const IPPrefix& route, std::optional<uint32_t> origin) const {
  Explanation out;
  const IPAddr a = route.Addr();
  const int len = route.Bits();
  if (route.IsValid()) {
    if (a.Is4()) {
      table_->v4.Explain(KeyOf4(a) & MaskOf<uint32_t>(len), len, origin, out);
    } else {
      table_->v6.Explain(KeyOf6(a) & MaskOf<U128>(len), len, origin, out);
    }
  }
  // Least specific first, as a reader goes from the block down to the route.
  auto order = [](const VRP& x, const VRP& y) {
    return std::tie(x.Prefix, x.MaxLength, x.ASN) < std::tie(y.Prefix, y.MaxLength, y.ASN);
  };
  std::sort(out.matched.begin(), out.matched.end(), order);
  std::sort(out.unmatched.begin(), out.unmatched.end(), order);
  out.state = !out.matched.empty()     ? State::kValid
              : !out.unmatched.empty() ? State::kInvalid
                                       : State::kNotFound;
  return out;
}

size_t VRPSet::Bytes() const {
  return table_->v4.Bytes() + table_->v6.Bytes();
}

}  // namespace vizo::rpki
