// UPDATE decoding: attributes, AS4_PATH merging, next hops per family,
// End-of-RIB, the per-block ADD-PATH decision and every RFC 7606 outcome.
// Each case is an UPDATE built with the byte builder and the decoder's result
// rendered as one line:
//   -<withdrawn> +<announced>[#path id] [eor4|eor6] [taw] path=.. comm=..
//   lc=a:b:c o=<origin> nh=<next hop> med=.. lp=.. [post] [mpnh=<MP_REACH next hop>]
// or "skip" when the UPDATE is dropped whole.
#include "ingest/bmp/wire/update.h"

#include <gtest/gtest.h>

#include <string>

#include "ingest/bmp/wire/builder.h"
#include "recorder.h"

namespace vizo::bmp::wire {
namespace {

using namespace build;
using testing::PrefixText;

// Feeds byte-built BGP messages to the UPDATE decoder and compares the outcome as text. The
// builder makes a whole message, Body cuts off the BGP header, Decode reads the rest under a hint
// about the session, and Render joins the returned prefixes with the attributes, which it fetches
// from the decoder and not from the result. A decoder must therefore be rendered before it decodes
// the next message. The table tests run through RunCases, which also checks that earlier messages
// leave no trace in output or counters; the last two tests look at serials, storage and reuse
// directly.
IPAddr A(const char* s) {
  return IPAddr::MustParse(s);
}
NLRI N(const char* s) {
  return {IPPrefix::MustParse(s)};
}
NLRI N(const char* s, uint32_t id) {
  return {IPPrefix::MustParse(s), id};
}

// The result is a view into msg, so msg has to outlive the decode. It must hold at least the
// header; a header alone gives an empty span, which the empty body case uses.
std::span<const uint8_t> Body(const Bytes& msg) {
  return std::span<const uint8_t>(msg).subspan(kBGPHeaderLen);
}

// Brackets tell the segment types apart, and a type outside the three listed gets none, as an
// ordinary sequence does. The sequence {65001, 65002} followed by the set {64512, 64513} becomes
// 65001 65002 (64512 64513).
std::string Segments(const std::vector<WireASSegment>& segs) {
  std::string s;
  for (const auto& seg : segs) {
    if (!s.empty()) s += ' ';
    const char* open = seg.type == kASSet              ? "("
                       : seg.type == kASConfedSequence ? "["
                       : seg.type == kASConfedSet      ? "{"
                                                       : "";
    const char* close = seg.type == kASSet              ? ")"
                        : seg.type == kASConfedSequence ? "]"
                        : seg.type == kASConfedSet      ? "}"
                                                        : "";
    s += open;
    for (size_t i = 0; i < seg.asns.size(); ++i) {
      if (i) s += ' ';
      s += std::to_string(seg.asns[i]);
    }
    s += close;
  }
  return s;
}

// The parts come in a fixed order that the wanted texts depend on: withdrawn field, MP_UNREACH,
// NLRI field, MP_REACH, End-of-RIB, then the attributes. Near its end the function calls
// UseMPReachNextHop, which can change the decoder's attribute set, so a decode is rendered once.
std::string Render(UpdateDecoder& d, const Result<DecodedUpdate>& r) {
  if (!r) return "skip";
  const DecodedUpdate& u = *r;
  std::string s;
  auto add = [&](const std::string& t) {
    if (!s.empty()) s += ' ';
    s += t;
  };
  auto block = [&](const Block& b, char sign) {
    ForEachPrefix(b.bytes, b.addr_len, b.add_path, [&](const WirePrefix& p, uint32_t id) {
      add(sign + PrefixText(p) + (b.add_path ? "#" + std::to_string(id) : ""));
    });
  };
  char announce = u.treat_as_withdraw ? '-' : '+';
  block(u.withdrawn, '-');
  block(u.mp_unreach, '-');
  block(u.nlri, announce);
  block(u.mp_reach, announce);
  if (u.end_of_rib) add("eor" + std::to_string(u.end_of_rib));
  if (u.treat_as_withdraw) return s + " taw";
  const WireAttrs& a = d.Attrs();
  if (a.as_path) add("path=" + Segments(*a.as_path));
  if (a.communities) {
    std::string c;
    for (uint32_t v : *a.communities) c += (c.empty() ? "" : ",") + std::to_string(v);
    add("comm=" + c);
  }
  if (a.large_communities) {
    std::string c;
    for (const auto& v : *a.large_communities) {
      c += (c.empty() ? "" : ",") + std::to_string(v[0]) + ":" + std::to_string(v[1]) + ":" +
           std::to_string(v[2]);
    }
    add("lc=" + c);
  }
  // An MP_REACH next hop is enough to fill basic: an UPDATE with no other attribute renders o=0
  // nh=2001:db8::1 med=0 lp=0, absent numbers showing as 0. With nothing but an AS_PATH the group
  // is missing and the line ends after the path.
  if (a.basic) {
    add("o=" + std::to_string(a.basic->origin) +
        " nh=" + (a.basic->next_hop ? a.basic->next_hop->String() : "none") +
        " med=" + std::to_string(a.basic->med) + " lp=" + std::to_string(a.basic->local_pref));
  }
  if (a.post_policy) add("post");
  uint64_t serial = a.serial;
  d.UseMPReachNextHop();
  if (d.Attrs().serial != serial) add("mpnh=" + d.Attrs().basic->next_hop->String());
  return s;
}

struct Case {
  const char* name;
  Bytes update;
  UpdateHint hint;
  std::string want;
};

// The hint is where the decoder starts, not a promise about the bytes: an AS_PATH that parses only
// in the other width is still read, as two cases in FourOctetAS show.
UpdateHint TwoOctet() {
  UpdateHint h;
  h.as4 = false;
  return h;
}
// The first slot of add_path is IPv4 and the second IPv6; AddPathPerBlock sets them the other way
// round for its IPv6 blocks.
UpdateHint AddPath4() {
  UpdateHint h;
  h.add_path = {true, false};
  return h;
}

// kBase is the text Render gives for exactly this set, so the two change together. MED and
// LOCAL_PREF are left out here and show up there as 0.
std::vector<Attr> Base() {
  return {Origin(0), ASPath({{kASSequence, {65001}}}), NextHop(A("192.0.2.1"))};
}
// The additions go behind the base attributes, and the case on a repeated attribute needs that
// order: Origin(2) comes after Origin(0), and the line still says o=0.
std::vector<Attr> BasePlus(std::vector<Attr> more) {
  auto b = Base();
  b.insert(b.end(), more.begin(), more.end());
  return b;
}
const char* kBase = "path=65001 o=0 nh=192.0.2.1 med=0 lp=0";

// Each case on a fresh decoder, and twice in a row on one decoder that has
// seen every case before it: the second decode may keep the attribute set of
// the first, and must give the same, counters included.
void RunCases(const std::vector<Case>& cases) {
  UpdateDecoder shared;
  DecodeStats sum;
  for (const auto& c : cases) {
    UpdateDecoder d;
    EXPECT_EQ(Render(d, d.Decode(Body(c.update), c.hint)), c.want) << c.name;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Render(shared, shared.Decode(Body(c.update), c.hint)), c.want)
          << c.name << ", decode " << i + 1 << " on a used decoder";
    }
    // These are the counts of a single decode, since d is new in each round. The shared decoder
    // sees the message twice, hence the factor 2 in the sum.
    const DecodeStats& f = d.Stats();
    // A counter is checked only if it stands both here and among the comparisons after the loop.
    // attrs_reused is in neither, because it depends on the message before: the shared decoder may
    // reuse a set where a fresh one has none.
    for (auto [to, from] : {std::pair{&sum.updates, f.updates},
                            {&sum.skipped, f.skipped},
                            {&sum.treat_as_withdraw, f.treat_as_withdraw},
                            {&sum.attribute_discard, f.attribute_discard},
                            {&sum.as_path_other_width, f.as_path_other_width},
                            {&sum.blocks_add_path, f.blocks_add_path},
                            {&sum.blocks_plain, f.blocks_plain},
                            {&sum.blocks_against_negotiated, f.blocks_against_negotiated}}) {
      *to += 2 * from;
    }
  }
  const DecodeStats& g = shared.Stats();
  EXPECT_EQ(g.updates, sum.updates);
  EXPECT_EQ(g.skipped, sum.skipped);
  EXPECT_EQ(g.treat_as_withdraw, sum.treat_as_withdraw);
  EXPECT_EQ(g.attribute_discard, sum.attribute_discard);
  EXPECT_EQ(g.as_path_other_width, sum.as_path_other_width);
  EXPECT_EQ(g.blocks_add_path, sum.blocks_add_path);
  EXPECT_EQ(g.blocks_plain, sum.blocks_plain);
  EXPECT_EQ(g.blocks_against_negotiated, sum.blocks_against_negotiated);
}

TEST(UpdateDecode, Attributes) {
  RunCases({
      {"every attribute",
       Update({},
              {Origin(1), ASPath({{kASSequence, {65001, 65002}}, {kASSet, {64512, 64513}}}),
               NextHop(A("192.0.2.1")), MED(10), LocalPref(200), Communities({0xFDE80064}),
               LargeCommunities({{65000, 1, 2}, {65000, 3, 4}})},
              {N("10.0.0.0/8"), N("192.0.2.0/24")}),
       {},
       "+10.0.0.0/8 +192.0.2.0/24 path=65001 65002 (64512 64513) comm=4259840100 "
       "lc=65000:1:2,65000:3:4 o=1 nh=192.0.2.1 med=10 lp=200"},
      {"withdrawn routes only",
       Update({N("10.0.0.0/8"), N("10.1.0.0/16")}, {}, {}),
       {},
       "-10.0.0.0/8 -10.1.0.0/16"},
      {"confederation segments",
       Update({},
              {ASPath(
                  {{kASConfedSequence, {65100}}, {kASConfedSet, {65101}}, {kASSequence, {65001}}})},
              {N("10.0.0.0/8")}),
       {},
       "+10.0.0.0/8 path=[65100] {65101} 65001"},
      {"unknown attribute skipped",
       Update({}, BasePlus({Raw(0xC0, 99, {1, 2, 3})}), {N("10.0.0.0/8")}),
       {},
       std::string("+10.0.0.0/8 ") + kBase},
      {"extended length attribute",
       Update({},
              BasePlus({Raw(kAttrOptional | kAttrTransitive | kAttrExtLen, kAttrCommunities,
                            {0, 0, 0, 7})}),
              {N("10.0.0.0/8")}),
       {},
       "+10.0.0.0/8 path=65001 comm=7 o=0 nh=192.0.2.1 med=0 lp=0"},
      {"non-unicast MP_REACH ignored",
       Update({},
              BasePlus({Raw(kAttrOptional, kAttrMPReach, {0, 1, 128, 4, 1, 2, 3, 4, 0, 8, 10})}),
              {N("10.0.0.0/8")}),
       {},
       std::string("+10.0.0.0/8 ") + kBase},
  });
}

// The merge keeps as many leading entries of AS_PATH as it is longer than AS4_PATH, then appends
// AS4_PATH. A set counts as one and confederation segments as zero: 1 2 3 (23456) counts four, its
// AS4_PATH two, so 1 2 stay in front of 4200000003 (4200000004). An AS4_PATH that counts more than
// AS_PATH is dropped, which is why a path of confederation segments alone stays as it is.
TEST(UpdateDecode, FourOctetAS) {
  // The last two cases need the other width. 4200000001 is written as fa 56 ea 01, and a 2-octet
  // reading would take ea for a segment type, so only the 4-octet one works. Three 2-octet numbers
  // fill 6 bytes where the 4-octet reading wants 12.
  RunCases({
      {"2-octet path completed by AS4_PATH",
       Update({},
              {ASPath({{kASSequence, {65001, 23456, 23456}}}, false),
               AS4Path({{kASSequence, {4200000001, 4200000002}}})},
              {N("10.0.0.0/8")}),
       TwoOctet(), "+10.0.0.0/8 path=65001 4200000001 4200000002"},
      {"merge cuts a sequence, keeps a set",
       Update({},
              {ASPath({{kASSequence, {1, 2, 3}}, {kASSet, {23456}}}, false),
               AS4Path({{kASSequence, {4200000003}}, {kASSet, {4200000004}}})},
              {N("10.0.0.0/8")}),
       TwoOctet(), "+10.0.0.0/8 path=1 2 4200000003 (4200000004)"},
      {"leading confederation segment survives the merge",
       Update({},
              {ASPath({{kASConfedSequence, {65100}}, {kASSequence, {65001, 23456}}}, false),
               AS4Path({{kASSequence, {4200000001}}})},
              {N("10.0.0.0/8")}),
       TwoOctet(), "+10.0.0.0/8 path=[65100] 65001 4200000001"},
      {"AS4_PATH longer than AS_PATH ignored",
       Update({}, {ASPath({{kASSequence, {65001}}}, false), AS4Path({{kASSequence, {1, 2}}})},
              {N("10.0.0.0/8")}),
       TwoOctet(), "+10.0.0.0/8 path=65001"},
      {"AS4_PATH beside a 4-octet path ignored",
       Update({}, {ASPath({{kASSequence, {4200000001}}}), AS4Path({{kASSequence, {7}}})},
              {N("10.0.0.0/8")}),
       {},
       "+10.0.0.0/8 path=4200000001"},
      // Index edge cases of the merge.
      {"AS4_PATH as long as AS_PATH replaces it",
       Update({},
              {ASPath({{kASSequence, {23456, 23456}}}, false),
               AS4Path({{kASSequence, {4200000001, 4200000002}}})},
              {N("10.0.0.0/8")}),
       TwoOctet(), "+10.0.0.0/8 path=4200000001 4200000002"},
      {"merge keeps a leading set whole",
       Update({},
              {ASPath({{kASSet, {1, 2}}, {kASSequence, {23456}}}, false),
               AS4Path({{kASSequence, {4200000009}}})},
              {N("10.0.0.0/8")}),
       TwoOctet(), "+10.0.0.0/8 path=(1 2) 4200000009"},
      {"AS_PATH of confederation segments only counts zero",
       Update({},
              {ASPath({{kASConfedSequence, {65100, 65101}}}, false),
               AS4Path({{kASSequence, {4200000009}}})},
              {N("10.0.0.0/8")}),
       TwoOctet(), "+10.0.0.0/8 path=[65100 65101]"},
      {"AS_PATH that parses only as 4-octet",
       Update({}, {ASPath({{kASSequence, {4200000001}}})}, {N("10.0.0.0/8")}), TwoOctet(),
       "+10.0.0.0/8 path=4200000001"},
      {"AS_PATH that parses only as 2-octet",
       Update({}, {ASPath({{kASSequence, {65001, 65002, 65003}}}, false)}, {N("10.0.0.0/8")}),
       {},
       "+10.0.0.0/8 path=65001 65002 65003"},
  });
}

TEST(UpdateDecode, MultiprotocolAndEndOfRIB) {
  RunCases({
      {"IPv6 with link-local next hop",
       Update({},
              {Origin(0), ASPath({{kASSequence, {65001}}}),
               MPReach(kAFIIPv6, kSAFIUnicast, A("2001:db8::1"), A("fe80::1"),
                       {N("2001:db8:1::/48")})},
              {}),
       {},
       "+2001:db8:1::/48 path=65001 o=0 nh=2001:db8::1 med=0 lp=0"},
      {"link-local stands in for an unspecified global",
       Update({}, {MPReach(kAFIIPv6, kSAFIUnicast, A("::"), A("fe80::1"), {N("2001:db8:1::/48")})},
              {}),
       {},
       "+2001:db8:1::/48 o=0 nh=fe80::1 med=0 lp=0"},
      {"IPv4 in MP_REACH",
       Update({},
              {MPReach(kAFIIPv4, kSAFIUnicast, A("192.0.2.9"), std::nullopt, {N("10.0.0.0/8")})},
              {}),
       {},
       "+10.0.0.0/8 o=0 nh=192.0.2.9 med=0 lp=0"},
      {"IPv4 over an IPv6 next hop",
       Update({},
              {MPReach(kAFIIPv4, kSAFIUnicast, A("2001:db8::9"), std::nullopt, {N("10.0.0.0/8")})},
              {}),
       {},
       "+10.0.0.0/8 o=0 nh=2001:db8::9 med=0 lp=0"},
      {"MP_UNREACH IPv6",
       Update({}, {MPUnreach(kAFIIPv6, kSAFIUnicast, {N("2001:db8::/32")})}, {}),
       {},
       "-2001:db8::/32"},
      {"NLRI field and MP_REACH each with their next hop",
       Update({},
              BasePlus({MPReach(kAFIIPv6, kSAFIUnicast, A("2001:db8::1"), std::nullopt,
                                {N("2001:db8::/32")})}),
              {N("10.0.0.0/8")}),
       {},
       std::string("+10.0.0.0/8 +2001:db8::/32 ") + kBase + " mpnh=2001:db8::1"},
      {"End-of-RIB IPv4", EndOfRIB4(), {}, "eor4"},
      {"End-of-RIB IPv6", EndOfRIB6(), {}, "eor6"},
      {"End-of-RIB IPv4 in MP_UNREACH form",
       Update({}, {MPUnreach(kAFIIPv4, kSAFIUnicast, {})}, {}),
       {},
       "eor4"},
      {"empty MP_UNREACH beside announcements is no End-of-RIB",
       Update({}, BasePlus({MPUnreach(kAFIIPv6, kSAFIUnicast, {})}), {N("10.0.0.0/8")}),
       {},
       std::string("+10.0.0.0/8 ") + kBase},
  });
}

TEST(UpdateDecode, AddPathPerBlock) {
  // 32, 1.2.3, 0: plain 1.2.3.0/32, or path id 0x20010203 with 0.0.0.0/0.
  Bytes ambiguous = {32, 1, 2, 3, 0};
  // Plain, it would be five copies of 0.0.0.0/0: only path ids make sense.
  Bytes repeats = {0, 0, 0, 0, 0};
  UpdateHint v6;
  v6.add_path = {false, true};
  RunCases({
      {"path ids as negotiated", Update({}, {}, {N("10.0.0.0/8", 1), N("10.0.0.0/8", 2)}),
       AddPath4(), "+10.0.0.0/8#1 +10.0.0.0/8#2"},
      {"path ids although not negotiated",
       Update({}, {}, {N("10.0.0.0/8", 1), N("10.0.0.0/8", 2)}),
       {},
       "+10.0.0.0/8#1 +10.0.0.0/8#2"},
      {"plain although negotiated (table dump)",
       Update({}, {}, {N("10.0.0.0/8"), N("10.1.0.0/16")}), AddPath4(), "+10.0.0.0/8 +10.1.0.0/16"},
      {"both acceptable: plain wins", UpdateRaw({}, {}, ambiguous), AddPath4(), "+1.2.3.0/32"},
      {"plain repeats a prefix: path ids", UpdateRaw({}, {}, repeats), {}, "+0.0.0.0/0#0"},
      {"plain repeats a prefix, path ids do not fit: plain",
       UpdateRaw({}, {}, Bytes{8, 10, 8, 10}),
       {},
       "+10.0.0.0/8 +10.0.0.0/8"},
      {"a long block repeating a prefix: path ids",
       UpdateRaw({}, {}, Bytes(10, 0)),
       {},
       "+0.0.0.0/0#0 +0.0.0.0/0#0"},
      {"withdrawn field decided on its own",
       Update({N("10.0.0.0/8", 7)}, {}, {N("10.1.0.0/16")}),
       {},
       "-10.0.0.0/8#7 +10.1.0.0/16"},
      {"IPv6 MP blocks with path ids",
       Update({},
              {MPUnreach(kAFIIPv6, kSAFIUnicast, {N("2001:db8:2::/48", 4)}),
               MPReach(kAFIIPv6, kSAFIUnicast, A("2001:db8::1"), std::nullopt,
                       {N("2001:db8::/32", 9)})},
              {}),
       v6, "-2001:db8:2::/48#4 +2001:db8::/32#9 o=0 nh=2001:db8::1 med=0 lp=0"},
      {"host bits in both encodings", UpdateRaw({}, {}, Bytes{23, 10, 0, 1}), {}, "skip"},
      {"prefix longer than the family", UpdateRaw({}, {}, Bytes{33, 10, 0, 0, 0, 0}), {}, "skip"},
      {"IPv6 NLRI that fits neither encoding",
       Update({},
              {Raw(kAttrOptional, kAttrMPReach, {0, 2, 1, 16, 0x20, 1, 0xd, 0xb8, 0, 0,   0,   0,
                                                 0, 0, 0, 0,  0,    0, 0,   1,    0, 129, 0x20})},
              {}),
       {},
       "skip"},
  });
}

// One decoder takes all four messages because its counters add up over decodes. The block 0, 0, 0,
// 1, 8, 10 needs the id, since plain its 1 would be a /1 whose byte 8 has host bits set, and 8, 10
// is too short to hold an id. Two blocks of each form come out, and one of each differs from its
// hint.
TEST(UpdateDecode, AddPathCountsBlocksAgainstNegotiated) {
  UpdateDecoder d;
  auto with_ids = Update({}, {}, {N("10.0.0.0/8", 1)});
  auto plain = Update({}, {}, {N("10.0.0.0/8")});
  ASSERT_TRUE(d.Decode(Body(with_ids), AddPath4()));  // agrees
  ASSERT_TRUE(d.Decode(Body(plain), AddPath4()));     // disagrees
  ASSERT_TRUE(d.Decode(Body(with_ids), {}));          // disagrees
  ASSERT_TRUE(d.Decode(Body(plain), {}));             // agrees
  EXPECT_EQ(d.Stats().blocks_add_path, 2u);
  EXPECT_EQ(d.Stats().blocks_plain, 2u);
  EXPECT_EQ(d.Stats().blocks_against_negotiated, 2u);
}

// RFC 7606: which malformation leads to which action.
TEST(UpdateDecode, ErrorHandlingOutcomes) {
  auto with = [](std::vector<Attr> attrs) { return Update({}, attrs, {N("10.0.0.0/8")}); };
  auto base_with = [&](std::vector<Attr> more) { return with(BasePlus(std::move(more))); };
  const std::string taw = "-10.0.0.0/8 taw";
  const std::string kept = std::string("+10.0.0.0/8 ") + kBase;
  // Both malformed fields begin with a complete valid base, so the last attribute is the only
  // error. The damage stays inside the attributes field, and the NLRI behind it can still be found
  // and withdrawn.
  Bytes good_attrs;
  for (const auto& a : Base()) PutAttr(good_attrs, a);
  Bytes overrun = good_attrs;
  Put(overrun, Bytes{kAttrOptional, kAttrMED, 10, 0, 0});  // claims 10 bytes, has 2
  Bytes short_header = good_attrs;
  Put(short_header, Bytes{kAttrOptional | kAttrExtLen, kAttrMED, 0});  // no room for the length
  // A bad attribute beside readable prefixes turns them into withdrawals. A bad AS4_PATH is only
  // dropped, which leaves 65001 23456 unmerged; its bytes 2, 2, 0, 0, 0, 1 promise two numbers, 8
  // bytes, and hold 4. A broken length, unreadable prefixes, a misfit next hop or a second
  // MP_REACH skip the whole message.
  RunCases({
      // treat-as-withdraw
      {"ORIGIN undefined value (§7.1)", with({Origin(3)}), {}, taw},
      {"ORIGIN wrong length (§7.1)", with({Raw(kAttrTransitive, kAttrOrigin, {0, 0})}), {}, taw},
      {"AS_PATH zero-length segment (§7.2)",
       with({Raw(kAttrTransitive, kAttrASPath, {2, 0})}),
       {},
       taw},
      {"AS_PATH unknown segment type (§7.2)",
       with({Raw(kAttrTransitive, kAttrASPath, {5, 1, 0, 0, 0, 1})}),
       {},
       taw},
      {"AS_PATH underrun (§7.2)",
       with({Raw(kAttrTransitive, kAttrASPath, {2, 1, 0, 0, 0xfd, 0xe9, 2})}),
       {},
       taw},
      {"NEXT_HOP wrong length (§7.3)",
       with({Raw(kAttrTransitive, kAttrNextHop, {1, 2, 3, 4, 5})}),
       {},
       taw},
      {"MED wrong length (§7.4)", base_with({Raw(kAttrOptional, kAttrMED, {0, 0, 1})}), {}, taw},
      {"LOCAL_PREF wrong length (§7.5)",
       base_with({Raw(kAttrTransitive, kAttrLocalPref, {0, 1})}),
       {},
       taw},
      {"COMMUNITIES not a multiple of 4 (§7.8)",
       base_with({Raw(kAttrOptional | kAttrTransitive, kAttrCommunities, {0, 0, 0, 1, 0, 0})}),
       {},
       taw},
      {"COMMUNITIES empty (§7.8)",
       base_with({Raw(kAttrOptional | kAttrTransitive, kAttrCommunities, {})}),
       {},
       taw},
      {"LARGE_COMMUNITY not a multiple of 12",
       base_with({Raw(kAttrOptional | kAttrTransitive, kAttrLargeCommunity, Bytes(8, 0))}),
       {},
       taw},
      {"well-known attribute flagged optional (§3.c)",
       with({Raw(kAttrOptional | kAttrTransitive, kAttrOrigin, {0})}),
       {},
       taw},
      {"attribute overruns the attributes field (§4)",
       UpdateRaw({}, overrun, NLRIBlock({N("10.0.0.0/8")})),
       {},
       taw},
      {"too few bytes for an attribute header (§4)",
       UpdateRaw({}, short_header, NLRIBlock({N("10.0.0.0/8")})),
       {},
       taw},
      {"announcements in MP_REACH withdrawn too",
       Update({},
              {Raw(kAttrOptional, kAttrMED, {1}), MPReach(kAFIIPv6, kSAFIUnicast, A("2001:db8::1"),
                                                          std::nullopt, {N("2001:db8::/32")})},
              {}),
       {},
       "-2001:db8::/32 taw"},
      {"withdrawals stay withdrawals",
       Update({N("10.9.0.0/16")}, {Origin(9)}, {N("10.0.0.0/8")}),
       {},
       "-10.9.0.0/16 -10.0.0.0/8 taw"},
      // attribute-discard
      {"AS4_PATH truncated (RFC 6793 §6)",
       Update({},
              {ASPath({{kASSequence, {65001, 23456}}}, false),
               Raw(kAttrOptional | kAttrTransitive, kAttrAS4Path, {2, 2, 0, 0, 0, 1})},
              {N("10.0.0.0/8")}),
       TwoOctet(), "+10.0.0.0/8 path=65001 23456"},
      {"AS4_PATH with a confederation segment",
       Update({},
              {ASPath({{kASSequence, {65001, 23456}}}, false),
               AS4Path({{kASConfedSequence, {4200000001}}})},
              {N("10.0.0.0/8")}),
       TwoOctet(), "+10.0.0.0/8 path=65001 23456"},
      {"AS4_PATH with wrong flags",
       Update({},
              {ASPath({{kASSequence, {65001, 23456}}}, false),
               Raw(kAttrTransitive, kAttrAS4Path, {2, 1, 0xfa, 0x56, 0xea, 0x01})},
              {N("10.0.0.0/8")}),
       TwoOctet(), "+10.0.0.0/8 path=65001 23456"},
      {"repeated attribute: the first counts (§3.g)", base_with({Origin(2)}), {}, kept},
      // session reset: the message is skipped
      {"repeated MP_REACH (§3.g)",
       Update(
           {},
           {MPReach(kAFIIPv6, kSAFIUnicast, A("2001:db8::1"), std::nullopt, {N("2001:db8::/32")}),
            MPReach(kAFIIPv6, kSAFIUnicast, A("2001:db8::1"), std::nullopt, {N("2001:db8::/32")})},
           {}),
       {},
       "skip"},
      {"IPv6 next hop of 4 bytes (§7.11)",
       Update({},
              {MPReach(kAFIIPv6, kSAFIUnicast, A("192.0.2.1"), std::nullopt, {N("2001:db8::/32")})},
              {}),
       {},
       "skip"},
      {"next hop of 20 bytes (§7.11)",
       Update({}, {Raw(kAttrOptional, kAttrMPReach, Bytes{0,  2,  1,  20, 1,  2,  3,  4,  5,
                                                          6,  7,  8,  9,  10, 11, 12, 13, 14,
                                                          15, 16, 17, 18, 19, 20, 0})},
              {}),
       {},
       "skip"},
      {"next hop length beyond the attribute",
       Update({}, {Raw(kAttrOptional, kAttrMPReach, {0, 2, 1, 16, 1, 2})}, {}),
       {},
       "skip"},
      {"MP_UNREACH without SAFI",
       Update({}, {Raw(kAttrOptional, kAttrMPUnreach, {0, 2})}, {}),
       {},
       "skip"},
      {"withdrawn length beyond the message",
       BGPMessage(kBGPUpdate, Bytes{0, 9, 8, 10}),
       {},
       "skip"},
      {"attributes length beyond the message",
       BGPMessage(kBGPUpdate, Bytes{0, 0, 0, 9, 0x40, 1, 1, 0}),
       {},
       "skip"},
      {"empty body", BGPMessage(kBGPUpdate, Bytes{}), {}, "skip"},
      // Treat-as-withdraw needs the prefixes; when they cannot be read, nothing can be done.
      {"treat-as-withdraw with unreadable NLRI",
       UpdateRaw(
           {},
           [] {
             // UpdateRaw takes each field as bytes, so the NLRI can be malformed while the
             // attributes are well framed. Origin(9) with a readable prefix gives taw above; 23,
             // 10, 0, 1 fits neither encoding, and the result becomes skip.
             Bytes a;
             PutAttr(a, Origin(9));
             return a;
           }(),
           Bytes{23, 10, 0, 1}),
       {},
       "skip"},
      {"treat-as-withdraw with an unreadable MP_REACH",
       Update({}, {Origin(9), Raw(kAttrOptional, kAttrMPReach, {0, 2, 1, 16, 0x20, 1,   0xd, 0xb8,
                                                                0, 0, 0, 0,  0,    0,   0,   0,
                                                                0, 0, 0, 1,  0,    129, 0x20})},
              {}),
       {},
       "skip"},
      {"treat-as-withdraw with an MP_REACH next hop that does not fit",
       Update({},
              {Origin(9),
               MPReach(kAFIIPv6, kSAFIUnicast, A("192.0.2.1"), std::nullopt, {N("2001:db8::/32")})},
              {}),
       {},
       "skip"},
  });
}

// One decoder goes from a full set to a bare one and back. The bare message in between is needed:
// its attributes differ, so the third decode cannot just keep the first set and has to fill a
// vector again.
TEST(UpdateDecode, SerialFreshPerUpdateAndSpareCapacityReused) {
  UpdateDecoder d;
  auto u = Update({}, BasePlus({Communities({1, 2, 3})}), {N("10.0.0.0/8")});
  auto bare = Update({}, {Origin(0)}, {N("10.0.0.0/8")});
  ASSERT_TRUE(d.Decode(Body(u), {}));
  uint64_t s1 = d.Attrs().serial;
  const uint32_t* storage = d.Attrs().communities->data();
  ASSERT_TRUE(d.Decode(Body(bare), {}));
  EXPECT_FALSE(d.Attrs().communities.has_value());
  EXPECT_FALSE(d.Attrs().as_path.has_value());
  ASSERT_TRUE(d.Decode(Body(u), {}));
  // The third message is byte for byte the first, yet its serial is new: a serial names one
  // decode, not a content.
  EXPECT_NE(d.Attrs().serial, s1);
  EXPECT_NE(d.Attrs().serial, 0u);
  // The vector came back from the spare: no allocation for the same shape.
  EXPECT_EQ(d.Attrs().communities->data(), storage);
  EXPECT_EQ(*d.Attrs().communities, (std::vector<uint32_t>{1, 2, 3}));
}

// An UPDATE after another: whether it keeps the attribute set of the one
// before (with a serial of its own, and the `built` of the one before), and
// what it decodes to.
TEST(UpdateDecode, ConsecutiveUpdatesReuseEqualAttributes) {
  auto v6 = [](const char* nh, std::vector<NLRI> nlri) {
    return MPReach(kAFIIPv6, kSAFIUnicast, A(nh), std::nullopt, std::move(nlri));
  };
  // The same value as Communities({7}), but with the extended length flag. The decoded text is
  // equal and the table still wants no reuse, so equal meaning alone is not enough.
  Attr ext = Communities({7});
  ext.flags |= kAttrExtLen;
  UpdateHint post;
  post.post_policy = true;
  const std::string comm7 = "path=65001 comm=7 o=0 nh=192.0.2.1 med=0 lp=0";
  const Bytes with_comm = Update({}, BasePlus({Communities({7})}), {N("10.0.0.0/8")});
  const Bytes over_v6 =
      Update({}, BasePlus({v6("2001:db8::1", {N("2001:db8::/32")})}), {N("10.0.0.0/8")});
  // The first message is decoded with the default hint and only the second with hint2. That is why
  // with_comm followed by itself is no reuse once hint2 asks for the post-policy view.
  struct Step {
    const char* name;
    Bytes first, second;
    UpdateHint hint2;
    bool reused;
    std::string want;  // of the second
  };
  const Step steps[] = {
      {"other IPv4 prefixes",
       with_comm,
       Update({}, BasePlus({Communities({7})}), {N("10.1.0.0/16"), N("10.2.0.0/16")}),
       {},
       true,
       "+10.1.0.0/16 +10.2.0.0/16 " + comm7},
      {"other IPv6 prefixes",
       Update({}, {Origin(0), v6("2001:db8::1", {N("2001:db8::/32")})}, {}),
       Update({}, {Origin(0), v6("2001:db8::1", {N("2001:db8:1::/48"), N("2001:db8:2::/48")})}, {}),
       {},
       true,
       "+2001:db8:1::/48 +2001:db8:2::/48 o=0 nh=2001:db8::1 med=0 lp=0"},
      {"another MP_REACH next hop",
       Update({}, {Origin(0), v6("2001:db8::1", {N("2001:db8::/32")})}, {}),
       Update({}, {Origin(0), v6("2001:db8::2", {N("2001:db8::/32")})}, {}),
       {},
       false,
       "+2001:db8::/32 o=0 nh=2001:db8::2 med=0 lp=0"},
      {"one community more",
       with_comm,
       Update({}, BasePlus({Communities({7, 8})}), {N("10.0.0.0/8")}),
       {},
       false,
       "+10.0.0.0/8 path=65001 comm=7,8 o=0 nh=192.0.2.1 med=0 lp=0"},
      {"same value with an extended length",
       with_comm,
       Update({}, BasePlus({ext}), {N("10.0.0.0/8")}),
       {},
       false,
       "+10.0.0.0/8 " + comm7},
      {"post-policy view", with_comm, with_comm, post, false, "+10.0.0.0/8 " + comm7 + " post"},
      {"two-octet session", Update({}, {ASPath({{kASSequence, {1, 2}}}, false)}, {N("10.0.0.0/8")}),
       Update({}, {ASPath({{kASSequence, {1, 2}}}, false)}, {N("10.0.0.0/8")}), TwoOctet(), false,
       "+10.0.0.0/8 path=1 2"},
      {"after a separate MP_REACH next hop",
       over_v6,
       over_v6,
       {},
       false,
       std::string("+10.0.0.0/8 +2001:db8::/32 ") + kBase + " mpnh=2001:db8::1"},
      {"NLRI field now used: NEXT_HOP is its next hop",
       Update({}, BasePlus({v6("2001:db8::1", {N("2001:db8::/32")})}), {}),
       over_v6,
       {},
       false,
       std::string("+10.0.0.0/8 +2001:db8::/32 ") + kBase + " mpnh=2001:db8::1"},
      {"treat-as-withdraw again",
       Update({}, {Origin(3)}, {N("10.0.0.0/8")}),
       Update({}, {Origin(3)}, {N("10.1.0.0/16")}),
       {},
       true,
       "-10.1.0.0/16 taw"},
      {"withdrawal, then End-of-RIB IPv4",
       Update({N("10.0.0.0/8")}, {}, {}),
       EndOfRIB4(),
       {},
       true,
       "eor4"},
      {"IPv6 withdrawal, then End-of-RIB IPv6",
       Update({}, {MPUnreach(kAFIIPv6, kSAFIUnicast, {N("2001:db8::/32")})}, {}),
       EndOfRIB6(),
       {},
       true,
       "eor6"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // d carries the first message into the second, while fresh sees only the second. Both must
    // give the same text, so reuse cannot show in the result.
    UpdateDecoder d, fresh;
    auto first = d.Decode(Body(s.first), {});
    ASSERT_TRUE(first);
    (void)Render(d, first);
    // Read after Render, since its call to UseMPReachNextHop can renew the serial; values taken
    // earlier might not describe the set that the second decode finds.
    const uint64_t serial = d.Attrs().serial, built = d.Attrs().built;
    auto second = d.Decode(Body(s.second), s.hint2);
    EXPECT_EQ(d.Stats().attrs_reused, s.reused ? 1u : 0u);
    EXPECT_NE(d.Attrs().serial, serial);
    // Writers skip re-reading the texts of a set whose `built` they saw last.
    EXPECT_EQ(d.Attrs().built == built, s.reused);
    EXPECT_NE(d.Attrs().built, 0u);
    EXPECT_EQ(Render(d, second), s.want);
    EXPECT_EQ(Render(fresh, fresh.Decode(Body(s.second), s.hint2)), s.want);
  }
}

}  // namespace
}  // namespace vizo::bmp::wire
