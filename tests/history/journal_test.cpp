// Journal: events come back per prefix, newest first, merged over tables;
// the ring's count and age limits, chains that outlive part of their events,
// time bounds and paging.
#include "history/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/journal_metrics.h"
#include "metrics/metrics.h"
#include "rib/intern.h"

namespace vizo::history {
namespace {

const IPPrefix kP1 = IPPrefix::MustParse("192.0.2.0/24");
const IPPrefix kP2 = IPPrefix::MustParse("2001:db8::/32");
const IPPrefix kP8 = IPPrefix::MustParse("10.0.0.0/8");
const IPAddr kPeer = IPAddr::MustParse("10.0.0.1");

// Sets a value in each attribute that the round-trip comparison below should cover, so an
// attribute lost in the journal shows up as an unequal path. Received stays unset because Record
// supplies the time.
rib::Path PathVia(std::string_view as_path, bool best = false) {
  rib::Path p;
  p.Peer = kPeer;
  p.NextHop = IPAddr::MustParse("10.0.0.254");
  p.ASPath = rib::Intern(as_path);
  p.Communities = rib::Intern("65000:1");
  p.LargeCommunities = rib::Intern("65000:1:2");
  p.Origin = rib::Intern("i");
  p.LocalPref = 100;
  p.MED = 7;
  p.PathID = 3;
  p.Best = best;
  return p;
}

Change Announce(uint32_t t, const IPPrefix& p, std::string_view as_path) {
  return {t, p, Kind::kAnnounce, PathVia(as_path)};
}
// A withdraw carries only peer and path id, which are enough to say which path went. The id
// matches the one in PathVia, so it refers to the same path that Announce adds.
Change Withdraw(uint32_t t, const IPPrefix& p) {
  rib::Path path;
  path.Peer = kPeer;
  path.PathID = 3;
  return {t, p, Kind::kWithdraw, path};
}

// The large base keeps At(0) apart from the zero Timestamp, which stands for "no bound" in a query
// and for "no events" in the oldest figure of Stats.
Timestamp At(int64_t s) {
  return Timestamp::FromUnixSeconds(1'800'000'000 + s);
}

std::vector<uint64_t> Seqs(const Page& page) {
  std::vector<uint64_t> out;
  for (const Event& e : page.events) out.push_back(e.seq);
  return out;
}

TEST(Journal, EventsPerPrefixNewestFirstAcrossTables) {
  Journal j({});
  const uint32_t loc = j.TableID({"r1", rib::RibKind::kLocRib, 4});
  const uint32_t pre = j.TableID({"r1", rib::RibKind::kAdjInPre, 4});
  // Asking again with an equal key gives the same id, so callers need not remember whether a table
  // is already registered.
  EXPECT_EQ(j.TableID({"r1", rib::RibKind::kLocRib, 4}), loc);
  // A batch gets consecutive seqs in its own order, here 1 to 4, and the single change after it
  // gets 5. For kP1 the table loc then holds 1 and 4 and pre holds 2 and 5, which merge to 5, 4,
  // 2, 1. Seq 3 belongs to kP2.
  std::vector<Change> batch = {Announce(loc, kP1, "65001"), Announce(pre, kP1, "65002"),
                               Announce(loc, kP2, "65003"), Withdraw(loc, kP1)};
  j.Record(batch, At(0));
  j.Record(std::vector<Change>{Announce(pre, kP1, "65004")}, At(1));

  Page both = j.History({.tables = {loc, pre}, .prefix = kP1});
  EXPECT_EQ(Seqs(both), (std::vector<uint64_t>{5, 4, 2, 1}));
  EXPECT_FALSE(both.more);
  Page loc_only = j.History({.tables = {loc}, .prefix = kP1});
  EXPECT_EQ(Seqs(loc_only), (std::vector<uint64_t>{4, 1}));

  const Event& w = loc_only.events[0];
  EXPECT_EQ(w.kind, Kind::kWithdraw);
  EXPECT_EQ(w.table.Vantage, "r1");
  EXPECT_EQ(w.prefix, kP1);
  EXPECT_EQ(w.path.Peer, kPeer);
  EXPECT_EQ(w.path.PathID, 3u);
  EXPECT_TRUE(w.path.ASPath.empty());
  EXPECT_FALSE(w.path.NextHop.IsValid());

  // An announce gives back its path as recorded, stamped with its time.
  rib::Path want = PathVia("65001");
  // Record's time argument becomes the path's received time, so the expected path needs it before
  // the two can be equal.
  want.Received = At(0);
  EXPECT_EQ(loc_only.events[1].path, want);
  EXPECT_EQ(loc_only.events[1].time, At(0));
  EXPECT_EQ(j.History({.tables = {loc}, .prefix = kP2}).events[0].prefix, kP2);

  const Stats st = j.Snapshot();
  EXPECT_EQ(st.events, 5);
  EXPECT_EQ(st.recorded, 5);
  EXPECT_EQ(st.first_seq, 1u);
  // next_seq is the number the next event will get, one past the newest held, so a reader can use
  // it as its next starting point.
  EXPECT_EQ(st.next_seq, 6u);
  EXPECT_EQ(st.oldest, At(0));
}

TEST(Journal, BestFlagAndOriginSurvive) {
  Journal j({});
  const uint32_t t = j.TableID({"r1", rib::RibKind::kLocRib, 6});
  // Best and an origin other than the usual "i" are set here because the other tests leave both at
  // their common values and would not notice them being lost.
  Change c{t, kP2, Kind::kAnnounce, PathVia("65001 65002", true)};
  c.path.Origin = rib::Intern("?");
  j.Record(std::vector<Change>{c}, At(0));
  const Event e = j.History({.tables = {t}, .prefix = kP2}).events.at(0);
  EXPECT_TRUE(e.path.Best);
  EXPECT_EQ(e.path.Origin.view(), "?");
  EXPECT_EQ(e.path.Communities.view(), "65000:1");
  EXPECT_EQ(e.path.ASPath.view(), "65001 65002");
}

// The count limit drops the oldest first; a chain keeps its newer events
// and loses its record only with its last one.
TEST(Journal, CountLimitEvictsOldestAndKeepsChains) {
  Journal j({.max_events = 3});
  const uint32_t t = j.TableID({"r1", rib::RibKind::kLocRib, 4});
  // Four events meet a ring of three, so seq 1 goes: kP1 keeps 3 and kP2 keeps 4 and 2. Recording
  // 5 and 6 then pushes out 2 and 3, and kP1 has nothing left. Recording 7 pushes out 4, leaving 5
  // to 7.
  j.Record(std::vector<Change>{Announce(t, kP1, "1"), Announce(t, kP2, "2"), Announce(t, kP1, "3"),
                               Announce(t, kP2, "4")},
           At(0));
  EXPECT_EQ(Seqs(j.History({.tables = {t}, .prefix = kP1})), (std::vector<uint64_t>{3}));
  EXPECT_EQ(Seqs(j.History({.tables = {t}, .prefix = kP2})), (std::vector<uint64_t>{4, 2}));
  j.Record(std::vector<Change>{Announce(t, kP2, "5"), Announce(t, kP2, "6")}, At(1));
  EXPECT_TRUE(j.History({.tables = {t}, .prefix = kP1}).events.empty());
  EXPECT_EQ(Seqs(j.History({.tables = {t}, .prefix = kP2})), (std::vector<uint64_t>{6, 5, 4}));
  // A prefix whose chain was dropped starts a new one.
  j.Record(std::vector<Change>{Announce(t, kP1, "7")}, At(2));
  EXPECT_EQ(Seqs(j.History({.tables = {t}, .prefix = kP1})), (std::vector<uint64_t>{7}));
  const Stats st = j.Snapshot();
  EXPECT_EQ(st.events, 3);
  EXPECT_EQ(st.first_seq, 5u);
  // recorded counts the evicted events too, whereas events counts only what is still held.
  EXPECT_EQ(st.recorded, 7);
}

TEST(Journal, AgeLimit) {
  // Age is measured against the time of the newest record. At 70 s the event from 0 s is 70 s old
  // and goes, while the one from 30 s is 40 s old and stays.
  Journal j({.max_age = Duration::Seconds(60)});
  const uint32_t t = j.TableID({"r1", rib::RibKind::kLocRib, 4});
  j.Record(std::vector<Change>{Announce(t, kP1, "1")}, At(0));
  j.Record(std::vector<Change>{Announce(t, kP1, "2")}, At(30));
  j.Record(std::vector<Change>{Announce(t, kP2, "3")}, At(70));  // ages out seq 1
  EXPECT_EQ(Seqs(j.History({.tables = {t}, .prefix = kP1})), (std::vector<uint64_t>{2}));
  j.Expire(At(200));  // an idle journal ages too
  EXPECT_EQ(j.Snapshot().events, 0);
  // With nothing held there is no oldest event, and the zero time says so.
  EXPECT_TRUE(j.Snapshot().oldest.IsZero());
}

// A question about a prefix and its more-specifics after thousands of
// chains came and went (their records dropped, their ids reused, their
// buckets emptied and refilled): only live chains of the tables asked for,
// only prefixes within the one asked about, whether the question probes the
// buckets its range spans or looks at all of them.
TEST(Journal, LongerReadsThePrefixAndItsMoreSpecifics) {
  // With room for only eight events and one event per /32, each Record after the eighth evicts the
  // sole event of an older chain and so drops that chain. This gives the turnover the test is
  // about.
  Journal j({.max_events = 8});
  const uint32_t t = j.TableID({"r1", rib::RibKind::kLocRib, 4});
  const uint32_t u = j.TableID({"r2", rib::RibKind::kLocRib, 4});
  const uint32_t t6 = j.TableID({"r1", rib::RibKind::kLocRib, 6});
  for (int i = 0; i < 5000; i++) {
    // The loop number fills the two low bytes, which makes each address distinct. The last one,
    // 4999, is 19 * 256 + 135 and gives 10.0.19.135.
    const IPAddr a = IPAddr::From4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    j.Record(std::vector<Change>{Announce(t, IPPrefix::From(a, 32), "1")}, At(0));
    // A longer question now and then, midway.
    if (i % 1000 == 999) {
      EXPECT_EQ(j.History({.tables = {t}, .prefix = IPPrefix::From(a, 32), .match = Match::kLonger})
                    .events.size(),
                1u);
    }
  }
  // seq 5000 is the last /32, 10.0.19.135; the ring holds 5000..5007.
  const std::vector<Change> last = {
      Announce(t, IPPrefix::MustParse("10.0.0.0/8"), "2"),    // 5001
      Announce(t, IPPrefix::MustParse("10.1.0.0/16"), "3"),   // 5002
      Announce(t, IPPrefix::MustParse("10.0.0.0/7"), "4"),    // 5003: covers, not within
      Announce(u, IPPrefix::MustParse("10.1.0.0/16"), "5"),   // 5004
      Announce(t6, IPPrefix::MustParse("::a00:0/104"), "6"),  // 5005: another family
      Announce(t, IPPrefix::MustParse("10.1.0.0/16"), "7"),   // 5006
      Announce(t, IPPrefix::MustParse("11.0.0.0/8"), "8"),    // 5007
  };
  // Seven more events fill seqs 5001 to 5007. Together with 5000 they are exactly the eight the
  // ring holds, so the expected lists below can name all that is left.
  j.Record(last, At(1));
  struct Case {
    std::vector<uint32_t> tables;
    const char* prefix;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {{t}, "10.0.0.0/8", {5006, 5002, 5001, 5000}},
      {{t, u, t6}, "10.0.0.0/8", {5006, 5004, 5002, 5001, 5000}},
      {{t}, "10.1.0.0/16", {5006, 5002}},
      {{t}, "10.0.0.0/16", {5000}},
      {{t}, "10.0.0.0/15", {5006, 5002, 5000}},
      {{t}, "10.0.19.135/32", {5000}},
      {{t}, "10.0.19.134/32", {}},
      {{t}, "0.0.0.0/0", {5007, 5006, 5003, 5002, 5001, 5000}},
      {{t6}, "::/0", {5005}},
      {{u}, "10.0.0.0/8", {5004}},
  };
  for (const Case& c : cases) {
    const Page p = j.History(
        {.tables = c.tables, .prefix = IPPrefix::MustParse(c.prefix), .match = Match::kLonger});
    EXPECT_EQ(Seqs(p), c.want) << c.prefix;
    EXPECT_FALSE(p.too_wide) << c.prefix;
  }
  // A prefix seen again after its chain was dropped is read once.
  j.Record(std::vector<Change>{Announce(t, IPPrefix::MustParse("10.0.0.5/32"), "9")}, At(2));
  EXPECT_EQ(
      Seqs(j.History(
          {.tables = {t}, .prefix = IPPrefix::MustParse("10.0.0.0/24"), .match = Match::kLonger})),
      (std::vector<uint64_t>{5008}));
}

TEST(Journal, LongerRefusesMoreThanItsBoundOfPrefixes) {
  // The ring has room for one prefix more than the bound, so it is the query that refuses and not
  // eviction that thins the data.
  Journal j({.max_events = kMaxLongerPrefixes + 1});
  const uint32_t t = j.TableID({"r1", rib::RibKind::kLocRib, 4});
  std::vector<Change> batch;
  for (uint32_t i = 0; i < kMaxLongerPrefixes + 1; i++) {
    const IPAddr a = IPAddr::From4(
        {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    batch.push_back(Announce(t, IPPrefix::From(a, 32), "1"));
  }
  j.Record(batch, At(0));
  // Past the bound the answer is a flag and no events at all, rather than a partial list that
  // could pass for a complete one.
  const Page wide = j.History({.tables = {t}, .prefix = kP8, .match = Match::kLonger});
  EXPECT_TRUE(wide.too_wide);
  EXPECT_TRUE(wide.events.empty());
  // Exactly the bound is read: an event elsewhere evicts the first /32.
  j.Record(std::vector<Change>{Announce(t, IPPrefix::MustParse("11.0.0.0/8"), "2")}, At(1));
  EXPECT_FALSE(j.History({.tables = {t}, .prefix = kP8, .match = Match::kLonger}).too_wide);
}

TEST(Journal, OffRecordsNothing) {
  Journal j({.max_events = 0});
  EXPECT_FALSE(j.Enabled());
  // An id can still be requested while the journal is off, so a caller that records regardless
  // needs no special case.
  const uint32_t t = j.TableID({"r1", rib::RibKind::kLocRib, 4});
  j.Record(std::vector<Change>{Announce(t, kP1, "1")}, At(0));
  EXPECT_EQ(j.Snapshot().events, 0);
  EXPECT_EQ(j.Snapshot().recorded, 0);
}

// Ten events of one prefix at t = 0..9 s; every bound inclusive.
TEST(Journal, TimeBoundsAndPaging) {
  Journal j({});
  const uint32_t t = j.TableID({"r1", rib::RibKind::kLocRib, 4});
  // Event i gets time At(i) and seq i + 1, so in the cases below At(7) means seq 8.
  for (int i = 0; i < 10; i++) {
    j.Record(std::vector<Change>{Announce(t, kP1, std::to_string(i))}, At(i));
  }
  // A clock that goes back does not reorder the ring's times.
  j.Record(std::vector<Change>{Announce(t, kP2, "x")}, At(3));
  // The event given At(3) is stored with At(9), the newest time so far. Times therefore never fall
  // as seqs rise in this ring.
  EXPECT_EQ(j.History({.tables = {t}, .prefix = kP2}).events[0].time, At(9));

  struct Case {
    const char* name;
    Timestamp since, until;
    uint64_t before;
    size_t limit;
    std::vector<uint64_t> want;
    bool more;
  };
  // A default Timestamp leaves that side open, and UINT64_MAX starts at the newest event. Unlike
  // the time bounds, before is exclusive: 8 gives 7, 6, 5. A full page does not by itself mean
  // more: before 4 with limit 3 gives 3, 2, 1 and nothing is left. In the last case seq 6 exists
  // but lies before since, so more is false there too.
  const Case cases[] = {
      {"all", {}, {}, UINT64_MAX, 100, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, false},
      {"since", At(7), {}, UINT64_MAX, 100, {10, 9, 8}, false},
      {"until", {}, At(2), UINT64_MAX, 100, {3, 2, 1}, false},
      {"window", At(4), At(5), UINT64_MAX, 100, {6, 5}, false},
      {"empty window", At(5), At(4), UINT64_MAX, 100, {}, false},
      {"first page", {}, {}, UINT64_MAX, 3, {10, 9, 8}, true},
      {"page after cursor", {}, {}, 8, 3, {7, 6, 5}, true},
      {"last page exactly full", {}, {}, 4, 3, {3, 2, 1}, false},
      {"page within since", At(6), {}, 9, 2, {8, 7}, false},
  };
  for (const Case& c : cases) {
    const Page p = j.History({.tables = {t},
                              .prefix = kP1,
                              .since = c.since,
                              .until = c.until,
                              .before = c.before,
                              .limit = c.limit});
    EXPECT_EQ(Seqs(p), c.want) << c.name;
    EXPECT_EQ(p.more, c.more) << c.name;
    if (p.more) {
      // The cursor is the seq of the last event returned. Passed back as the exclusive before, it
      // continues without overlap or gap: the first page ends at 8 and the next starts at 7.
      EXPECT_EQ(p.next_before, c.want.back()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vizo::history

namespace vizo::history {
namespace {

// A follower reads the whole journal in sequence order, in pages; after
// eviction it starts at the oldest held and sees the gap in first_seq.
TEST(Journal, SinceReadsInSequenceOrderAndShowsEviction) {
  Journal j({.max_events = 4});
  const uint32_t t = j.TableID({"r1", rib::RibKind::kLocRib, 4});
  int woken = 0;
  ASSERT_TRUE(j.AddListener([&woken] { woken++; }));
  j.Record(std::vector<Change>{Announce(t, kP1, "1"), Withdraw(t, kP1), Announce(t, kP2, "2")},
           At(0));
  // Listeners are called once per Record, not once per event: this batch held three.
  EXPECT_EQ(woken, 1);
  // The start is inclusive, unlike before in History, so next_seq can be passed back unchanged.
  // Starting at 4, just past the newest event, gives an empty run.
  EventRun r = j.Since(2, 10);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].seq, 2u);
  EXPECT_EQ(r.events[0].kind, Kind::kWithdraw);
  EXPECT_EQ(r.events[1].prefix, kP2);
  EXPECT_EQ(r.next_seq, 4u);
  EXPECT_TRUE(j.Since(4, 10).events.empty());
  EXPECT_EQ(j.Since(1, 1).events.size(), 1u);

  j.Record(std::vector<Change>{Announce(t, kP1, "3"), Announce(t, kP1, "4"), Announce(t, kP1, "5")},
           At(1));
  EXPECT_EQ(woken, 2);
  r = j.Since(1, 10);
  // Seqs 4 to 6 pushed out 1 and 2. The follower asked from 1 and gets first_seq 3, which tells it
  // that two events are lost to it.
  EXPECT_EQ(r.first_seq, 3u);
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events.front().seq, 3u);
  EXPECT_EQ(r.events.back().seq, 6u);
}

TEST(Journal, ListenersAreBounded) {
  Journal j({});
  for (size_t i = 0; i < Journal::kMaxListeners; i++) EXPECT_TRUE(j.AddListener([] {}));
  EXPECT_FALSE(j.AddListener([] {}));
}

}  // namespace
}  // namespace vizo::history

namespace vizo::history {
namespace {

TEST(JournalMetrics, FollowTheJournal) {
  auto j = std::make_shared<Journal>(Options{.max_events = 2});
  const uint32_t t = j->TableID({"r1", rib::RibKind::kLocRib, 4});
  auto& m = metrics::Vizo();
  JournalMetrics figures(j);
  // Building JournalMetrics publishes nothing; the gauge first appears with Update.
  EXPECT_FALSE(m.history_events.Has({}));
  figures.Update(At(0));
  EXPECT_EQ(m.history_events.Value({}), 0);
  EXPECT_EQ(m.history_oldest_event_age_seconds.Value({}), 0);
  // The metrics are shared by the whole process, so the counter may already have moved and only
  // its growth is compared.
  const uint64_t recorded0 = m.history_events_recorded_total.Value({});

  j->Record(std::vector<Change>{Announce(t, kP1, "1"), Announce(t, kP1, "2"), Withdraw(t, kP1)},
            At(10));
  j->CountUnchanged(4);
  figures.Update(At(40));
  EXPECT_EQ(m.history_events_recorded_total.Value({}), recorded0 + 3);
  EXPECT_EQ(m.history_reannouncements_skipped_total.Value({}), 4u);
  EXPECT_EQ(m.history_events.Value({}), 2);
  EXPECT_GE(m.history_bytes.Value({}), 2 * 48);
  // The event at 10 s is read at 40 s, hence 30. The ring of two has dropped the first of the
  // three events, but the other two share its time.
  EXPECT_EQ(m.history_oldest_event_age_seconds.Value({}), 30);
  // Counters advance by what is new, however often they are read.
  figures.Update(At(41));
  EXPECT_EQ(m.history_events_recorded_total.Value({}), recorded0 + 3);
  EXPECT_EQ(m.history_reannouncements_skipped_total.Value({}), 4u);
}

}  // namespace
}  // namespace vizo::history
