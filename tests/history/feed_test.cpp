// A table with a journal feed: which writes become which events, and which
// are only counted.
#include "history/feed.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "rib/intern.h"
#include "rib/store.h"

namespace vizo::history {
namespace {

const IPPrefix kP1 = IPPrefix::MustParse("192.0.2.0/24");
const IPPrefix kP2 = IPPrefix::MustParse("198.51.100.0/24");
const IPPrefix kP6 = IPPrefix::MustParse("2001:db8::/48");
const IPAddr kA = IPAddr::MustParse("10.0.0.1");
const IPAddr kB = IPAddr::MustParse("10.0.0.2");

// Next hop and origin are fixed, so two paths built with the same peer and as_path differ at most
// in gen and received. The steps below use this to show that a new gen or a later time alone makes
// no event.
rib::Path PathOf(const IPAddr& peer, std::string_view as_path, uint64_t gen, int64_t received) {
  rib::Path p;
  p.Peer = peer;
  p.NextHop = IPAddr::MustParse("10.9.9.9");
  p.ASPath = rib::Intern(as_path);
  p.Origin = rib::Intern("i");
  p.Gen = gen;
  p.Received = Timestamp::FromUnixSeconds(received);
  return p;
}

struct Seen {
  std::string kind;
  IPPrefix prefix;
  IPAddr peer;
  std::string as_path;
  friend bool operator==(const Seen&, const Seen&) = default;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.kind << " " << s.prefix.String() << " " << s.peer.String() << " [" << s.as_path << "]";
}

TEST(Feed, WritesBecomeEvents) {
  Journal j({});
  rib::Store store;
  // The factory holds j by reference. j is declared before store and so is destroyed after it,
  // which keeps the reference valid for the store's whole life.
  store.SetChangeSinks([&j](const rib::Key& k) { return NewTableFeed(j, k); });
  const rib::Key key{"r1", rib::RibKind::kLocRib, 4};
  auto t = store.Table(key);
  const uint32_t id = j.TableID(key);

  struct Step {
    const char* name;
    std::function<void()> write;
    std::vector<Seen> want;  // the events it adds, oldest first
    int64_t unchanged;       // re-announcements it counts
  };
  // The steps share one table and one journal, so each starts from what the earlier ones left and
  // their order matters. The last row of the batch, for instance, counts as identical only because
  // peer A's path for kP1 already reads "1 2".
  const Step steps[] = {
      {"add", [&] { t->Upsert(kP1, PathOf(kA, "1", 1, 0)); }, {{"announce", kP1, kA, "1"}}, 0},
      {"attribute change",
       [&] { t->Upsert(kP1, PathOf(kA, "1 2", 1, 1)); },
       {{"announce", kP1, kA, "1 2"}},
       0},
      {"identical re-announce, later and from a new session",
       [&] { t->Upsert(kP1, PathOf(kA, "1 2", 2, 5)); },
       {},
       1},
      {"batch: second peer, new prefix, one identical",
       [&] {
         std::vector<rib::PathUpsert> b = {{kP1, PathOf(kB, "3", 1, 2)},
                                           {kP2, PathOf(kA, "4", 2, 2)},
                                           {kP1, PathOf(kA, "1 2", 2, 2)}};
         t->UpsertBatch(b);
       },
       {{"announce", kP1, kB, "3"}, {"announce", kP2, kA, "4"}},
       1},
      {"withdraw", [&] { EXPECT_TRUE(t->Remove(kP2, kA, 0)); }, {{"withdraw", kP2, kA, ""}}, 0},
      {"withdraw of nothing", [&] { EXPECT_FALSE(t->Remove(kP2, kA, 0)); }, {}, 0},
      {"resync sweep: stale paths of peer A go",
       [&] {
         // The fresh path goes in at gen 3 before the sweep, and Sweep(kA, 3) takes peer A's paths
         // of a lower gen. So kP2 stays, while kP1, last written for A at gen 2, is withdrawn and
         // the count is 1.
         t->Upsert(kP2, PathOf(kA, "5", 3, 3));
         EXPECT_EQ(t->Sweep(kA, 3), 1);
       },
       {{"announce", kP2, kA, "5"}, {"withdraw", kP1, kA, ""}},
       0},
      {"peer-down flush",
       [&] { EXPECT_EQ(t->Sweep(kB, UINT64_MAX), 1); },
       {{"withdraw", kP1, kB, ""}},
       0},
  };
  uint64_t next = 1;
  int64_t unchanged = 0;
  for (const Step& s : steps) {
    s.write();
    // The journal's unchanged figure is a running total, so the per-step counts are summed before
    // the comparison.
    unchanged += s.unchanged;
    const Stats st = j.Snapshot();
    ASSERT_EQ(st.next_seq, next + s.want.size()) << s.name;
    EXPECT_EQ(st.unchanged, unchanged) << s.name;
    std::vector<Seen> got;
    // History answers per prefix, so both prefixes are asked about each new seq. The before bound
    // is exclusive: seq + 1 with a limit of 1 gives the newest event at or below seq, and the
    // check on seq skips an older one. In the batch step at seq 4, kP1 answers with 3 and is
    // passed over, while kP2 answers with 4.
    for (uint64_t seq = next; seq < st.next_seq; seq++) {
      // Each new event is the newest of its prefix's chain at its seq.
      for (const IPPrefix& p : {kP1, kP2}) {
        Page page = j.History({.tables = {id}, .prefix = p, .before = seq + 1, .limit = 1});
        if (!page.events.empty() && page.events[0].seq == seq) {
          const Event& e = page.events[0];
          got.push_back({std::string(KindName(e.kind)), e.prefix, e.path.Peer,
                         std::string(e.path.ASPath.view())});
        }
      }
    }
    EXPECT_EQ(got, s.want) << s.name;
    next = st.next_seq;
  }
}

// A polled table is replaced whole; its events are the difference, keyed
// by (peer, path id) as Upsert keys paths, whatever the receive times.
TEST(Feed, ReplaceRecordsTheDifference) {
  Journal j({});
  rib::Store store;
  store.SetChangeSinks([&j](const rib::Key& k) { return NewTableFeed(j, k); });
  const rib::Key key{"sw1", rib::RibKind::kLocRib, 4};
  auto t = store.Table(key);
  const IPPrefix kP0 = IPPrefix::MustParse("100.64.0.0/10");
  const IPPrefix kP3 = IPPrefix::MustParse("203.0.113.0/24");
  const IPAddr none;
  // Polled paths have no peer; their path id is their place in the row list.
  auto polled = [&](std::string_view as_path, uint32_t path_id, int64_t received) {
    rib::Path p = PathOf(none, as_path, 0, received);
    p.PathID = path_id;
    return p;
  };
  struct Step {
    const char* name;
    // The complete content of the table at that poll, not a delta: a path left out of it is a
    // withdrawal.
    std::vector<std::pair<IPPrefix, rib::Path>> rows;
    // Announcements come first, in prefix order, then withdrawals, whatever the order of the rows.
    // In the third step kP0 sorts lowest, yet its withdraw follows the three announcements.
    std::vector<std::tuple<std::string, IPPrefix, uint32_t, std::string>> want;
  };
  const Step steps[] = {
      {"first poll: everything appears",
       {{kP1, polled("1", 0, 0)}, {kP2, polled("2", 0, 0)}, {kP0, polled("6", 0, 0)}},
       {{"announce", kP0, 0, "6"}, {"announce", kP1, 0, "1"}, {"announce", kP2, 0, "2"}}},
      {"same rows, later: nothing",
       {{kP1, polled("1", 0, 9)}, {kP2, polled("2", 0, 9)}, {kP0, polled("6", 0, 9)}},
       {}},
      {"a change, a second path, a new prefix, one gone",
       {{kP1, polled("1 1", 0, 10)},
        {kP2, polled("2", 0, 10)},
        {kP2, polled("22", 1, 10)},
        {kP3, polled("3", 0, 10)}},
       {{"announce", kP1, 0, "1 1"},
        {"announce", kP2, 1, "22"},
        {"announce", kP3, 0, "3"},
        {"withdraw", kP0, 0, ""}}},
      {"a prefix loses its second path",
       {{kP1, polled("1 1", 0, 20)}, {kP2, polled("2", 0, 20)}, {kP3, polled("3", 0, 20)}},
       {{"withdraw", kP2, 1, ""}}},
      {"an empty table: everything goes",
       {},
       {{"withdraw", kP1, 0, ""}, {"withdraw", kP2, 0, ""}, {"withdraw", kP3, 0, ""}}},
  };
  uint64_t next = 1;
  for (const Step& s : steps) {
    rib::Trie contents;
    for (const auto& [p, path] : s.rows) contents.Append(p, path);
    t->Replace(std::move(contents));
    const EventRun run = j.Since(next, 100);
    std::vector<std::tuple<std::string, IPPrefix, uint32_t, std::string>> got;
    for (const Event& e : run.events) {
      EXPECT_EQ(e.table, key) << s.name;
      got.emplace_back(std::string(KindName(e.kind)), e.prefix, e.path.PathID,
                       std::string(e.path.ASPath.view()));
    }
    EXPECT_EQ(got, s.want) << s.name;
    next = run.next_seq;
    // Replace leaves equal rows out without counting them, unlike Upsert, so this stays 0 even
    // after the poll that repeats all three rows.
    EXPECT_EQ(j.Snapshot().unchanged, 0) << s.name;
  }
  EXPECT_EQ(t->Size(), 0);
}

TEST(Feed, OffJournalGivesNoSink) {
  // A limit of zero events turns the journal off, and NewTableFeed then returns null. The rest
  // checks that a store whose factory returns null still takes a write and that nothing is
  // recorded.
  Journal j({.max_events = 0});
  EXPECT_EQ(NewTableFeed(j, {"r1", rib::RibKind::kLocRib, 6}), nullptr);
  rib::Store store;
  store.SetChangeSinks([&j](const rib::Key& k) { return NewTableFeed(j, k); });
  store.Table({"r1", rib::RibKind::kLocRib, 6})->Upsert(kP6, PathOf(kA, "1", 1, 0));
  EXPECT_EQ(j.Snapshot().recorded, 0);
}

}  // namespace
}  // namespace vizo::history
