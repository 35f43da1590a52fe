/*
 * Draws a random routing table and encodes it as BMP messages in one byte vector. One generator
 * feeds the IPv4 prefixes, the IPv6 prefixes, the origins' attributes and the mapping from prefix
 * to origin, in that order, so adding, removing or moving a draw changes the stream a given seed
 * yields. Nothing after that is random: the views encode the same tables and differ in peer
 * header, import policy and local preference.
 */
#include "full_table.h"

#include <algorithm>
#include <array>
#include <random>
#include <unordered_set>

#include "base/ip.h"
#include "ingest/bmp/wire/builder.h"

namespace vizo::bench {

namespace {

using namespace bmp::wire;
using namespace bmp::wire::build;

// Prefix length weights of a DFZ table.
constexpr std::array<std::pair<int, int>, 16> kV4Len = {{{24, 600},
                                                         {22, 100},
                                                         {23, 80},
                                                         {20, 50},
                                                         {21, 50},
                                                         {19, 30},
                                                         {16, 25},
                                                         {18, 15},
                                                         {17, 10},
                                                         {15, 4},
                                                         {14, 3},
                                                         {13, 2},
                                                         {12, 2},
                                                         {11, 1},
                                                         {10, 1},
                                                         {8, 1}}};
constexpr std::array<std::pair<int, int>, 17> kV6Len = {{{48, 450},
                                                         {32, 120},
                                                         {44, 80},
                                                         {40, 60},
                                                         {36, 40},
                                                         {29, 35},
                                                         {46, 30},
                                                         {47, 25},
                                                         {42, 20},
                                                         {33, 15},
                                                         {34, 15},
                                                         {45, 15},
                                                         {56, 15},
                                                         {64, 10},
                                                         {28, 10},
                                                         {38, 10},
                                                         {30, 10}}};
constexpr uint16_t kV6Tops[] = {0x2001, 0x2400, 0x2401, 0x2402, 0x2403, 0x2404, 0x2600,
                                0x2602, 0x2603, 0x2604, 0x2605, 0x2606, 0x2607, 0x2620,
                                0x2800, 0x2801, 0x2803, 0x2a00, 0x2a01, 0x2a02, 0x2a03,
                                0x2a04, 0x2a05, 0x2a06, 0x2a07, 0x2a0e, 0x2c0f};
constexpr uint32_t kTier1[] = {174,  209,  701,  1299, 2914, 3257, 3320, 3356,
                               3491, 5511, 6453, 6461, 6762, 7018, 12956};
// Policy tags in community form, AS in the upper 16 bits and value in the lower, here 64999:666. A
// route with this one is left out of the post-policy and Loc-RIB views; kPref raises local
// preference there from 100 to 200.
constexpr uint32_t kDrop = 64999u << 16 | 666;
constexpr uint32_t kPref = 64999u << 16 | 200;

// Subtracts the weights in table order from a draw in [0, total) until it goes below zero. With
// kV4Len a draw of 650 leaves 50 after /24 and -50 after the next entry, so the result is 22. The
// weights must have a positive sum, since it is the divisor.
template <size_t N>
int weighted(std::mt19937_64& rng, const std::array<std::pair<int, int>, N>& table) {
  int total = 0;
  for (const auto& [v, w] : table) total += w;
  int x = static_cast<int>(rng() % static_cast<uint64_t>(total));
  for (const auto& [v, w] : table) {
    if ((x -= w) < 0) return v;
  }
  return table.back().first;
}

// One attribute set, shared by the prefixes that assign() maps to it. An empty med leaves the
// attribute out, while a med of 0 is sent.
struct OriginAS {
  uint8_t origin;
  std::vector<uint32_t> path;
  std::optional<uint32_t> med;
  std::vector<uint32_t> comms;
  std::vector<std::array<uint32_t, 3>> lcs;
};

std::vector<OriginAS> makeOrigins(std::mt19937_64& rng, size_t n) {
  std::vector<uint32_t> transit(300);
  for (auto& t : transit) t = rng() % 2 ? 1 + rng() % 64000 : 131072 + rng() % 268928;
  std::vector<OriginAS> out(n);
  for (auto& o : out) {
    // 64495 stops short of the 2-octet documentation and private ranges, 4199999998 short of the
    // 4-octet private range.
    const uint32_t as = rng() % 2 ? 1 + static_cast<uint32_t>(rng() % 64495)
                                  : 131072 + static_cast<uint32_t>(rng() % 4199868927u);
    const int len = 2 + static_cast<int>(rng() % 7);
    o.path.push_back(kTier1[rng() % std::size(kTier1)]);
    for (int i = 0; i < len - 2; ++i) o.path.push_back(transit[rng() % transit.size()]);
    o.path.push_back(as);
    if (rng() % 20 == 0) o.path.insert(o.path.end(), 1 + rng() % 3, as);  // prepending
    const int r = static_cast<int>(rng() % 100);
    o.origin = r < 85 ? 0 : r < 98 ? 2 : 1;
    switch (rng() % 6) {
      case 0:
        o.med = 0;
        break;
      case 1:
        o.med = 10;
        break;
      case 2:
        o.med = static_cast<uint32_t>(rng() % 5000);
        break;
      default:
        break;
    }
    const int nc = static_cast<int>(rng() % 100);
    const int ncomm = nc < 30 ? 0 : nc < 60 ? 1 : nc < 80 ? 2 : nc < 92 ? 3 : 4;
    for (int i = 0; i < ncomm; ++i) {
      // The upper half is the first hop's number, which fits 16 bits throughout kTier1 and is not
      // 64999 there, so a random community cannot be mistaken for kDrop or kPref.
      o.comms.push_back((o.path[0] & 0xffff) << 16 | static_cast<uint32_t>(rng() % 65536));
    }
    // One draw decides both tags, so a route gets at most one: 5% kDrop, 20% kPref. It comes on
    // top of the ncomm communities above.
    const int tag = static_cast<int>(rng() % 100);
    if (tag < 5)
      o.comms.push_back(kDrop);
    else if (tag < 25)
      o.comms.push_back(kPref);
    const int nl = static_cast<int>(rng() % 10);
    for (int i = 0; i < (nl < 6 ? 0 : nl < 9 ? 1 : 2); ++i) {
      o.lcs.push_back(
          {as, static_cast<uint32_t>(rng() % 1000), static_cast<uint32_t>(rng() % 100000)});
    }
  }
  return out;
}

// Retries until n distinct prefixes are found, so n must stay within what the weighted lengths can
// supply.
std::vector<IPPrefix> makeV4(std::mt19937_64& rng, int n) {
  std::unordered_set<uint64_t> seen;
  std::vector<IPPrefix> out;
  out.reserve(static_cast<size_t>(n));
  while (static_cast<int>(out.size()) < n) {
    const int len = weighted(rng, kV4Len);
    uint32_t a = static_cast<uint32_t>((1u << 24) + rng() % ((224u << 24) - (1u << 24)));
    if (len < 32) a &= ~((1u << (32 - len)) - 1);
    const uint32_t top = a >> 24;
    if (top == 10 || top == 127 || top == 0 || (a >> 16) == (192u << 8 | 168)) continue;
    if (!seen.insert(uint64_t{a} << 8 | static_cast<uint64_t>(len)).second) continue;
    out.push_back(IPPrefix::From(IPAddr::From4(a), len));
  }
  // Address order matters to assign(), which hands out origins in runs of neighbouring indexes.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<IPPrefix> makeV6(std::mt19937_64& rng, int n) {
  std::unordered_set<std::string> seen;
  std::vector<IPPrefix> out;
  out.reserve(static_cast<size_t>(n));
  while (static_cast<int>(out.size()) < n) {
    const int len = weighted(rng, kV6Len);
    std::array<uint8_t, 16> b{};
    const uint16_t top = kV6Tops[rng() % std::size(kV6Tops)];
    b[0] = static_cast<uint8_t>(top >> 8);
    b[1] = static_cast<uint8_t>(top);
    const uint64_t r = rng();
    for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<uint8_t>(r >> (8 * i));
    IPPrefix p = IPPrefix::From(IPAddr::From16(b), len).Masked();
    // Skips 2001:db8::/32, the documentation range, which also holds the next hop used below.
    if (top == 0x2001 && b[2] == 0x0d && b[3] == 0xb8) continue;
    if (!seen.insert(p.String()).second) continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Leaves the next hop to the caller, because IPv4 carries it in an attribute of its own and IPv6
// inside MP_REACH_NLRI, together with the prefixes. lp is empty for the pre-policy view.
std::vector<Attr> attrsOf(const OriginAS& o, std::optional<uint32_t> lp) {
  std::vector<Attr> a{Origin(o.origin), ASPath({{kASSequence, o.path}})};
  if (o.med) a.push_back(MED(*o.med));
  if (lp) a.push_back(LocalPref(*lp));
  if (!o.comms.empty()) a.push_back(Communities(o.comms));
  if (!o.lcs.empty()) a.push_back(LargeCommunities(o.lcs));
  return a;
}

}  // namespace

FullTable MakeFullTable(const FullTableOptions& opt) {
  std::mt19937_64 rng(opt.seed);
  FullTable t;
  const std::vector<IPPrefix> v4 = makeV4(rng, opt.v4);
  const std::vector<IPPrefix> v6 = makeV6(rng, opt.v6);
  t.v4 = static_cast<int>(v4.size());
  t.v6 = static_cast<int>(v6.size());
  // One origin per ten prefixes, so 127,700 at the default sizes; the floor of 20 keeps the modulo
  // in assign() defined for an empty table.
  const std::vector<OriginAS> origins =
      makeOrigins(rng, std::max<size_t>(20, (v4.size() + v6.size()) / 10));

  // Prefixes of one origin cluster in address space: a run keeps its origin
  // with probability 0.6, so UPDATEs carry 2.5 prefixes on average.
  auto assign = [&](size_t n) {
    std::vector<uint32_t> of(n);
    uint32_t cur = static_cast<uint32_t>(rng() % origins.size());
    for (auto& x : of) {
      if (rng() % 10 >= 6) cur = static_cast<uint32_t>(rng() % origins.size());
      x = cur;
    }
    return of;
  };
  const std::vector<uint32_t> of4 = assign(v4.size()), of6 = assign(v6.size());

  const IPAddr nh4 = IPAddr::MustParse("192.0.2.1"), nh6 = IPAddr::MustParse("2001:db8::1");
  Peer pre{.addr = nh4, .as = 64501, .bgp_id = 0xC0000201, .ts_sec = 1700000000};
  // The neighbour before and after import policy differs in the L flag alone, so one Peer Up below
  // serves both.
  Peer post = pre;
  post.flags = kFlagL;
  // The Loc-RIB belongs to the router itself: the address is zero, and AS and BGP ID match the
  // router's OPEN in ro.
  Peer loc{.type = kLocRIBInstancePeer,
           .addr = IPAddr::MustParse("0.0.0.0"),
           .as = 65000,
           .bgp_id = 0x0AFF0001,
           .ts_sec = 1700000000};
  Open ro;
  ro.as = 65000;
  ro.bgp_id = 0x0AFF0001;
  Open no;
  no.as = 64501;
  no.bgp_id = 0xC0000201;

  Bytes& out = t.bytes;
  out.reserve(static_cast<size_t>(v4.size() + v6.size()) * 60 *
              (1 + opt.post_policy + opt.loc_rib));
  // BMP order: Initiation opens the stream, and a peer's Peer Up precedes its Route Monitoring.
  Append(out, Initiation("bench-r1", "synthetic full table"));
  Append(out, PeerUp(pre, IPAddr::MustParse("192.0.2.254"), 179, 40001, OpenMsg(ro), OpenMsg(no)));
  t.messages = 2;
  if (opt.loc_rib) {
    // No BGP session lies behind this peer, so the router's own OPEN stands for both sides.
    Append(out, PeerUp(loc, IPAddr(), 0, 0, OpenMsg(ro), OpenMsg(ro), {TextTLV(3, "global")}));
    ++t.messages;
  }

  // kind 0 pre-policy, 1 post-policy (import policy applied), 2 Loc-RIB.
  auto view = [&](const Peer& peer, int kind) {
    for (bool six : {false, true}) {
      const auto& pfx = six ? v6 : v4;
      const auto& of = six ? of6 : of4;
      size_t i = 0;
      while (i < pfx.size()) {
        size_t j = i + 1;
        // Extends the run while the origin stays the same, up to max_per_update prefixes. With a
        // limit of 64, a run of 150 becomes 64, 64 and 22; with 1, j stays at i + 1.
        while (j < pfx.size() && of[j] == of[i] && static_cast<int>(j - i) < opt.max_per_update)
          ++j;
        const OriginAS& o = origins[of[i]];
        // The run shares one origin, so it is dropped or kept as a unit. Dropped prefixes do not
        // count in t.paths.
        const bool dropped =
            kind > 0 && std::find(o.comms.begin(), o.comms.end(), kDrop) != o.comms.end();
        if (!dropped) {
          std::optional<uint32_t> lp;
          if (kind > 0)
            lp = std::find(o.comms.begin(), o.comms.end(), kPref) != o.comms.end() ? 200 : 100;
          std::vector<NLRI> nlri;
          for (size_t k = i; k < j; ++k) nlri.push_back({pfx[k], std::nullopt});
          std::vector<Attr> attrs = attrsOf(o, lp);
          Bytes update;
          if (six) {
            attrs.push_back(MPReach(kAFIIPv6, kSAFIUnicast, nh6, std::nullopt, nlri));
            update = Update({}, attrs, {});
          } else {
            attrs.push_back(NextHop(nh4));
            update = Update({}, attrs, nlri);
          }
          Append(out, RouteMonitoring(peer, update));
          ++t.messages;
          // Messages count UPDATEs and paths count prefixes: a run of three adds 1 and 3.
          // ReplayLoad waits for the path total, so it must match what was encoded.
          t.paths += j - i;
        }
        i = j;
      }
    }
    // Both markers follow the two families' updates, and go out even for a family without
    // prefixes.
    if (opt.end_of_rib) {
      Append(out, RouteMonitoring(peer, EndOfRIB4()));
      Append(out, RouteMonitoring(peer, EndOfRIB6()));
      t.messages += 2;
    }
  };
  view(pre, 0);
  if (opt.post_policy) view(post, 1);
  if (opt.loc_rib) view(loc, 2);
  return t;
}

}  // namespace vizo::bench
