/*
 * Computes the BMP byte streams of two invented routers from fixed lists and index arithmetic,
 * with no clock or random input. build() makes the routes of two neighbours, applies an import
 * policy and picks the best paths; build2() alters that result for the second router. announce(),
 * withdraw() and emit() turn route lists into Route Monitoring messages. Both full streams open
 * with Initiation and Peer Up messages, which the churn bytes lack, so these belong after
 * DemoStream()'s output in the same session. The counts use the same builders and therefore agree
 * with the streams.
 */
#include "demo_stream.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vizo::tools {

namespace {

using namespace bmp::wire;
using namespace bmp::wire::build;

constexpr uint32_t kRouterAS = 65000;
// A community holds an AS in its high 16 bits and a value in the low 16, here 64999:666. The u
// suffix is needed because 64999 << 16 does not fit a signed int.
constexpr uint32_t kDrop = 64999u << 16 | 666;  // rejected by the router's import policy
constexpr uint32_t kPref = 64999u << 16 | 200;  // local-pref 200 by the import policy
constexpr uint32_t kNoExport = 0xFFFFFF01u;

// One path to one prefix. An empty med or lp means the attribute is not sent, which differs from
// sending 0.
struct Route {
  IPPrefix prefix;
  std::vector<Segment> path;
  std::vector<uint32_t> comms;
  std::vector<std::array<uint32_t, 3>> lcs;
  std::optional<uint32_t> med, lp;
  uint8_t origin = 0;
  IPAddr nh;
  std::optional<IPAddr> link_local;
};

// Routes that share every attribute travel in one UPDATE, as routers send them.
std::string attrKey(const Route& r) {
  std::string k = std::to_string(r.origin) + "|" + r.nh.String() + "|" +
                  (r.link_local ? r.link_local->String() : "") + "|" +
                  (r.med ? std::to_string(*r.med) : "-") + "|" +
                  (r.lp ? std::to_string(*r.lp) : "-");
  for (const auto& s : r.path) {
    k += "|" + std::to_string(s.type) + ":";
    for (uint32_t a : s.asns) k += std::to_string(a) + ",";
  }
  for (uint32_t c : r.comms) k += "|c" + std::to_string(c);
  for (const auto& l : r.lcs)
    k += "|l" + std::to_string(l[0]) + "," + std::to_string(l[1]) + "," + std::to_string(l[2]);
  return k;
}

std::vector<Attr> attrsOf(const Route& r, bool v6, const std::vector<NLRI>& nlri) {
  // Attributes are appended in ascending type code, from ORIGIN (1) to LARGE_COMMUNITY (32). IPv6
  // has no NEXT_HOP attribute: its next hop and prefixes travel inside MP_REACH_NLRI, so nlri is
  // used for IPv6 alone.
  std::vector<Attr> a{Origin(r.origin), ASPath(r.path)};
  if (!v6) a.push_back(NextHop(r.nh));
  if (r.med) a.push_back(MED(*r.med));
  if (r.lp) a.push_back(LocalPref(*r.lp));
  if (!r.comms.empty()) a.push_back(Communities(r.comms));
  if (v6) a.push_back(MPReach(kAFIIPv6, kSAFIUnicast, r.nh, r.link_local, nlri));
  if (!r.lcs.empty()) a.push_back(LargeCommunities(r.lcs));
  return a;
}

// Route Monitoring messages announcing routes of a view of one peer,
// grouped by attributes.
void announce(Bytes& out, const Peer& peer, const std::vector<Route>& routes) {
  // One pass per family, since IPv4 prefixes go in the UPDATE's own NLRI field and IPv6 prefixes
  // in an attribute.
  for (bool v6 : {false, true}) {
    std::map<std::string, std::vector<const Route*>> groups;
    // Keys in order of first appearance. Walking the map instead would order the messages by key
    // text rather than by the input.
    std::vector<std::string> order;
    for (const auto& r : routes) {
      if (r.prefix.Addr().Is6() != v6) continue;
      auto k = attrKey(r);
      // This test must come before groups[k] below, which creates the entry.
      if (!groups.contains(k)) order.push_back(k);
      groups[k].push_back(&r);
    }
    for (const auto& k : order) {
      std::vector<NLRI> nlri;
      for (const Route* r : groups[k]) nlri.push_back({r->prefix, std::nullopt});
      // The group shares one key, so its first route can supply the attributes for the rest.
      const Route& first = *groups[k].front();
      Bytes update = v6 ? Update({}, attrsOf(first, true, nlri), {})
                        : Update({}, attrsOf(first, false, {}), nlri);
      Append(out, RouteMonitoring(peer, update));
    }
  }
}

// A view of one peer, then its End-of-RIB for both families.
void emit(Bytes& out, const Peer& peer, const std::vector<Route>& routes) {
  announce(out, peer, routes);
  // Sent even for a view without routes, and after the routes, because it marks the initial dump
  // as complete.
  Append(out, RouteMonitoring(peer, EndOfRIB4()));
  Append(out, RouteMonitoring(peer, EndOfRIB6()));
}

// Route Monitoring messages withdrawing the routes' prefixes from a view.
void withdraw(Bytes& out, const Peer& peer, const std::vector<Route>& routes) {
  std::vector<NLRI> v4, v6;
  for (const auto& r : routes)
    (r.prefix.Addr().Is6() ? v6 : v4).push_back({r.prefix, std::nullopt});
  // The check for empty lists matters: an UPDATE with no withdrawals, attributes or prefixes is
  // the IPv4 End-of-RIB marker, and an MP_UNREACH_NLRI without prefixes is the IPv6 one.
  if (!v4.empty()) Append(out, RouteMonitoring(peer, Update(v4, {}, {})));
  if (!v6.empty()) {
    Append(out, RouteMonitoring(peer, Update({}, {MPUnreach(kAFIIPv6, kSAFIUnicast, v6)}, {})));
  }
}

Bytes openOf(uint32_t as, uint32_t bgp_id) {
  Open o;
  o.as = as;
  o.bgp_id = bgp_id;
  return OpenMsg(o);
}

bool has(const Route& r, uint32_t c) {
  for (uint32_t x : r.comms) {
    if (x == c) return true;
  }
  return false;
}

size_t pathLen(const Route& r) {
  size_t n = 0;
  // An AS_SET counts as one hop whatever its size, as in BGP path selection: 64501 3356 64600 plus
  // the set {64700, 64800} has length 4.
  for (const auto& s : r.path) n += s.type == kASSet ? 1 : s.asns.size();
  return n;
}

// Returns 24 prefixes, some nested in others. build() derives attributes from the position in the
// list, so inserting one changes the routes after it. As 24 is a multiple of three, no attribute
// group there mixes the families.
std::vector<IPPrefix> prefixes4() {
  std::vector<IPPrefix> out{IPPrefix::MustParse("198.18.0.0/15")};
  for (int i = 0; i < 16; ++i) {
    out.push_back(IPPrefix::MustParse("198.18." + std::to_string(i * 4) + ".0/" +
                                      std::to_string(22 + i % 3)));
  }
  for (const char* p : {"198.19.0.0/16", "198.19.128.0/17", "203.0.113.0/24", "203.0.113.128/25",
                        "198.51.100.0/24", "198.51.100.0/26", "192.0.2.0/24"}) {
    out.push_back(IPPrefix::MustParse(p));
  }
  return out;
}

std::vector<IPPrefix> prefixes6() {
  std::vector<IPPrefix> out{IPPrefix::MustParse("2001:db8::/32")};
  for (int i = 0; i < 12; ++i) {
    char buf[48];
    // A step of 0x10 in the third group is the size of a /44: 2001:db8:1000::/44, then
    // 2001:db8:1010::/48.
    std::snprintf(buf, sizeof buf, "2001:db8:%x::/%d", 0x1000 + i * 0x10, i % 4 == 0 ? 44 : 48);
    out.push_back(IPPrefix::MustParse(buf));
  }
  for (const char* p : {"2001:db8:2000::/40", "2001:db8:3000::/44", "2001:db8:3000:100::/56"}) {
    out.push_back(IPPrefix::MustParse(p));
  }
  return out;
}

struct Views {
  std::vector<Route> preA, preB, postA, postB, loc;
};

Views build() {
  Views v;
  const IPAddr nhA4 = IPAddr::MustParse("192.0.2.1"), nhA6 = IPAddr::MustParse("2001:db8:ffff::1");
  const IPAddr nhB4 = IPAddr::MustParse("192.0.2.2"), nhB6 = IPAddr::MustParse("2001:db8:ffff::2");
  const IPAddr llB = IPAddr::MustParse("fe80::2");
  std::vector<IPPrefix> all = prefixes4();
  for (const auto& p : prefixes6()) all.push_back(p);

  for (size_t i = 0; i < all.size(); ++i) {
    const bool v6 = all[i].Addr().Is6();
    // The 40 prefixes give g from 0 to 13, and IPv6 starts at i = 24, g = 8. The remainders of g
    // below spread the attribute variants over the groups.
    const uint32_t g = static_cast<uint32_t>(i / 3);  // three prefixes share a set
    Route a;
    a.prefix = all[i];
    a.nh = v6 ? nhA6 : nhA4;
    // Groups 1, 5, 9 and 13 get an origin AS that needs four bytes, such as 4200000001.
    const uint32_t origin_as = g % 4 == 1 ? 4200000000u + g : 64600 + g;
    a.path = {{kASSequence, {64501, 3356}}};
    if (g % 3 == 2) a.path[0].asns.push_back(1299);
    a.path[0].asns.push_back(origin_as);
    // Two more copies of the origin: group 4 ends in 64604 64604 64604.
    if (g % 5 == 4) a.path[0].asns.insert(a.path[0].asns.end(), 2, origin_as);  // prepending
    if (all[i].Bits() <= 16 || all[i].Bits() == 32)
      a.path.push_back({kASSet, {64700 + g, 64800 + g}});
    a.comms = {64501u << 16 | (100 + g % 3)};
    // Groups 5 and 13, which the policy below removes from this neighbour's post-policy view.
    if (g % 8 == 5) a.comms.push_back(kDrop);
    if (g % 4 == 2) a.comms.push_back(kPref);
    if (g == 3) a.comms.push_back(kNoExport);
    if (g % 3 == 0) a.lcs = {{64501, 1, g}};
    if (g % 2 == 1) a.med = g * 10;
    a.origin = g % 7 == 3 ? 2 : g % 11 == 4 ? 1 : 0;
    v.preA.push_back(a);

    if (i % 2 == 0) {  // the iBGP neighbour knows every other prefix
      Route b = a;
      b.nh = v6 ? nhB6 : nhB4;
      b.link_local = v6 ? std::optional<IPAddr>(llB) : std::nullopt;
      b.path = {{kASSequence, {65010 + g % 2, origin_as}}};
      // The last value is the prefix's own index, so no two iBGP routes share all attributes and
      // each travels in its own UPDATE.
      b.lcs = {{kRouterAS, 2, g}, {kRouterAS, 3, static_cast<uint32_t>(i)}};
      // 120 beats the eBGP neighbour's usual 100 but loses to the 200 that kPref brings.
      b.lp = g % 3 == 1 ? 120 : 100;
      b.med.reset();
      b.comms = {kRouterAS << 16 | 500};
      if (g == 6) b.comms.push_back(kDrop);
      v.preB.push_back(b);
    }
  }

  // The router's import policy: drop 64999:666, local-pref 200 on 64999:200,
  // 100 otherwise for the eBGP neighbour.
  auto policy = [](const std::vector<Route>& pre, bool ebgp) {
    std::vector<Route> post;
    // A copy, so that the pre-policy view keeps its routes without the local-pref set here.
    for (Route r : pre) {
      if (has(r, kDrop)) continue;
      if (has(r, kPref))
        r.lp = 200;
      else if (ebgp)
        r.lp = 100;
      post.push_back(r);
    }
    return post;
  };
  v.postA = policy(v.preA, true);
  v.postB = policy(v.preB, false);

  // Loc-RIB: per prefix the higher local-pref, then the shorter AS path,
  // then the eBGP path.
  std::map<IPPrefix, Route> best;
  // postA goes first and a later route must be strictly better to replace it, which is how a tie
  // stays with the eBGP path.
  for (const auto* view : {&v.postA, &v.postB}) {
    for (const auto& r : *view) {
      auto it = best.find(r.prefix);
      if (it == best.end()) {
        best.emplace(r.prefix, r);
        continue;
      }
      const Route& cur = it->second;
      if (r.lp.value_or(100) > cur.lp.value_or(100) ||
          (r.lp.value_or(100) == cur.lp.value_or(100) && pathLen(r) < pathLen(cur))) {
        it->second = r;
      }
    }
  }
  // Walking the original list keeps the Loc-RIB in list order, on which build2()'s index rules
  // depend. Prefixes dropped from both views are left out.
  for (const auto& p : all) {
    if (auto it = best.find(p); it != best.end()) v.loc.push_back(it->second);
  }
  return v;
}

constexpr uint32_t kBlackhole = 0xFFFF029Au;  // 65535:666, RFC 7999

// demo-r2's Loc-RIB: demo-r1's, changed as DemoStream2 promises.
std::vector<Route> build2() {
  const Views v = build();
  std::vector<Route> loc;
  for (size_t i = 0; i < v.loc.size(); ++i) {
    // Here i counts entries of demo-r1's Loc-RIB, not positions in build()'s list. Of its 37
    // routes, 3, 10, 17, 24 and 31 are left out; the rules below use the same i, so skipping
    // shifts nothing.
    if (i % 7 == 3) continue;
    Route r = v.loc[i];
    if (i % 9 == 1) r.lp = r.lp.value_or(100) + 50;
    if (i % 11 == 5) r.med = r.med.value_or(0) + 5;
    if (i % 13 == 8) r.comms.push_back(kRouterAS << 16 | 900);
    loc.push_back(r);
  }
  for (const char* p : {"203.0.113.66/32", "198.51.100.77/32", "2001:db8:3000:100::66/128"}) {
    Route b;
    b.prefix = IPPrefix::MustParse(p);
    const bool v6 = b.prefix.Addr().Is6();
    b.nh = IPAddr::MustParse(v6 ? "2001:db8:ffff::1" : "192.0.2.1");
    b.path = {{kASSequence, {64501, 64666}}};
    b.comms = {kBlackhole, kNoExport};
    b.lp = 200;
    loc.push_back(b);
  }
  return loc;
}

int count(const std::vector<Route>& rs, bool v6) {
  int n = 0;
  for (const auto& r : rs) n += r.prefix.Addr().Is6() == v6;
  return n;
}

// demo-r1's BMP peers: the two neighbours in both views, and its Loc-RIB.
struct Peers1 {
  Peer a{.addr = IPAddr::MustParse("192.0.2.1"), .as = 64501, .bgp_id = 0xC0000201};
  Peer b{.addr = IPAddr::MustParse("2001:db8:ffff::2"), .as = kRouterAS, .bgp_id = 0xC0000202};
  Peer loc{.type = kLocRIBInstancePeer,
           .addr = IPAddr::MustParse("0.0.0.0"),
           .as = kRouterAS,
           .bgp_id = 0x0AFF0001};
  // Members are initialised in declaration order, so these copies must stay below a and b.
  Peer a_post = withL(a), b_post = withL(b);
  static Peer withL(Peer p) {
    // The L flag marks a peer header as post-policy; the rest of the header stays that of the same
    // neighbour.
    p.flags = kFlagL;
    return p;
  }
};

}  // namespace

Bytes DemoStream() {
  const Views v = build();
  const Peers1 peers;
  const Peer &a = peers.a, &b = peers.b, &loc = peers.loc, &a_post = peers.a_post,
             &b_post = peers.b_post;
  const Bytes router_open = openOf(kRouterAS, 0x0AFF0001);

  Bytes out = Initiation("demo-r1", "orvalis-vizo demo stream");
  // One Peer Up serves both views of a neighbour, so a_post and b_post get none of their own. It
  // has to precede the neighbour's routes.
  Append(out, PeerUp(a, IPAddr::MustParse("192.0.2.254"), 179, 40001, router_open,
                     openOf(64501, 0xC0000201)));
  Append(out, PeerUp(b, IPAddr::MustParse("2001:db8:ffff::fe"), 179, 40002, router_open,
                     openOf(kRouterAS, 0xC0000202)));
  // RFC 9069 §5.3: the Loc-RIB instance's Peer Up carries the router's OPEN
  // both ways and names its table.
  Append(out, PeerUp(loc, IPAddr(), 0, 0, router_open, router_open, {TextTLV(3, "global")}));
  emit(out, a, v.preA);
  emit(out, a_post, v.postA);
  emit(out, b, v.preB);
  emit(out, b_post, v.postB);
  emit(out, loc, v.loc);
  return out;
}

Bytes DemoStream2() {
  // The single peer of this stream: demo-r2 reports its Loc-RIB and no neighbours.
  Peer loc{.type = kLocRIBInstancePeer,
           .addr = IPAddr::MustParse("0.0.0.0"),
           .as = kRouterAS,
           .bgp_id = 0x0AFF0002};
  const Bytes router_open = openOf(kRouterAS, 0x0AFF0002);
  Bytes out = Initiation("demo-r2", "orvalis-vizo demo stream");
  Append(out, PeerUp(loc, IPAddr(), 0, 0, router_open, router_open, {TextTLV(3, "global")}));
  emit(out, loc, build2());
  return out;
}

DemoChurn DemoStreamChurn() {
  const Views v = build();
  const Peers1 peers;
  const std::vector<IPPrefix> churned = {IPPrefix::MustParse("198.51.100.0/26"),
                                         IPPrefix::MustParse("203.0.113.128/25"),
                                         IPPrefix::MustParse("2001:db8:1010::/48")};
  auto pick = [&](const std::vector<Route>& view) {
    std::vector<Route> out;
    for (const auto& r : view) {
      if (std::find(churned.begin(), churned.end(), r.prefix) != churned.end()) out.push_back(r);
    }
    return out;
  };
  auto find = [](const std::vector<Route>& view, const IPPrefix& p) -> const Route* {
    for (const auto& r : view) {
      if (r.prefix == p) return &r;
    }
    return nullptr;
  };
  // The eBGP neighbour withdraws them: where the Loc-RIB held its route,
  // the router falls back to the iBGP neighbour's, or has none.
  std::vector<Route> fallback, gone, restored;
  for (const Route& r : pick(v.loc)) {
    const Route* mine = find(v.postA, r.prefix);
    if (mine == nullptr || !(mine->nh == r.nh)) continue;
    restored.push_back(r);
    if (const Route* other = find(v.postB, r.prefix)) {
      fallback.push_back(*other);
    } else {
      gone.push_back(r);
    }
  }
  DemoChurn c;
  withdraw(c.withdraw, peers.a, pick(v.preA));
  withdraw(c.withdraw, peers.a_post, pick(v.postA));
  // No withdrawal precedes a fallback route, because a new announcement replaces the old path for
  // the same prefix. An empty list adds no bytes.
  announce(c.withdraw, peers.loc, fallback);
  withdraw(c.withdraw, peers.loc, gone);
  // ... and announces them again as before.
  announce(c.reannounce, peers.a, pick(v.preA));
  announce(c.reannounce, peers.a_post, pick(v.postA));
  // The saved Loc-RIB entries return with their old attributes, whether the prefix had fallen back
  // or gone.
  announce(c.reannounce, peers.loc, restored);
  return c;
}

DemoCounts2 DemoStream2Counts() {
  const auto loc = build2();
  return {count(loc, false), count(loc, true)};
}

DemoCounts DemoStreamCounts() {
  const Views v = build();
  // Counts prefixes, not routes: one known to both neighbours counts once. The 60 pre-policy
  // routes thus give 24 IPv4 and 16 IPv6 prefixes.
  auto unique = [](const std::vector<Route>& x, const std::vector<Route>& y, bool v6) {
    std::map<IPPrefix, int> s;
    for (const auto* view : {&x, &y}) {
      for (const auto& r : *view) {
        if (r.prefix.Addr().Is6() == v6) s[r.prefix]++;
      }
    }
    return static_cast<int>(s.size());
  };
  return {
      unique(v.preA, v.preB, false),  unique(v.preA, v.preB, true), unique(v.postA, v.postB, false),
      unique(v.postA, v.postB, true), count(v.loc, false),          count(v.loc, true)};
}

}  // namespace vizo::tools
