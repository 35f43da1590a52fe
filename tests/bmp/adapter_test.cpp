// The per-peer sink: attribute texts, conversions, table choice, the first
// event of a sink, the re-arm rule and Flush.
#include "ingest/bmp/internal/adapter.h"

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "sink_fixture.h"

namespace vizo::bmp {
namespace {

using rib::RibKind;
using testing::Attrs;
using testing::Pfx;
using testing::Rig;
using testing::Session;

// Drives per-peer sinks and checks what reaches the store, the metrics and the log. The first two
// tests cover the plain text and conversion helpers. The others build a Rig that ties a router
// address to a vantage name, get a sink for a session from its factory, and feed it paths through
// AddPath and RemovePath, some ending with Flush. Metrics come from a global accessor and not from
// the Rig, so tests that read them use vantage names of their own to keep the counts apart.
TEST(AttributeText, Renderings) {
  struct Case {
    const char* name;
    std::vector<WireASSegment> segs;
    const char* want;
  };
  // Type 2 segments print bare numbers, type 1 prints in parentheses, and types 3 and 4 print
  // nothing. An empty type 2 segment still takes its separator, which is why the last row expects
  // a leading space before the 5, while a skipped confederation segment leaves none.
  const Case cases[] = {
      {"sequence then set",
       {{2, {65001, 65002}}, {1, {64512, 64513}}},
       "65001 65002 (64512 64513)"},
      {"no segments", {}, ""},
      {"confederation segments vanish without a separator",
       {{3, {1, 2}}, {2, {65001}}, {4, {3}}, {1, {7}}},
       "65001 (7)"},
      {"four-octet numbers", {{2, {4200000001u, 4294967295u}}}, "4200000001 4294967295"},
      {"empty sequence", {{2, {}}, {2, {5}}}, " 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderASPath(c.segs), c.want) << c.name;

  // A community prints as one decimal number, not as a pair: 65000 * 65536 + 100 = 4259840100.
  EXPECT_EQ(RenderCommunities({65000u << 16 | 100}), "4259840100");
  EXPECT_EQ(RenderCommunities({65000u << 16 | 100, 0xFFFFFF01u}), "4259840100 4294967041");
  EXPECT_EQ(RenderCommunities({}), "");
  EXPECT_EQ(RenderLargeCommunities({{65000, 1, 2}, {65000, 3, 4}}), "(65000,1,2) (65000,3,4)");
  EXPECT_EQ(RenderLargeCommunities({{4294967295u, 0, 4294967295u}}), "(4294967295,0,4294967295)");
}

TEST(Conversions, AddressesPrefixesAndLocRIB) {
  using B = std::vector<uint8_t>;
  // The byte count picks the family, and an IPv4-mapped address collapses to plain IPv4, so both
  // spellings of one address compare equal. Five bytes or an absent value give an invalid address
  // rather than an error, which callers have to test with IsValid.
  EXPECT_EQ(ToIPAddr(B{192, 0, 2, 1}), IPAddr::MustParse("192.0.2.1"));
  EXPECT_EQ(ToIPAddr(testing::Raw("::ffff:192.0.2.1")), IPAddr::MustParse("192.0.2.1"));
  EXPECT_EQ(ToIPAddr(testing::Raw("2001:db8::1")), IPAddr::MustParse("2001:db8::1"));
  EXPECT_FALSE(ToIPAddr(B{1, 2, 3, 4, 5}).IsValid());
  EXPECT_FALSE(ToIPAddr(std::optional<B>()).IsValid());

  struct PCase {
    WirePrefix in;
    const char* want;  // "" = invalid
  };
  WirePrefix mapped104 = Pfx("::ffff:10.0.0.0/104");
  WirePrefix v4_33 = Pfx("10.0.0.0/32");
  // The bad lengths are written in after parsing valid text: 33 and 129 are each one past the
  // family's maximum.
  v4_33.bits = 33;
  WirePrefix v6_129 = Pfx("2001:db8::/128");
  v6_129.bits = 129;
  WirePrefix bad_len = Pfx("10.0.0.0/8");
  bad_len.addr_len = 5;
  const PCase pcases[] = {
      {Pfx("10.1.2.3/8"), "10.1.2.3/8"},  // host bits as received
      {Pfx("2001:db8::/32"), "2001:db8::/32"},
      {mapped104, ""},  // unmapped to IPv4, where 104 bits do not fit
      {v4_33, ""},
      {v6_129, ""},
      {bad_len, ""},
  };
  for (const auto& c : pcases) {
    IPPrefix got = ToPrefix(c.in);
    if (*c.want == 0) {
      EXPECT_FALSE(got.IsValid()) << got.String();
    } else {
      EXPECT_EQ(got.String(), c.want);
    }
  }

  struct LCase {
    const char* peer;  // nullptr = absent
    uint32_t local_as, peer_as;
    bool want;
  };
  // Both conditions must hold: a peer address that is present and all zero, in IPv4, IPv6 or
  // mapped form, and equal AS numbers. An absent address does not count as zero.
  const LCase lcases[] = {
      {"0.0.0.0", 65000, 65000, true},  {"::", 65000, 65000, true},
      {"0.0.0.0", 65000, 65001, false}, {"192.0.2.1", 65000, 65000, false},
      {nullptr, 65000, 65000, false},   {"::ffff:0.0.0.0", 1, 1, true},
  };
  for (const auto& c : lcases) {
    SessionAttrs s;
    if (c.peer) s.peer_addr = testing::Raw(c.peer);
    s.local_as = c.local_as;
    s.peer_as = c.peer_as;
    EXPECT_EQ(IsLocRIBPeer(s), c.want) << (c.peer ? c.peer : "absent");
  }
}

TEST(Sink, StoresEveryFieldInTheRightTable) {
  Rig rig({{"10.0.0.1", "s-fields"}});
  // Two sinks for one router. The second has a zero peer address and equal AS numbers, which is
  // what IsLocRIBPeer looks for, so its paths go to the Loc-RIB table.
  auto adj = rig.factory->New(Session("10.0.0.1", "192.0.2.9", 65000, 65009));
  auto loc = rig.factory->New(Session("10.0.0.1", "0.0.0.0", 65000, 65000));

  WireAttrs full = Attrs("::ffff:198.51.100.1", /*post=*/false, /*path_id=*/7);
  full.as_path = std::vector<WireASSegment>{{2, {65009, 65010}}, {1, {1, 2}}};
  full.communities = std::vector<uint32_t>{65000u << 16 | 100};
  full.large_communities = std::vector<std::array<uint32_t, 3>>{{65000, 1, 2}};
  full.basic->local_pref = 150;
  full.basic->med = 20;
  full.basic->origin = 1;
  WireAttrs post = Attrs("198.51.100.2", /*post=*/true);
  post.basic->origin = 2;
  WireAttrs bare;  // no attribute at all: empty texts, zero values
  // Built by hand rather than through Attrs, so the serial has to be drawn explicitly.
  bare.serial = testing::NextSerial();

  const uint32_t t = 1700000000;
  WirePath p_full{t, &full}, p_post{t, &post}, p_bare{t, &bare};
  // The first two adds share a prefix and a peer, yet the second does not replace the first: its
  // post flag sends it to another table. The path without attributes lands in the pre-policy
  // table.
  ASSERT_TRUE(adj->AddPath(Pfx("203.0.113.0/24"), &p_full));
  ASSERT_TRUE(adj->AddPath(Pfx("203.0.113.0/24"), &p_post));
  ASSERT_TRUE(adj->AddPath(Pfx("198.51.100.0/24"), &p_bare));
  ASSERT_TRUE(loc->AddPath(Pfx("203.0.113.0/24"), &p_post));  // Loc-RIB ignores the L flag

  auto pre = rig.Paths("s-fields", RibKind::kAdjInPre, 4, "203.0.113.0/24");
  ASSERT_EQ(pre.size(), 1u);
  const rib::Path& p = pre[0];
  EXPECT_EQ(p.Peer, IPAddr::MustParse("192.0.2.9"));
  EXPECT_EQ(p.NextHop, IPAddr::MustParse("198.51.100.1"));  // unmapped
  EXPECT_EQ(p.ASPath.view(), "65009 65010 (1 2)");
  EXPECT_EQ(p.Communities.view(), "4259840100");
  EXPECT_EQ(p.LargeCommunities.view(), "(65000,1,2)");
  EXPECT_EQ(p.LocalPref, 150u);
  EXPECT_EQ(p.MED, 20u);
  // The origin is stored as text: 1 becomes "e", 2 becomes "?", and a missing one stays empty.
  EXPECT_EQ(p.Origin.view(), "e");
  EXPECT_EQ(p.PathID, 7u);
  EXPECT_EQ(p.Gen, 1u);
  EXPECT_FALSE(p.Best);
  EXPECT_EQ(p.Received, Timestamp::FromUnixSeconds(t));

  auto postp = rig.Paths("s-fields", RibKind::kAdjInPost, 4, "203.0.113.0/24");
  ASSERT_EQ(postp.size(), 1u);
  EXPECT_EQ(postp[0].Origin.view(), "?");
  EXPECT_TRUE(postp[0].ASPath.empty());  // no cached text of the previous set

  auto barep = rig.Paths("s-fields", RibKind::kAdjInPre, 4, "198.51.100.0/24");
  ASSERT_EQ(barep.size(), 1u);
  EXPECT_FALSE(barep[0].NextHop.IsValid());
  EXPECT_TRUE(barep[0].Origin.empty());
  EXPECT_TRUE(barep[0].Communities.empty() && barep[0].LargeCommunities.empty());

  // Only here is Best expected to be true; the path that came in over the ordinary peer has it
  // false.
  auto locp = rig.Paths("s-fields", RibKind::kLocRib, 4, "203.0.113.0/24");
  ASSERT_EQ(locp.size(), 1u);
  EXPECT_TRUE(locp[0].Best);
  EXPECT_EQ(locp[0].Peer, IPAddr::MustParse("0.0.0.0"));
  EXPECT_FALSE(rig.T("s-fields", RibKind::kAdjInPost, 6));  // nothing invented
  // The four adds are three from the ordinary peer and one from the Loc-RIB sink, all under the
  // same vantage. The peer_up count is one for each sink.
  EXPECT_EQ(metrics::Vizo().bmp_messages_total.Value({"s-fields", "add"}), 4u);
  EXPECT_EQ(metrics::Vizo().bmp_messages_total.Value({"s-fields", "peer_up"}), 2u);
}

// A sink renders each attribute set once and takes a text equal to the one it
// rendered last without interning it again; consecutive sets that share some
// texts and differ in others must still get each text in its own field.
TEST(Sink, TextsOfConsecutiveSets) {
  Rig rig({{"10.0.0.1", "s-texts"}});
  auto s = rig.factory->New(Session("10.0.0.1", "192.0.2.9", 65000, 65009));
  using Segs = std::vector<WireASSegment>;
  using Comms = std::vector<uint32_t>;
  using Large = std::vector<std::array<uint32_t, 3>>;
  struct Case {
    std::optional<Segs> path;
    std::optional<Comms> comms;
    std::optional<Large> large;
    const char *want_path, *want_comms, *want_large;
  };
  // The row order matters, because one sink takes them all and each row meets the texts left by
  // the one before. The third row brings back (1,2,3) after a row with no large communities, and
  // the last has a path that is present but renders to empty text.
  const std::vector<Case> cases = {
      {Segs{{2, {1, 2}}}, Comms{7}, Large{{1, 2, 3}}, "1 2", "7", "(1,2,3)"},
      {Segs{{2, {1, 2}}}, Comms{8}, std::nullopt, "1 2", "8", ""},        // path kept
      {Segs{{2, {3}}}, Comms{8}, Large{{1, 2, 3}}, "3", "8", "(1,2,3)"},  // comms kept
      {Segs{{2, {3}}}, std::nullopt, Large{{4, 5, 6}}, "3", "", "(4,5,6)"},
      {Segs{}, Comms{7}, Large{{4, 5, 6}}, "", "7", "(4,5,6)"},  // an empty path text
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    WireAttrs a = Attrs("198.51.100.1");
    a.as_path = c.path;
    a.communities = c.comms;
    a.large_communities = c.large;
    WirePath p{1700000000, &a};
    // Each row gets a prefix of its own, so the lookup finds exactly one path and never one stored
    // by an earlier row.
    const std::string pfx = "203.0." + std::to_string(i) + ".0/24";
    ASSERT_TRUE(s->AddPath(Pfx(pfx), &p));
    auto got = rig.Paths("s-texts", RibKind::kAdjInPre, 4, pfx);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ASPath.view(), c.want_path);
    EXPECT_EQ(got[0].Communities.view(), c.want_comms);
    EXPECT_EQ(got[0].LargeCommunities.view(), c.want_large);
  }
}

TEST(Sink, PathIdentityAndWithdrawal) {
  Rig rig({{"10.0.0.1", "s-ident"}});
  auto s = rig.factory->New(Session("10.0.0.1", "2001:db8::9", 65000, 65009));
  // The third argument is the path id. The sets a1 and a1b share id 1 and differ only in next hop,
  // while a2 has id 2.
  WireAttrs a1 = Attrs("2001:db8::1", false, 1), a1b = Attrs("2001:db8::2", false, 1);
  WireAttrs a2 = Attrs("2001:db8::3", false, 2);
  WirePath p1{1, &a1}, p1b{1, &a1b}, p2{1, &a2};
  ASSERT_TRUE(s->AddPath(Pfx("2001:db8:1::/48"), &p1));
  ASSERT_TRUE(s->AddPath(Pfx("2001:db8:1::/48"), &p1b));  // same peer and id: replaced
  ASSERT_TRUE(s->AddPath(Pfx("2001:db8:1::/48"), &p2));   // another id: a second path
  auto paths = rig.Paths("s-ident", RibKind::kAdjInPre, 6, "2001:db8:1::/48");
  ASSERT_EQ(paths.size(), 2u);
  // This next hop comes from a1b, which shows that the second add overwrote the first and did not
  // sit beside it.
  EXPECT_EQ(paths[0].NextHop, IPAddr::MustParse("2001:db8::2"));
  EXPECT_EQ(paths[1].PathID, 2u);

  // Withdrawal matches on peer and path id alone. The set in p1 still names next hop 2001:db8::1,
  // which a1b has replaced, and the stored path goes all the same.
  EXPECT_TRUE(s->RemovePath(Pfx("2001:db8:1::/48"), &p1));
  EXPECT_FALSE(s->RemovePath(Pfx("2001:db8:1::/48"), &p1));      // already gone
  EXPECT_FALSE(s->RemovePath(Pfx("2001:db8:1::/48"), nullptr));  // id 0 never stored
  EXPECT_EQ(rig.Paths("s-ident", RibKind::kAdjInPre, 6, "2001:db8:1::/48").size(), 1u);
  // Withdrawals are counted whether or not they find a path: one hit and two misses make 3.
  EXPECT_EQ(metrics::Vizo().bmp_messages_total.Value({"s-ident", "withdraw"}), 3u);
}

TEST(Sink, FirstEventLearnsTheFamilyAndAnnouncesThePeer) {
  Rig rig({{"10.0.0.1", "s-first"}});
  auto& m = metrics::Vizo();
  {  // a withdrawal first: the AFI comes from its prefix, an empty table appears
    auto s = rig.factory->New(Session("10.0.0.1", "192.0.2.7", 65000, 65007));
    WireAttrs post = Attrs("192.0.2.1", true);
    WirePath p{1, &post};
    // False because nothing was stored, yet this is still the sink's first event, so the table and
    // the peer's gauge must exist afterwards.
    EXPECT_FALSE(s->RemovePath(Pfx("10.0.0.0/8"), &p));
    auto t = rig.T("s-first", RibKind::kAdjInPost, 4);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Size(), 0);
    EXPECT_EQ(m.bmp_messages_total.Value({"s-first", "withdraw"}), 1u);
    EXPECT_EQ(m.peer_up.Value({"s-first", "192.0.2.7", "4"}), 1);
  }
  {  // a non-BGP path is refused but still announces the peer
    auto s = rig.factory->New(Session("10.0.0.1", "192.0.2.8", 65000, 65008));
    // The null attribute pointer is what marks the path as non-BGP.
    WirePath nonbgp{1, nullptr};
    auto r = s->AddPath(Pfx("2001:db8::/32"), &nonbgp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "bmp: non-BGP path for 2001:db8::/32");
    // The refusal comes before a table is made, unlike the withdrawal above, which leaves an empty
    // one. The family in the gauge's last label is still learned from the refused prefix.
    EXPECT_FALSE(rig.T("s-first", RibKind::kAdjInPre, 6));
    EXPECT_EQ(m.peer_up.Value({"s-first", "192.0.2.8", "6"}), 1);
  }
  auto peers = rig.store->Peers("s-first");
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].Peer, IPAddr::MustParse("192.0.2.7"));
  EXPECT_EQ(peers[0].AFI, 4);
  EXPECT_EQ(peers[0].ASN, 65007u);
  EXPECT_EQ(peers[0].State, "Established");
  EXPECT_EQ(peers[1].AFI, 6);
}

TEST(Sink, RefusingSinkTouchesNothing) {
  Rig rig({{"10.0.0.1", "s-refuse"}});
  auto s = rig.factory->New(Session("10.9.9.9", "192.0.2.1", 1, 2));
  WireAttrs a = Attrs("192.0.2.1");
  WirePath p{1, &a};
  auto r = s->AddPath(Pfx("10.0.0.0/8"), &p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bmp: router address not configured as a vantage");
  EXPECT_FALSE(s->RemovePath(Pfx("10.0.0.0/8"), &p));
  s->Flush();
  EXPECT_TRUE(rig.store->Tables("s-refuse").empty());
  // A refusing sink is not counted as live, so it cannot make the vantage look connected.
  EXPECT_FALSE(rig.factory->SessionUp("s-refuse"));
  EXPECT_NE(
      rig.logs->Text().find(R"("msg":"bmp session from unconfigured router","router":"10.9.9.9")"),
      std::string::npos)
      << rig.logs->Text();
}

TEST(Sink, FlushRemovesOnlyItsPeerAndFamily) {
  Rig rig({{"10.0.0.1", "s-flush"}});
  auto& m = metrics::Vizo();
  // The first two sinks belong to the same peer. New is not told a family; each sink takes it from
  // its first prefix, so one ends up with IPv4 and the other with IPv6.
  auto p4 = rig.factory->New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  auto p6 = rig.factory->New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
  auto other = rig.factory->New(Session("10.0.0.1", "192.0.2.2", 65000, 65002));
  auto idle = rig.factory->New(Session("10.0.0.1", "192.0.2.3", 65000, 65003));
  WireAttrs pre = Attrs("192.0.2.1"), post = Attrs("192.0.2.1", true);
  WireAttrs pre6 = Attrs("2001:db8::1");
  WirePath wpre{1, &pre}, wpost{1, &post}, wpre6{1, &pre6};
  ASSERT_TRUE(p4->AddPath(Pfx("10.0.0.0/8"), &wpre));
  ASSERT_TRUE(p4->AddPath(Pfx("10.0.0.0/8"), &wpost));
  ASSERT_TRUE(p6->AddPath(Pfx("2001:db8::/32"), &wpre6));
  ASSERT_TRUE(other->AddPath(Pfx("10.0.0.0/8"), &wpre));
  // All four sinks are counted, although idle has seen no prefix: this counter moves when the sink
  // is made, while the gauge and the "bmp peer up" record wait for the first event.
  EXPECT_EQ(m.bmp_messages_total.Value({"s-flush", "peer_up"}), 4u);

  p4->Flush();
  EXPECT_EQ(rig.Paths("s-flush", RibKind::kAdjInPost, 4, "10.0.0.0/8").size(), 0u);
  auto left = rig.Paths("s-flush", RibKind::kAdjInPre, 4, "10.0.0.0/8");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Peer, IPAddr::MustParse("192.0.2.2"));
  EXPECT_EQ(rig.Paths("s-flush", RibKind::kAdjInPre, 6, "2001:db8::/32").size(), 1u);
  EXPECT_EQ(m.peer_up.Value({"s-flush", "192.0.2.1", "4"}), 0);
  EXPECT_EQ(m.bmp_messages_total.Value({"s-flush", "peer_down"}), 1u);
  for (const auto& ps : rig.store->Peers("s-flush")) {
    if (ps.Peer == IPAddr::MustParse("192.0.2.1") && ps.AFI == 4) {
      EXPECT_FALSE(ps.Up);
      EXPECT_EQ(ps.State, "Down");
    }
  }

  // A sink that never saw a prefix only leaves the live count; a second
  // Flush of any sink does nothing at all.
  idle->Flush();
  idle->Flush();
  p4->Flush();
  // Has asks whether the series exists at all, which a value of 0 would not tell. The idle sink
  // never learned a family, so both are checked. The flushed IPv4 peer, by contrast, was expected
  // at 0 above.
  EXPECT_FALSE(m.peer_up.Has({"s-flush", "192.0.2.3", "4"}));
  EXPECT_FALSE(m.peer_up.Has({"s-flush", "192.0.2.3", "6"}));
  EXPECT_EQ(m.bmp_messages_total.Value({"s-flush", "peer_down"}), 1u);
  // Each sink may leave the live count only once. Four sinks were made and Flush has been called
  // four times, twice each on p4 and idle; counting every call would bring the total to zero while
  // p6 and other are still live.
  EXPECT_TRUE(rig.factory->SessionUp("s-flush"));  // p6 and other are live
  p6->Flush();
  EXPECT_TRUE(rig.factory->SessionUp("s-flush"));
  other->Flush();
  EXPECT_FALSE(rig.factory->SessionUp("s-flush"));

  // Each family of each peer is told up once and down once; the idle one
  // never came up, so it is never told down either.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    // Adds one for a matching line, however often the needle occurs in it.
    for (const std::string& l : rig.logs->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  };
  // The closing brace in the needle pins the end of the record, so a field added after afi would
  // break the match.
  EXPECT_EQ(
      count(
          R"("level":"INFO","msg":"bmp peer up","vantage":"s-flush","peer":"192.0.2.1","afi":4})"),
      1u);
  EXPECT_EQ(
      count(
          R"("level":"INFO","msg":"bmp peer down","vantage":"s-flush","peer":"192.0.2.1","afi":4})"),
      1u);
  EXPECT_EQ(count(R"("msg":"bmp peer up")"), 3u) << rig.logs->Text();
  EXPECT_EQ(count(R"("msg":"bmp peer down")"), 3u) << rig.logs->Text();
  EXPECT_EQ(count(R"("peer":"192.0.2.3")"), 0u);
}

TEST(Sink, RearmRule) {
  struct Case {
    const char* name;
    bool eor;     // the examined table is complete
    bool raised;  // the generation moved on since the sink was made
    uint64_t want_gen;
    bool rearmed;
  };
  // The sink starts at generation 1. In the first row a complete table makes its first path raise
  // the generation to 2, clear EOR, mark the table stale and count a reconnect. In the second the
  // table is still filling, so nothing is raised. In the third bump has already moved to 2; the
  // sink takes that number over, and EOR stays set.
  const Case cases[] = {
      {"complete table, current generation", true, false, 2, true},
      {"incomplete table", false, false, 1, false},
      {"generation raised meanwhile: adopted, no second raise", true, true, 2, false},
  };
  for (const auto& c : cases) {
    // Gives each row its own vantage, s-rearm-ec, s-rearm-nc or s-rearm-er, so that the reconnect
    // counter read at the end holds that row's events only.
    std::string v = std::string("s-rearm-") + (c.eor ? "e" : "n") + (c.raised ? "r" : "c");
    Rig rig({{"10.0.0.1", v}});
    auto t = rig.store->Table(rib::Key{v, RibKind::kAdjInPre, 4});
    // The table is created and its EOR flag set before the sink exists, so the first AddPath finds
    // it as an earlier session would have left it.
    t->SetEOR(c.eor);
    auto s = rig.factory->New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
    // Must come between New and the first AddPath: the sink is then one generation behind when its
    // first event compares the two.
    if (c.raised) rig.factory->bump(v, IPAddr::MustParse("192.0.2.1"), 4);
    WireAttrs a = Attrs("192.0.2.1");
    WirePath p{1, &a};
    ASSERT_TRUE(s->AddPath(Pfx("10.0.0.0/8"), &p));
    // The cast from the interface is needed to read gen(). The stored path must carry the same
    // number, which shows that the generation was settled before the path was written.
    auto* sink = static_cast<adapter*>(s.get());
    EXPECT_EQ(sink->gen(), c.want_gen) << c.name;
    EXPECT_EQ(rig.Paths(v, RibKind::kAdjInPre, 4, "10.0.0.0/8")[0].Gen, c.want_gen) << c.name;
    EXPECT_EQ(t->EOR(), c.eor && !c.rearmed) << c.name;
    EXPECT_EQ(t->Stale(), c.rearmed) << c.name;
    EXPECT_EQ(metrics::Vizo().bmp_reconnects_total.Value({v}), c.rearmed ? 1u : 0u) << c.name;
  }
}

TEST(Sink, DebugRecordsOnlyWhenEnabled) {
  // The same add and withdrawal run at both levels, so the only difference in the log is the
  // filtering.
  for (Level level : {Level::kDebug, Level::kInfo}) {
    Rig rig({{"10.0.0.1", "s-debug"}}, level);
    auto s = rig.factory->New(Session("10.0.0.1", "192.0.2.1", 65000, 65001));
    WireAttrs a = Attrs("192.0.2.254", false, 3);
    WirePath p{1, &a};
    ASSERT_TRUE(s->AddPath(Pfx("10.0.0.0/8"), &p));
    // The result can be dropped, since the debug record's found field reports the same outcome.
    s->RemovePath(Pfx("10.0.0.0/8"), &p);
    const std::string text = rig.logs->Text();
    if (level == Level::kDebug) {
      // Matched as one run of text, so the order of the fields is pinned as well as their values.
      EXPECT_NE(text.find(R"("msg":"bmp add","vantage":"s-debug","rib":"adj-in-pre",)"
                          R"("peer":"192.0.2.1","prefix":"10.0.0.0/8","path_id":3,)"
                          R"("nh":"192.0.2.254","gen":1})"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(R"("msg":"bmp withdraw","vantage":"s-debug","rib":"adj-in-pre",)"
                          R"("peer":"192.0.2.1","prefix":"10.0.0.0/8","path_id":3,"found":true})"),
                std::string::npos)
          << text;
    } else {
      // Only the peer's coming up, which is told at info.
      EXPECT_EQ(text.find(R"("level":"DEBUG")"), std::string::npos) << text;
      EXPECT_EQ(rig.logs->Lines().size(), 1u) << text;
    }
  }
}

}  // namespace
}  // namespace vizo::bmp
