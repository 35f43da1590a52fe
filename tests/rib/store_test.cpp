// Store: registration, tables, session and error metadata, the peer-list
// rules and the fan-out with its disagreement test.
#include "rib/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vizo::rib {
namespace {

// Exercises the store through its public calls, with small builders that turn address text into
// peers and paths. Most tests start from a fresh store, register vantages, change peers or tables,
// and then read back what the store answers. The larger tests are driven by lists of cases that
// hold steps and expected results, run in a loop under a trace with the case name. Two kinds of
// state recur: records kept per vantage id, which mostly need registration first, and tables kept
// per key, which do not. The last tests fill tables across several vantages and check that one
// fan-out query collects an answer per vantage in registration order.
IPPrefix P(std::string_view s) {
  return IPPrefix::MustParse(s);
}
IPAddr A(std::string_view s) {
  return IPAddr::MustParse(s);
}

// Up defaults to false and Since to the zero time. The peer-rule cases use a zero Since in an
// expected record to mean that the store chose the time itself.
PeerState Rec(std::string_view addr, uint32_t asn, int afi = 4, bool up = false,
              Timestamp since = {}, int64_t pfx = 0, std::string state = "") {
  PeerState p;
  p.Peer = A(addr);
  p.ASN = asn;
  p.AFI = afi;
  p.Up = up;
  p.Since = since;
  p.PfxRcvd = pfx;
  p.State = std::move(state);
  return p;
}

// The peer is fixed and PathID is left at its default, and a table tells paths apart by peer and
// path id. A test that puts several of these under one prefix must change one of the two, or the
// later path replaces the earlier.
Path MakePath(std::string_view nh, bool best = false) {
  Path p;
  p.Peer = A("192.0.2.1");
  p.NextHop = A(nh);
  p.ASPath = Intern("65001");
  p.Best = best;
  return p;
}

TEST(StoreTest, RibKindNames) {
  // The round trip makes a kind whose name does not parse back to itself fail here.
  for (RibKind k : kAllRibKinds) EXPECT_EQ(ParseRibKind(RibKindName(k)), k);
  EXPECT_EQ(RibKindName(RibKind::kLocRib), "loc-rib");
  EXPECT_EQ(RibKindName(RibKind::kAdjInPre), "adj-in-pre");
  EXPECT_EQ(RibKindName(RibKind::kAdjInPost), "adj-in-post");
  // Parsing is case-sensitive, so only the exact lower-case spelling is accepted.
  EXPECT_FALSE(ParseRibKind("Loc-RIB"));
  EXPECT_FALSE(ParseRibKind(""));
}

TEST(StoreTest, BestOf) {
  EXPECT_FALSE(bestOf({}));
  // With no path flagged best, the first one is chosen, index 0.
  EXPECT_EQ(bestOf({MakePath("192.0.2.1"), MakePath("192.0.2.2")}), 0u);
  // Two paths are flagged here, at indexes 1 and 2, and the lower index wins.
  EXPECT_EQ(
      bestOf({MakePath("192.0.2.1"), MakePath("192.0.2.2", true), MakePath("192.0.2.3", true)}),
      1u);
}

TEST(StoreTest, RegisterKeepsPlaceAndResetsMetadata) {
  auto s = NewStore();
  EXPECT_TRUE(s->Vantages().empty());
  s->Register("a", "bmp");
  s->Register("b", "rpcapi");
  s->SetSession("a", true);
  s->SetError("a", "boom");
  s->PeerUp("a", Rec("192.0.2.1", 65001));
  // Held across the second registration so that the later comparison shows the very same table
  // object, not an equal replacement.
  auto table = s->Table(Key{"a", RibKind::kLocRib, 4});
  s->Register("a", "rpcapi");  // again: same place, fresh metadata, same tables and peers
  auto v = s->Vantages();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].ID, "a");
  EXPECT_EQ(v[0].Kind, "rpcapi");
  EXPECT_FALSE(v[0].SessionUp);
  EXPECT_TRUE(v[0].SessionSince.IsZero());
  EXPECT_EQ(v[0].LastError, "");
  EXPECT_EQ(v[1].ID, "b");
  EXPECT_EQ(s->Peers("a").size(), 1u);
  EXPECT_EQ(s->Table(Key{"a", RibKind::kLocRib, 4}), table);
  EXPECT_TRUE(s->Has("a"));
  EXPECT_FALSE(s->Has("c"));
}

TEST(StoreTest, SessionAndError) {
  auto s = NewStore();
  s->Register("a", "bmp");
  // A newly registered vantage is already down, so setting false is no transition.
  s->SetSession("a", false);  // unchanged value: no stamp
  EXPECT_TRUE(s->Vantages()[0].SessionSince.IsZero());
  s->SetSession("a", true);
  const Timestamp up = s->Vantages()[0].SessionSince;
  EXPECT_FALSE(up.IsZero());
  s->SetSession("a", true);
  // Only a change of value stamps the time: repeating true must keep the first stamp, so
  // SessionSince tells when the session came up, not when it was last reported.
  EXPECT_EQ(s->Vantages()[0].SessionSince, up);
  s->SetError("a", "x");
  EXPECT_EQ(s->Vantages()[0].LastError, "x");
  s->SetError("a", "");
  EXPECT_EQ(s->Vantages()[0].LastError, "");
  // Unknown ids change nothing and create nothing.
  s->SetSession("zz", true);
  s->SetError("zz", "x");
  s->PeerUp("zz", Rec("192.0.2.1", 0));
  s->PeerDown("zz", A("192.0.2.1"), 4);
  EXPECT_EQ(s->Vantages().size(), 1u);
  EXPECT_TRUE(s->Peers("zz").empty());
  EXPECT_TRUE(s->Tables("zz").empty());
}

TEST(StoreTest, TablesAreCreatedOnUseAndShared) {
  auto s = NewStore();
  s->Register("a", "bmp");
  const Key k{"a", RibKind::kAdjInPre, 6};
  EXPECT_EQ(s->FindTable(k), nullptr);  // looking without creating
  EXPECT_TRUE(s->Tables("a").empty());
  auto t = s->Table(k);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Size(), 0);
  EXPECT_FALSE(t->Stale());
  EXPECT_FALSE(t->EOR());
  EXPECT_EQ(s->FindTable(k), t);
  auto odd = s->Table(Key{"unregistered", RibKind::kLocRib, 5});  // any key is accepted
  ASSERT_NE(odd, nullptr);
  auto tables = s->Tables("a");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables.at(k), t);
  // Tables are listed for an id that was never registered, whereas PeerUp and PeerDown drop
  // records for such an id.
  EXPECT_EQ(s->Tables("unregistered").size(), 1u);
}

// Each case replays its steps on a fresh store and compares the single resulting record whole, so
// a field changed by accident fails too.
TEST(StoreTest, PeerRecordRules) {
  const Timestamp t1 = Timestamp::FromUnixSeconds(100), t2 = Timestamp::FromUnixSeconds(200);
  enum Op { kUp, kDown };
  struct Step {
    Op op;
    PeerState arg;  // for kUp; Peer and AFI for kDown
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    PeerState want;  // Since: zero means "stamped now" (checked as not zero)
  };
  // Up is false on purpose: the expected records have it true, which shows that PeerUp sets the
  // flag itself and does not copy the caller's.
  const PeerState peer = Rec("192.0.2.1", 65001, 4, false, t1, 5);
  // Differs from the first record in both time and ASN, so a case can tell whether a second PeerUp
  // was ignored (100 s, 65001) or taken (200 s, 65002).
  PeerState peer_later = peer;
  peer_later.Since = t2;
  peer_later.ASN = 65002;
  PeerState with_state = peer;
  with_state.State = "Active";
  const Case cases[] = {
      {"up stores Established",
       {{kUp, peer}},
       Rec("192.0.2.1", 65001, 4, true, t1, 5, "Established")},
      {"up keeps a writer's state text",
       {{kUp, with_state}},
       Rec("192.0.2.1", 65001, 4, true, t1, 5, "Active")},
      {"up of an up peer changes nothing",
       {{kUp, peer}, {kUp, peer_later}},
       Rec("192.0.2.1", 65001, 4, true, t1, 5, "Established")},
      {"down keeps the ASN and clears the count",
       {{kUp, peer}, {kDown, peer}},
       Rec("192.0.2.1", 65001, 4, false, {}, 0, "Down")},
      {"up after down takes the new record",
       {{kUp, peer}, {kDown, peer}, {kUp, peer_later}},
       Rec("192.0.2.1", 65002, 4, true, t2, 5, "Established")},
      {"down of an unseen peer", {{kDown, peer}}, Rec("192.0.2.1", 0, 4, false, {}, 0, "Down")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewStore();
    // A polled vantage: its peers' counts are the records' own (a BMP
    // vantage's come from its tables, below).
    s->Register("a", "rpcapi");
    for (const auto& st : c.steps) {
      if (st.op == kUp) {
        s->PeerUp("a", st.arg);
      } else {
        s->PeerDown("a", st.arg.Peer, st.arg.AFI);
      }
    }
    auto got = s->Peers("a");
    ASSERT_EQ(got.size(), 1u);
    // A copy, because a zero Since is filled in below from the observed record before the
    // whole-record comparison.
    PeerState want = c.want;
    if (want.Since.IsZero()) {
      EXPECT_FALSE(got[0].Since.IsZero());
      // Catches a PeerDown that leaves the time of the earlier PeerUp in place, which a check for
      // not zero alone would miss.
      EXPECT_NE(got[0].Since, t1);
      want.Since = got[0].Since;
    }
    EXPECT_EQ(got[0], want);
  }
  // PeerDown stamps Since again even for a peer already down.
  auto s = NewStore();
  s->Register("a", "bmp");
  s->PeerDown("a", A("192.0.2.1"), 4);
  const Timestamp first = s->Peers("a")[0].Since;
  // Two calls close together may read the same clock value, so PeerDown is repeated until the
  // stamp moves, at most 1000 times.
  for (int i = 0; i < 1000 && s->Peers("a")[0].Since == first; i++) {
    s->PeerDown("a", A("192.0.2.1"), 4);
  }
  EXPECT_NE(s->Peers("a")[0].Since, first);
}

// A BMP vantage's peers count what its tables hold of them, in the first
// view that has any: adj-in-pre, else adj-in-post, else loc-rib; each
// family in its own tables. A polled vantage keeps the counts it reported.
TEST(StoreTest, PeerCountsComeFromTheTables) {
  auto s = NewStore();
  s->Register("r", "bmp");
  // Picks the table's family from each prefix, so one call can fill IPv4 or IPv6 tables, and
  // replaces the builder's fixed peer with the given one.
  auto add = [&](RibKind rib, std::string_view peer, std::vector<std::string_view> prefixes) {
    for (std::string_view p : prefixes) {
      Path path = MakePath("192.0.2.254");
      path.Peer = A(peer);
      s->Table(Key{"r", rib, AFIOf(P(p).Addr())})->Upsert(P(p), path);
    }
  };
  // This peer has three IPv4 prefixes before policy and two after. The expected count is 3, so the
  // views are neither added up (5) nor is the later one preferred.
  add(RibKind::kAdjInPre, "192.0.2.1", {"10.0.0.0/8", "10.1.0.0/16", "10.2.0.0/16"});
  add(RibKind::kAdjInPost, "192.0.2.1", {"10.0.0.0/8", "10.1.0.0/16"});
  add(RibKind::kAdjInPre, "192.0.2.1", {"2001:db8::/32"});
  add(RibKind::kAdjInPost, "192.0.2.2", {"10.0.0.0/8", "10.3.0.0/16"});
  add(RibKind::kLocRib, "0.0.0.0", {"10.0.0.0/8", "10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"});
  add(RibKind::kAdjInPre, "192.0.2.3", {"10.9.0.0/16"});
  // Sweep removes a peer's paths of generations below the one given, so the greatest value clears
  // this peer from all three kinds. Its record then has to show 0.
  for (RibKind k : kAllRibKinds) s->Table(Key{"r", k, 4})->Sweep(A("192.0.2.3"), UINT64_MAX);
  struct Case {
    const char* name;
    const char* peer;
    int afi;
    bool up;
    int64_t want;
  };
  const Case cases[] = {
      {"pre-policy view", "192.0.2.1", 4, true, 3},
      {"the same peer's other family", "192.0.2.1", 6, true, 1},
      {"post-policy view only", "192.0.2.2", 4, true, 2},
      {"Loc-RIB instance", "0.0.0.0", 4, true, 4},
      {"flushed at peer down", "192.0.2.3", 4, false, 0},
      {"up with nothing sent yet", "192.0.2.4", 4, true, 0},
  };
  for (const auto& c : cases) {
    if (c.up) {
      // The record reports a count of zero, so any other number read back must come from the
      // tables.
      s->PeerUp("r", Rec(c.peer, 65001, c.afi, true, Timestamp::FromUnixSeconds(100)));
    } else {
      s->PeerDown("r", A(c.peer), c.afi);
    }
  }
  auto count_of = [&](std::string_view peer, int afi) -> int64_t {
    for (const PeerState& p : s->Peers("r")) {
      if (p.Peer == A(peer) && p.AFI == afi) return p.PfxRcvd;
    }
    // Keeps a missing record apart from a record whose count is 0.
    return -1;
  };
  ASSERT_EQ(s->Peers("r").size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_of(c.peer, c.afi), c.want);
  }
  // A withdrawal shows in the next answer.
  s->Table(Key{"r", RibKind::kAdjInPre, 4})->Remove(P("10.2.0.0/16"), A("192.0.2.1"), 0);
  EXPECT_EQ(count_of("192.0.2.1", 4), 2);

  // A switch's counts are its own, whatever its tables hold.
  s->Register("sw", "rpcapi");
  // Listed in the order Peers returns, since the two vectors are compared element by element
  // below.
  const std::vector<PeerState> reported = {Rec("192.0.2.1", 65001, 4, true, {}, 400, "Established"),
                                           Rec("192.0.2.2", 65002, 4, false, {}, 0, "Active")};
  s->SetPeers("sw", reported);
  Path polled = MakePath("192.0.2.254");
  polled.Peer = A("192.0.2.2");
  // Gives a table path to the peer that reported 0, so counting from tables would turn its 0 into
  // 1 and fail the comparison.
  s->Table(Key{"sw", RibKind::kAdjInPre, 4})->Upsert(P("10.0.0.0/8"), polled);
  EXPECT_EQ(s->Peers("sw"), reported);
}

TEST(StoreTest, PeersOrderAndSetPeers) {
  auto s = NewStore();
  s->Register("a", "rpcapi");
  auto rec = [](std::string_view addr, int afi, uint32_t asn) { return Rec(addr, asn, afi, true); };
  s->SetPeers("a", {rec("2001:db8::2", 6, 1), rec("fe80::1%eth1", 6, 2), rec("10.0.0.2", 4, 3),
                    rec("fe80::1", 6, 4), rec("9.0.0.1", 4, 5), rec("10.0.0.2", 6, 6),
                    rec("9.0.0.1", 4, 7)});  // a later record replaces an earlier one
  std::vector<std::string> got;
  for (const auto& p : s->Peers("a")) {
    got.push_back(std::to_string(p.AFI) + " " + p.Peer.String() + " " + std::to_string(p.ASN));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"4 9.0.0.1 7", "4 10.0.0.2 3", "6 10.0.0.2 6",
                                           "6 2001:db8::2 1", "6 fe80::1 4", "6 fe80::1%eth1 2"}));
  // SetPeers replaces the whole list, so an empty one removes all earlier records instead of
  // leaving them.
  s->SetPeers("a", {});
  EXPECT_TRUE(s->Peers("a").empty());
  s->SetPeers("new", {rec("9.0.0.1", 4, 1)});  // installed for an unregistered id too
  EXPECT_EQ(s->Peers("new").size(), 1u);
  EXPECT_FALSE(s->Has("new"));
}

TEST(StoreTest, Fanout) {
  struct Vantage {
    const char* id;
    const char* prefix;  // nullptr: no table; "" : an empty table
    PathList paths;
    bool stale = false;
  };
  struct Case {
    const char* name;
    std::vector<Vantage> vantages;
    std::vector<std::string> matched;  // per vantage: matched prefix, or "-" when not found
    // Has entries for found vantages only, so it can be shorter than the matched list and needs
    // its own running index.
    std::vector<int> best;             // per found vantage: index of Best
    bool disagree;
  };
  // Disagreement compares the matched prefix and the best path's next hop, among vantages that
  // found a route. In the last case the first vantage holds .7 and a flagged .1, the second only
  // .1; both best next hops are .1, so they agree although the path lists differ.
  const Case cases[] = {
      {"no vantages", {}, {}, {}, false},
      {"no tables", {{"a", nullptr, {}}, {"b", nullptr, {}}}, {"-", "-"}, {}, false},
      {"stale table without a match", {{"a", "", {}, true}}, {"-"}, {}, false},
      {"different next hops",
       {{"a", "10.0.0.0/8", {MakePath("192.0.2.1")}}, {"b", "10.0.0.0/8", {MakePath("192.0.2.2")}}},
       {"10.0.0.0/8", "10.0.0.0/8"},
       {0, 0},
       true},
      {"different prefixes",
       {{"a", "10.0.0.0/8", {MakePath("192.0.2.1")}},
        {"b", "10.1.0.0/16", {MakePath("192.0.2.1")}}},
       {"10.0.0.0/8", "10.1.0.0/16"},
       {0, 0},
       true},
      {"agreement, one without a route",
       {{"a", "10.0.0.0/8", {MakePath("192.0.2.1")}},
        {"b", "10.0.0.0/8", {MakePath("192.0.2.1")}},
        {"c", "11.0.0.0/8", {MakePath("192.0.2.2")}}},
       {"10.0.0.0/8", "10.0.0.0/8", "-"},
       {0, 0},
       false},
      {"only the best path's next hop counts",
       {{"a", "10.0.0.0/8", {MakePath("192.0.2.7"), MakePath("192.0.2.1", true)}},
        {"b", "10.0.0.0/8", {MakePath("192.0.2.1")}}},
       {"10.0.0.0/8", "10.0.0.0/8"},
       {1, 0},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewStore();
    for (const auto& v : c.vantages) {
      s->Register(v.id, "bmp");
      // Skips the Loc-RIB table below as well, so this vantage has no table of any kind.
      if (v.prefix == nullptr) continue;
      auto t = s->Table(Key{v.id, RibKind::kAdjInPost, 4});
      // An empty-string prefix comes with no paths, so the loop body never runs and the text is
      // never parsed.
      for (size_t i = 0; i < v.paths.size(); i++) {
        Path p = v.paths[i];
        // The paths share one peer, so a distinct id keeps them as separate entries. Using the
        // index also keeps them in list order, which the expected best index relies on.
        p.PathID = static_cast<uint32_t>(i);
        t->Upsert(P(v.prefix), p);
      }
      t->SetStale(v.stale);
      // A table of another kind must not be consulted.
      s->Table(Key{v.id, RibKind::kLocRib, 4})->Upsert(P("10.1.2.0/24"), MakePath("192.0.2.99"));
    }
    FanoutResult r = s->Fanout(RibKind::kAdjInPost, 4, A("10.1.2.3"));
    ASSERT_EQ(r.Answers.size(), c.vantages.size());
    size_t found = 0;
    for (size_t i = 0; i < r.Answers.size(); i++) {
      const Answer& a = r.Answers[i];
      EXPECT_EQ(a.Vantage, c.vantages[i].id);
      // Staleness is reported even when nothing matched, so it is checked before the not-found
      // branch.
      EXPECT_EQ(a.Stale, c.vantages[i].stale);
      if (c.matched[i] == "-") {
        EXPECT_FALSE(a.Found);
        EXPECT_EQ(a.Matched, IPPrefix());
        EXPECT_FALSE(a.Best);
        EXPECT_TRUE(a.Paths.empty());
        continue;
      }
      EXPECT_TRUE(a.Found);
      EXPECT_EQ(a.Matched, P(c.matched[i]));
      EXPECT_EQ(a.Paths.size(), c.vantages[i].paths.size());
      EXPECT_EQ(a.Best, static_cast<size_t>(c.best[found++]));
    }
    EXPECT_EQ(r.Disagree, c.disagree);
  }
}

// A table created before its vantage registers, and one of a family other
// than 4 and 6, are both found by the fan-out.
TEST(StoreTest, FanoutFindsTablesWhenEverCreated) {
  auto s = NewStore();
  // Filled while the id is still unknown; registering it afterwards must make this table visible
  // to the fan-out.
  s->Table(Key{"late", RibKind::kLocRib, 4})->Upsert(P("10.0.0.0/8"), MakePath("192.0.2.1"));
  s->Register("early", "bmp");
  s->Register("late", "bmp");
  s->Table(Key{"early", RibKind::kLocRib, 4})->Upsert(P("10.0.0.0/8"), MakePath("192.0.2.2"));
  FanoutResult r = s->Fanout(RibKind::kLocRib, 4, A("10.0.0.1"));
  ASSERT_EQ(r.Answers.size(), 2u);
  EXPECT_TRUE(r.Answers[0].Found);
  EXPECT_TRUE(r.Answers[1].Found);
  EXPECT_TRUE(r.Disagree);
  // Only one vantage gets a table of family 0, so the second query finds a single route and there
  // is nothing to disagree with.
  s->Table(Key{"early", RibKind::kLocRib, 0})->Upsert(P("10.0.0.0/8"), MakePath("192.0.2.2"));
  r = s->Fanout(RibKind::kLocRib, 0, A("10.0.0.1"));
  EXPECT_TRUE(r.Answers[0].Found);
  EXPECT_FALSE(r.Answers[1].Found);
  EXPECT_FALSE(r.Disagree);
}

// More vantages than one batch of table locks and than the fan-out keeps
// on its stack, their tables made in an order unrelated to registration
// (so the order the tables are read in is not the answers' order): each
// answer still carries its own vantage's route.
TEST(StoreTest, FanoutAnswersEachVantageItsOwn) {
  constexpr int kVantages = 40;
  auto s = NewStore();
  auto id = [](int v) { return "v" + std::to_string(v); };
  // Vantage v stores 2001:db8::/(32+v) with a next hop ending in v+1, so v = 39 gives a /71 ending
  // in 40. All of these prefixes cover the queried 2001:db8::1, and both the length and the next
  // hop reveal an answer that landed in the wrong slot.
  auto fill = [&](int v) {
    auto t = s->Table(Key{id(v), RibKind::kLocRib, 6});
    t->Upsert(P("2001:db8::/" + std::to_string(32 + v)),
              MakePath("2001:db8:ffff::" + std::to_string(v + 1)));
  };
  // Runs 39, 36, down to 0, which makes 14 tables in descending order before any vantage exists.
  for (int v = kVantages - 1; v >= 0; v -= 3) fill(v);  // before registering
  for (int v = 0; v < kVantages; v++) s->Register(id(v), "bmp");
  for (int v = 0; v < kVantages; v++) {
    // The first test skips vantages filled before registration, the second leaves some without a
    // table.
    if ((kVantages - 1 - v) % 3 != 0 && v % 7 != 5) fill(v);  // every 7th from 5 on: none
  }
  const FanoutResult r = s->Fanout(RibKind::kLocRib, 6, A("2001:db8::1"));
  ASSERT_EQ(r.Answers.size(), static_cast<size_t>(kVantages));
  for (int v = 0; v < kVantages; v++) {
    SCOPED_TRACE(v);
    const Answer& a = r.Answers[v];
    EXPECT_EQ(a.Vantage, id(v));
    // True if either loop filled the vantage. Of 5, 12, 19, 26 and 33, the first loop had already
    // filled 12 and 33, so only 5, 19 and 26 must come back not found.
    const bool has = (kVantages - 1 - v) % 3 == 0 || v % 7 != 5;
    ASSERT_EQ(a.Found, has);
    if (!has) continue;
    EXPECT_EQ(a.Matched, P("2001:db8::/" + std::to_string(32 + v)));
    ASSERT_EQ(a.Paths.size(), 1u);
    EXPECT_EQ(a.Paths[0].NextHop, A("2001:db8:ffff::" + std::to_string(v + 1)));
  }
  EXPECT_TRUE(r.Disagree);
}

}  // namespace
}  // namespace vizo::rib
