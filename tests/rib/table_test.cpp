// Table: path identity in Upsert/Remove, lookups, the Subnets page protocol,
// Sweep by generation, the flags and the update time; and interning.
#include "rib/table.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rib/intern.h"
#include "rib/text_table.h"

namespace vizo::rib {
namespace {

// Checks a route table by writing paths into it and reading them back through exact lookup,
// longest match and paged listing, and then checks the interned texts that paths carry. Builders
// make the paths, and two helpers reduce results to strings that are easy to compare and print.
// Fixed rows cover the edge cases, while the random tests apply the same writes to the table and
// to something simpler, a plain model or a second table, and compare the two. The random
// generators have fixed seeds, so a failing run can be repeated. Tables are local to a test, but
// the intern set is shared by the process, so its count is only compared with an earlier reading.
IPPrefix P(std::string_view s) {
  return IPPrefix::MustParse(s);
}
IPAddr A(std::string_view s) {
  return IPAddr::MustParse(s);
}

// Peer and path id come first because together they identify a path within a prefix. The next hop
// is what tests vary to see which write survived, and the generation is what Sweep compares with
// its cutoff.
Path MakePath(std::string_view peer, uint32_t path_id, std::string_view nh = "192.0.2.254",
              uint64_t gen = 0) {
  Path p;
  p.Peer = A(peer);
  p.NextHop = A(nh);
  p.PathID = path_id;
  p.ASPath = Intern("65001 65002");
  p.Origin = Intern("i");
  p.Gen = gen;
  return p;
}

// A path as the poller writes it: no peer.
Path Polled(uint32_t path_id, std::string_view nh = "192.0.2.254") {
  Path p = MakePath("192.0.2.1", path_id, nh);
  p.Peer = IPAddr();
  return p;
}

// The (peer, path id, next hop) of each path, which is enough to tell the
// paths of these tests apart and to see their order.
std::vector<std::string> Ids(const PathList& paths) {
  // A path without a peer is printed as "invalid IP", so polled paths can be told apart by this
  // form too.
  std::vector<std::string> out;
  for (const auto& p : paths) {
    out.push_back(p.Peer.String() + "#" + std::to_string(p.PathID) + ">" + p.NextHop.String());
  }
  return out;
}

// Each row replays its steps on one prefix and then compares the surviving paths in order. Order
// matters: a replacement keeps its place in the list, while a path that was removed and written
// again goes to the end.
TEST(TableTest, UpsertAndRemoveIdentifyPathsByPeerAndPathID) {
  // A remove has no next hop, so its nh is null and must not be read; the removed flag means
  // something only for a remove.
  struct Step {
    bool remove;
    const char* peer;
    uint32_t path_id;
    const char* nh;
    bool removed = false;  // the result of a remove
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;  // paths of 10.0.0.0/8 afterwards
  };
  const Case cases[] = {
      {"same peer and path id replaces in place",
       {{false, "192.0.2.1", 0, "10.9.9.1"},
        {false, "192.0.2.2", 0, "10.9.9.2"},
        {false, "192.0.2.1", 0, "10.9.9.3"}},
       {"192.0.2.1#0>10.9.9.3", "192.0.2.2#0>10.9.9.2"}},
      {"same peer, other path id appends",
       {{false, "192.0.2.1", 0, "10.9.9.1"}, {false, "192.0.2.1", 1, "10.9.9.2"}},
       {"192.0.2.1#0>10.9.9.1", "192.0.2.1#1>10.9.9.2"}},
      {"a zone makes another peer",
       {{false, "fe80::1", 0, "10.9.9.1"}, {false, "fe80::1%eth0", 0, "10.9.9.2"}},
       {"fe80::1#0>10.9.9.1", "fe80::1%eth0#0>10.9.9.2"}},
      {"the mapped form makes another peer",
       {{false, "192.0.2.1", 0, "10.9.9.1"}, {false, "::ffff:192.0.2.1", 0, "10.9.9.2"}},
       {"192.0.2.1#0>10.9.9.1", "::ffff:192.0.2.1#0>10.9.9.2"}},
      {"remove from the middle keeps the order",
       {{false, "192.0.2.1", 0, "10.9.9.1"},
        {false, "192.0.2.2", 0, "10.9.9.2"},
        {false, "192.0.2.3", 0, "10.9.9.3"},
        {true, "192.0.2.2", 0, nullptr, true}},
       {"192.0.2.1#0>10.9.9.1", "192.0.2.3#0>10.9.9.3"}},
      {"remove the first path",
       {{false, "192.0.2.1", 0, "10.9.9.1"},
        {false, "192.0.2.2", 0, "10.9.9.2"},
        {true, "192.0.2.1", 0, nullptr, true},
        {false, "192.0.2.1", 0, "10.9.9.3"}},
       {"192.0.2.2#0>10.9.9.2", "192.0.2.1#0>10.9.9.3"}},
      {"remove needs peer and path id",
       {{false, "192.0.2.1", 1, "10.9.9.1"},
        {true, "192.0.2.1", 0, nullptr, false},
        {true, "192.0.2.9", 1, nullptr, false}},
       {"192.0.2.1#1>10.9.9.1"}},
      {"remove of the last path deletes the prefix",
       {{false, "192.0.2.1", 0, "10.9.9.1"}, {true, "192.0.2.1", 0, nullptr, true}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.Upsert(P("10.0.0.0/16"), MakePath("192.0.2.1", 0));  // a neighbour that must stay
    for (const auto& s : c.steps) {
      if (s.remove) {
        EXPECT_EQ(t.Remove(P("10.0.0.0/8"), A(s.peer), s.path_id), s.removed);
      } else {
        t.Upsert(P("10.0.0.0/8"), MakePath(s.peer, s.path_id, s.nh));
      }
    }
    // No value here means the prefix itself is gone, which is what removing its last path must
    // cause; an entry with an empty path list would fail the check below.
    auto got = t.Get(P("10.0.0.0/8"));
    EXPECT_EQ(got.has_value(), !c.want.empty());
    if (got) {
      EXPECT_EQ(Ids(*got), c.want);
    }
    EXPECT_EQ(t.Size(), c.want.empty() ? 1 : 2);
    EXPECT_TRUE(t.Get(P("10.0.0.0/16")));
  }
}

// Upsert overwrites every field, and a later session's path (another
// generation) replaces the earlier session's in place.
TEST(TableTest, UpsertOverwritesAllFields) {
  Table t;
  t.Upsert(P("10.0.0.0/8"), MakePath("192.0.2.1", 0, "10.9.9.1", 1));
  Path q = MakePath("192.0.2.1", 0, "10.9.9.2", 2);
  q.Communities = Intern("65001:100");
  q.LocalPref = 200;
  q.Best = true;
  q.Received = Timestamp::FromUnixSeconds(1'700'000'000);
  t.Upsert(P("10.1.2.3/8"), q);
  // Comparing with a list of exactly one whole path catches both a field left over from the first
  // write and a second path appended beside it.
  EXPECT_EQ(t.Get(P("10.0.0.0/8")), PathList{q});
}

TEST(TableTest, Lookup) {
  Table t;
  for (const char* s : {"10.0.0.0/8", "10.1.0.0/16", "2001:db8::/32", "::ffff:10.0.0.0/104"}) {
    t.Upsert(P(s), MakePath("192.0.2.1", 0));
  }
  struct Case {
    IPAddr addr;
    const char* want;  // nullptr: not found
  };
  const Case cases[] = {
      {A("10.1.2.3"), "10.1.0.0/16"},
      {A("10.2.0.1"), "10.0.0.0/8"},
      {A("192.0.2.1"), nullptr},
      {A("2001:db8::1%eth0"), "2001:db8::/32"},       // zone dropped
      {A("::ffff:10.1.2.3"), "::ffff:10.0.0.0/104"},  // mapped addresses are IPv6
      {A("2001:db9::1"), nullptr},
      {IPAddr(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr.String());
    auto got = t.Lookup(c.addr);
    // An assertion that stops the test is needed, since the lines after it read the result
    // whenever there is one and also build a prefix from c.want, which is null in the rows that
    // expect none.
    ASSERT_EQ(got.has_value(), c.want != nullptr);
    if (!got) continue;
    EXPECT_EQ(got->Matched, P(c.want));
    EXPECT_EQ(Ids(got->Paths), Ids({MakePath("192.0.2.1", 0)}));
  }
}

std::vector<std::string> Prefixes(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Prefix.String());
  return out;
}

TEST(TableTest, SubnetsPages) {
  Table t;
  for (const char* s :
       {"10.0.0.0/8", "10.0.0.0/16", "10.0.1.0/24", "10.1.0.0/16", "11.0.0.0/8", "2001:db8::/32"}) {
    t.Upsert(P(s), MakePath("192.0.2.1", 0));
  }
  struct Case {
    const char* name;
    IPPrefix range, cursor;
    int limit;
    std::vector<std::string> rows;
    IPPrefix next;
    bool more;
  };
  // One invalid prefix serves three uses: no cursor given, no next page, and a range that is
  // itself invalid.
  const IPPrefix none;
  const Case cases[] = {
      {"first page",
       P("10.0.0.0/8"),
       none,
       2,
       {"10.0.0.0/8", "10.0.0.0/16"},
       P("10.0.1.0/24"),
       true},
      {"second page opens at the cursor",
       P("10.0.0.0/8"),
       P("10.0.1.0/24"),
       2,
       {"10.0.1.0/24", "10.1.0.0/16"},
       none,
       false},
      {"exactly full page has no more",
       P("10.0.0.0/8"),
       none,
       4,
       {"10.0.0.0/8", "10.0.0.0/16", "10.0.1.0/24", "10.1.0.0/16"},
       none,
       false},
      {"limit 0 names the first prefix", P("10.0.0.0/8"), none, 0, {}, P("10.0.0.0/8"), true},
      {"limit 0 at a cursor names the cursor",
       P("10.0.0.0/8"),
       P("10.1.0.0/16"),
       0,
       {},
       P("10.1.0.0/16"),
       true},
      {"negative limit returns all",
       P("10.0.0.0/8"),
       none,
       -1,
       {"10.0.0.0/8", "10.0.0.0/16", "10.0.1.0/24", "10.1.0.0/16"},
       none,
       false},
      {"host bits of the range are cleared",
       P("10.0.0.7/15"),
       none,
       -1,
       {"10.0.0.0/16", "10.0.1.0/24", "10.1.0.0/16"},
       none,
       false},
      {"range between stored prefixes",
       P("10.0.0.0/12"),
       none,
       -1,
       {"10.0.0.0/16", "10.0.1.0/24", "10.1.0.0/16"},
       none,
       false},
      {"range that holds nothing", P("12.0.0.0/8"), none, 5, {}, none, false},
      {"whole space",
       P("0.0.0.0/0"),
       none,
       10,
       {"10.0.0.0/8", "10.0.0.0/16", "10.0.1.0/24", "10.1.0.0/16", "11.0.0.0/8"},
       none,
       false},
      {"invalid range", none, none, 5, {}, none, false},
      {"cursor not stored", P("10.0.0.0/8"), P("10.0.2.0/24"), 5, {}, none, false},
      {"cursor outside the range", P("10.0.0.0/8"), P("11.0.0.0/8"), 5, {}, none, false},
      {"cursor with host bits",
       P("10.0.0.0/8"),
       IPPrefix::From(A("10.0.1.1"), 24),
       5,
       {},
       none,
       false},
      {"cursor of the other family", P("::/0"), P("10.0.1.0/24"), 5, {}, none, false},
      {"IPv6 range", P("2001:db8::/16"), none, 5, {"2001:db8::/32"}, none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubnetsPage page = t.Subnets(c.range, c.cursor, c.limit);
    EXPECT_EQ(Prefixes(page.Rows), c.rows);
    EXPECT_EQ(page.Next, c.next);
    EXPECT_EQ(page.More, c.more);
    for (const auto& r : page.Rows) EXPECT_EQ(r.Paths.size(), 1u);
  }
}

// Following the cursors page by page lists every prefix of the range exactly
// once and in order, for any page size; a cursor that leaves the table
// between two pages ends the listing.
TEST(TableTest, SubnetsCursorWalk) {
  Table t;
  std::mt19937 rng(7);
  std::vector<IPPrefix> want;
  for (int i = 0; i < 3000; i++) {
    const int len = 8 + static_cast<int>(rng() % 25);
    const IPPrefix p =
        IPPrefix::From(IPAddr::From4(0x0A000000u | (rng() & 0x00FFFFFFu)), len).Masked();
    t.Upsert(p, MakePath("192.0.2.1", 0));
    want.push_back(p);
  }
  // Random prefixes repeat, above all the short ones (there is only one /8 here), while the table
  // holds each once. Sorting also states the order the listing must follow.
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  const IPPrefix range = P("10.0.0.0/9");
  std::erase_if(want, [&](const IPPrefix& p) { return !range.Covers(p); });
  // Limit 1 makes every prefix a page of its own, so each step depends on the cursor; 5000 is more
  // than the 3000 prefixes written, so everything fits on one page.
  for (int limit : {1, 7, 100, 5000}) {
    SCOPED_TRACE(limit);
    std::vector<IPPrefix> got;
    IPPrefix cursor;
    // Even at limit 1 no more than 3000 pages are needed. A cursor that failed to advance would
    // run into this bound and then fail the comparison, instead of looping forever.
    for (int pages = 0; pages < 10000; pages++) {
      SubnetsPage page = t.Subnets(range, cursor, limit);
      ASSERT_LE(page.Rows.size(), static_cast<size_t>(limit));
      for (const auto& r : page.Rows) got.push_back(r.Prefix);
      if (!page.More) break;
      cursor = page.Next;
    }
    EXPECT_EQ(got, want);
  }
  SubnetsPage first = t.Subnets(range, IPPrefix(), 10);
  ASSERT_TRUE(first.More);
  // Each prefix here holds a single path, so removing that path deletes the prefix the cursor
  // names. Continuing from it must end the listing, not skip to the next prefix.
  ASSERT_TRUE(t.Remove(first.Next, A("192.0.2.1"), 0));
  SubnetsPage gone = t.Subnets(range, first.Next, 10);
  EXPECT_TRUE(gone.Rows.empty());
  EXPECT_FALSE(gone.More);
  EXPECT_EQ(gone.Next, IPPrefix());
}

// A router's connection ends (every path of its peers swept) and it dumps
// its table again, over and over, not always the same table: the emptied
// table lays each dump out anew in the memory it has, so that memory stays
// what the largest dump alone needs instead of creeping up with every
// reconnect (the old dump's free blocks, of sizes the new one has no use
// for, beside the new dump's).
TEST(TableTest, SweepThatEmptiesTheTableStartsItAfresh) {
  // Two shapes of one size: dense (few /16s, long child arrays) and spread
  // (short arrays everywhere), each a fifth IPv6.
  auto shape = [](bool dense) {
    std::vector<IPPrefix> out;
    for (uint32_t i = 0; i < 60000; i++) {
      char text[48];
      const uint32_t h = dense ? i : i * 2654435761u;
      if (i % 5 == 0) {
        std::snprintf(text, sizeof text, "2001:db8:%x:%x::/64", h >> 16 & 0xffff, h & 0xffff);
      } else if (dense) {
        std::snprintf(text, sizeof text, "10.%u.%u.0/24", i >> 8 & 255, i & 255);
      } else {
        std::snprintf(text, sizeof text, "%u.%u.%u.0/24", 1 + (h >> 24) % 223, h >> 16 & 255,
                      h >> 8 & 255);
      }
      out.push_back(P(text));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  std::array<std::vector<IPPrefix>, 2> dumps = {shape(true), shape(false)};
  const std::array<const char*, 2> peers = {"192.0.2.1", "192.0.2.2"};
  auto fill = [&](Table& t, const std::vector<IPPrefix>& dump, uint64_t gen) {
    for (size_t i = 0; i < dump.size(); i++) {
      t.Upsert(dump[i], MakePath(peers[i % 2], 0, "192.0.2.254", gen));
      if (i % 5 == 0) t.Upsert(dump[i], MakePath(peers[(i + 1) % 2], 1, "192.0.2.254", gen));
    }
  };
  // What each dump costs a table of its own: regions, and C heap (the
  // paths' dictionary, entries with several paths), as the allocator counts
  // it in use.
  auto heap = [] { return mallinfo2().uordblks; };
  size_t largest_alone = 0;
  std::array<size_t, 2> heap_alone{};
  for (size_t i = 0; i < dumps.size(); i++) {
    const size_t before = heap();
    {
      Table alone;
      fill(alone, dumps[i], 1);
      largest_alone = std::max(largest_alone, alone.RegionBytes());
      heap_alone[i] = heap() - before;
    }
  }
  const size_t before = heap();
  Table t;
  std::mt19937 rng(7);
  for (uint64_t gen = 1; gen <= 6; gen++) {
    SCOPED_TRACE(gen);
    std::vector<IPPrefix>& dump = dumps[gen % 2];
    std::shuffle(dump.begin(), dump.end(), rng);  // the writers interleave peers
    fill(t, dump, gen);
    ASSERT_EQ(t.Size(), static_cast<int64_t>(dump.size()));
    EXPECT_LE(t.RegionBytes(), largest_alone);
    // Nothing of the earlier dumps is left on the heap (a little slack for
    // the hash tables' bucket arrays, sized by their history).
    EXPECT_LE(heap() - before, heap_alone[gen % 2] + heap_alone[gen % 2] / 20);
    // The connection ends: one peer's sweep leaves the other's paths, the
    // second empties the table, which keeps its memory for the next dump.
    const size_t full = t.RegionBytes();
    EXPECT_GT(t.Sweep(A(peers[0]), UINT64_MAX), 0);
    EXPECT_GT(t.Size(), 0);
    EXPECT_GT(t.Sweep(A(peers[1]), UINT64_MAX), 0);
    EXPECT_EQ(t.Size(), 0);
    EXPECT_EQ(t.RegionBytes(), full);
    EXPECT_FALSE(t.Lookup(A("10.0.0.1")).has_value());
    int64_t counts[2] = {-1, -1};
    t.PeerPrefixes(std::span<const IPAddr>(std::array{A(peers[0]), A(peers[1])}), counts);
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 0);
  }
  // Still a working table: written, settled and read like a new one.
  t.Upsert(P("10.1.2.0/24"), MakePath(peers[0], 0, "192.0.2.254", 9));
  t.Settle();
  auto got = t.Lookup(A("10.1.2.3"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Matched, P("10.1.2.0/24"));
  EXPECT_EQ(Ids(got->Paths), std::vector<std::string>{"192.0.2.1#0>192.0.2.254"});
}

TEST(TableTest, SweepByGeneration) {
  struct Case {
    const char* name;
    const char* peer;
    uint64_t gen;
    int64_t removed;
    std::vector<std::string> left_a;  // paths of 10.0.0.0/8 afterwards
    bool b_left;                      // 10.1.0.0/16 (one path: peer .1, gen 1) still there
    std::array<int64_t, 2> prefixes;  // of peers .1 and .2 afterwards
  };
  // 10.0.0.0/8 holds .1 gen 1, .2 gen 1, .1 gen 3 (path id 1); 10.1.0.0/16 .1 gen 1.
  const Case cases[] = {
      {"older generations of the peer go",
       "192.0.2.1",
       3,
       2,
       {"192.0.2.2#0>192.0.2.254", "192.0.2.1#1>192.0.2.254"},
       false,
       {1, 2}},
      {"equal generation stays",
       "192.0.2.1",
       1,
       0,
       {"192.0.2.1#0>192.0.2.254", "192.0.2.2#0>192.0.2.254", "192.0.2.1#1>192.0.2.254"},
       true,
       {2, 2}},
      {"the greatest generation removes all of the peer",
       "192.0.2.1",
       UINT64_MAX,
       3,
       {"192.0.2.2#0>192.0.2.254"},
       false,
       {0, 2}},
      {"other peers only",
       "192.0.2.2",
       2,
       2,
       {"192.0.2.1#0>192.0.2.254", "192.0.2.1#1>192.0.2.254"},
       true,
       {2, 0}},
      {"unknown peer",
       "192.0.2.9",
       UINT64_MAX,
       0,
       {"192.0.2.1#0>192.0.2.254", "192.0.2.2#0>192.0.2.254", "192.0.2.1#1>192.0.2.254"},
       true,
       {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.Upsert(P("10.0.0.0/8"), MakePath("192.0.2.1", 0, "192.0.2.254", 1));
    t.Upsert(P("10.0.0.0/8"), MakePath("192.0.2.2", 0, "192.0.2.254", 1));
    t.Upsert(P("10.0.0.0/8"), MakePath("192.0.2.1", 1, "192.0.2.254", 3));
    t.Upsert(P("10.1.0.0/16"), MakePath("192.0.2.1", 0, "192.0.2.254", 1));
    t.Upsert(P("2001:db8::/32"), MakePath("192.0.2.2", 0, "192.0.2.254", 0));
    const Timestamp before = t.Updated();
    EXPECT_EQ(t.Sweep(A(c.peer), c.gen), c.removed);
    EXPECT_EQ(Ids(t.Get(P("10.0.0.0/8")).value_or(PathList{})), c.left_a);
    EXPECT_EQ(t.Get(P("10.1.0.0/16")).has_value(), c.b_left);
    EXPECT_EQ(t.Get(P("2001:db8::/32")).has_value(), std::string(c.peer) != "192.0.2.2");
    EXPECT_EQ(t.Size(), (c.left_a.empty() ? 0 : 1) + (c.b_left ? 1 : 0) +
                            (std::string(c.peer) != "192.0.2.2" ? 1 : 0));
    EXPECT_EQ(t.Updated() != before, c.removed > 0);
    const IPAddr both[] = {A("192.0.2.1"), A("192.0.2.2")};
    std::array<int64_t, 2> prefixes{};
    t.PeerPrefixes(both, prefixes.data());
    EXPECT_EQ(prefixes, c.prefixes);
  }
}

// Random upserts, removes and sweeps over a few prefixes of both families,
// so entries empty out and their storage is reused many times, checked
// against a plain model: every prefix's paths, in order, the table size and
// each peer's prefix count.
// Under them lie thousands of fixed /24s (so the table carries its lookup
// index), and Settle runs at random moments: lookups around the churned
// prefixes must match the model's longest match whether the index is
// fresh, stale or half rebuilt.
TEST(TableTest, MatchesModelUnderChurn) {
  const std::vector<IPPrefix> prefixes = {
      P("0.0.0.0/0"),     P("10.0.0.0/8"),      P("10.1.0.0/16"),      P("10.1.2.0/24"),
      P("10.1.2.128/25"), P("10.1.2.129/32"),   P("192.0.2.0/24"),     P("::/0"),
      P("2001:db8::/32"), P("2001:db8:1::/48"), P("2001:db8:1::1/128")};
  const char* peers[] = {"192.0.2.1", "192.0.2.2", "2001:db8::9"};
  struct Held {
    std::string peer;
    uint32_t path_id;
    uint64_t gen;
    std::string nh;
  };
  std::vector<std::vector<Held>> model(prefixes.size());
  auto id_of = [](const Held& h) { return h.peer + "#" + std::to_string(h.path_id) + ">" + h.nh; };
  std::mt19937_64 rng(7);
  uint64_t gen[3] = {1, 1, 1};
  Table t;
  // 10.b.c.0/24 for even c, b < 40, except 10.1.2.0/24 (churned).
  const std::string filler_id = "192.0.2.9#0>192.0.2.200";
  std::vector<PathUpsert> filler;
  for (uint32_t b = 0; b < 40; b++) {
    for (uint32_t c = 0; c < 256; c += 2) {
      if (b == 1 && c == 2) continue;
      filler.push_back({IPPrefix::From(IPAddr::From4(0x0A000000u | b << 16 | c << 8), 24),
                        MakePath("192.0.2.9", 0, "192.0.2.200")});
    }
  }
  t.UpsertBatch(filler);
  const std::vector<IPAddr> probes = {
      A("10.1.2.129"), A("10.1.2.130"), A("10.1.2.1"),    A("10.1.3.5"),  A("10.1.4.1"),
      A("10.50.0.1"),  A("10.0.0.1"),   A("10.39.255.1"), A("192.0.2.7"), A("8.8.8.8")};
  // The model's longest match: (prefix, path ids), nullopt when none.
  auto model_lookup =
      [&](const IPAddr& a) -> std::optional<std::pair<IPPrefix, std::vector<std::string>>> {
    std::optional<std::pair<IPPrefix, std::vector<std::string>>> best;
    for (size_t i = 0; i < prefixes.size(); i++) {
      if (model[i].empty() || !prefixes[i].Contains(a)) continue;
      if (best && best->first.Bits() >= prefixes[i].Bits()) continue;
      std::vector<std::string> ids;
      for (const Held& h : model[i]) ids.push_back(id_of(h));
      best.emplace(prefixes[i], ids);
    }
    const uint32_t v = a.Is4() ? a.V4() : 0;
    const bool in_filler = a.Is4() && (v >> 24) == 10 && ((v >> 16) & 0xFF) < 40 &&
                           ((v >> 8) & 1) == 0 && (v >> 8) != 0x0A0102u;
    if (in_filler && (!best || best->first.Bits() < 24)) {
      best.emplace(IPPrefix::From(IPAddr::From4(v & 0xFFFFFF00u), 24),
                   std::vector<std::string>{filler_id});
    }
    return best;
  };
  for (int op = 0; op < 20000; op++) {
    const size_t pi = rng() % prefixes.size();
    const int peer = static_cast<int>(rng() % 3);
    const uint32_t path_id = static_cast<uint32_t>(rng() % 2);
    auto& held = model[pi];
    auto same = [&](const Held& h) { return h.peer == peers[peer] && h.path_id == path_id; };
    const int kind = static_cast<int>(rng() % 12);
    auto upsert_model = [&](std::vector<Held>& h, int pe, uint32_t id, const std::string& nh,
                            uint64_t g) {
      auto it = std::find_if(h.begin(), h.end(),
                             [&](const Held& x) { return x.peer == peers[pe] && x.path_id == id; });
      if (it == h.end()) {
        h.push_back({peers[pe], id, g, nh});
      } else {
        *it = {peers[pe], id, g, nh};
      }
    };
    if (kind < 5) {
      const std::string nh = "192.0.2." + std::to_string(100 + rng() % 4);
      // Now and then a late write of a session already swept away, whose
      // stored form the table had forgotten.
      const uint64_t g = gen[peer] > 1 && rng() % 4 == 0 ? gen[peer] - 1 : gen[peer];
      t.Upsert(prefixes[pi], MakePath(peers[peer], path_id, nh, g));
      upsert_model(held, peer, path_id, nh, g);
    } else if (kind >= 10) {
      // A batch, in which the same prefix and path may come more than once.
      std::vector<PathUpsert> batch(rng() % 6);
      for (auto& u : batch) {
        const size_t bi = rng() % prefixes.size();
        const int bp = static_cast<int>(rng() % 3);
        const uint32_t bid = static_cast<uint32_t>(rng() % 2);
        const std::string nh = "192.0.2." + std::to_string(100 + rng() % 4);
        u = {prefixes[bi], MakePath(peers[bp], bid, nh, gen[bp])};
        upsert_model(model[bi], bp, bid, nh, gen[bp]);
      }
      t.UpsertBatch(batch);
    } else if (kind < 9) {
      auto it = std::find_if(held.begin(), held.end(), same);
      ASSERT_EQ(t.Remove(prefixes[pi], A(peers[peer]), path_id), it != held.end()) << op;
      if (it != held.end()) held.erase(it);
    } else {
      // A session flap: the peer's next generation sweeps its older paths.
      gen[peer]++;
      int64_t gone = 0;
      for (auto& h : model) {
        gone += std::erase_if(
            h, [&](const Held& x) { return x.peer == peers[peer] && x.gen < gen[peer]; });
      }
      ASSERT_EQ(t.Sweep(A(peers[peer]), gen[peer]), gone) << op;
    }
    if (rng() % 128 == 0) t.Settle();
    if (op % 97 != 0 && op != 19999) continue;
    for (const IPAddr& a : probes) {
      const auto want = model_lookup(a);
      const auto got = t.Lookup(a);
      ASSERT_EQ(got.has_value(), want.has_value()) << op << " " << a.String();
      if (got) {
        ASSERT_EQ(got->Matched, want->first) << op << " " << a.String();
        ASSERT_EQ(Ids(got->Paths), want->second) << op << " " << a.String();
      }
    }
    int64_t size = 0;
    for (size_t i = 0; i < prefixes.size(); i++) {
      std::vector<std::string> want;
      for (const Held& h : model[i]) want.push_back(id_of(h));
      size += want.empty() ? 0 : 1;
      auto got = t.Get(prefixes[i]);
      ASSERT_EQ(got.has_value(), !want.empty()) << op << " " << prefixes[i].String();
      if (got) {
        ASSERT_EQ(Ids(*got), want) << op << " " << prefixes[i].String();
      }
    }
    ASSERT_EQ(t.Size(), size + static_cast<int64_t>(filler.size())) << op;
    // Each peer's prefix count: prefixes with any path of it, however many
    // path ids it has there.
    const std::vector<IPAddr> counted = {A(peers[0]), A(peers[1]), A(peers[2]), A("192.0.2.9")};
    std::vector<int64_t> want_counts(counted.size());
    want_counts[3] = static_cast<int64_t>(filler.size());
    for (const auto& h : model) {
      for (int pe = 0; pe < 3; pe++) {
        if (std::any_of(h.begin(), h.end(), [&](const Held& x) { return x.peer == peers[pe]; })) {
          want_counts[pe]++;
        }
      }
    }
    std::vector<int64_t> got_counts(counted.size(), -1);
    t.PeerPrefixes(counted, got_counts.data());
    ASSERT_EQ(got_counts, want_counts) << op;
  }
}

// UpsertBatch leaves a table as the same upserts one by one do, on a table
// large enough to carry the direct index: batches of every size (empty ones
// too) with invalid, IPv4-mapped and repeated prefixes, new and existing
// entries, replaced and appended paths.
TEST(TableTest, UpsertBatchAnswersAsUpserts) {
  // The pool mixes IPv4 prefixes of length 8 to 32 with IPv6 ones of 24 to 128. Their host bits
  // are left as drawn, so both ways of writing must clear them alike.
  std::mt19937_64 rng(13);
  std::vector<IPPrefix> pool;
  for (int i = 0; i < 6000; i++) {
    pool.push_back(IPPrefix::From(IPAddr::From4(static_cast<uint32_t>(rng())),
                                  8 + static_cast<int>(rng() % 25)));
    std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, static_cast<uint8_t>(rng() % 4)};
    for (int k = 4; k < 16; k++) b[k] = static_cast<uint8_t>(rng());
    pool.push_back(IPPrefix::From(IPAddr::From16(b), 24 + static_cast<int>(rng() % 105)));
  }
  // The invalid prefix must be skipped within a batch without disturbing the entries around it.
  pool.push_back(IPPrefix());
  pool.push_back(P("::ffff:10.0.0.0/104"));
  pool.push_back(P("0.0.0.0/0"));
  const char* peers[] = {"192.0.2.1", "192.0.2.2", "2001:db8::9"};
  Table batched, single;
  std::vector<PathUpsert> batch;
  for (int round = 0; round < 120; round++) {
    // Every seventh round passes an empty batch. Elements kept by resize from the round before do
    // no harm, because the loop below overwrites each of them.
    batch.resize(round % 7 == 0 ? 0 : rng() % 400);
    for (auto& u : batch) {
      // A small window of the pool now and then, so a batch repeats prefixes.
      const size_t at = round % 3 == 0 ? rng() % 8 : rng() % pool.size();
      u = {pool[at], MakePath(peers[rng() % 3], static_cast<uint32_t>(rng() % 2),
                              "192.0.2." + std::to_string(rng() % 50))};
      // Written in the same order as the batch is filled. Order decides which copy of a repeated
      // path wins and where new paths are appended, so any other order would make the two tables
      // differ.
      single.Upsert(u.Prefix, u.P);
    }
    batched.UpsertBatch(batch);
  }
  // Makes sure the comparison really ran on a large table; with a small one the checks below could
  // pass without testing what this case is for.
  ASSERT_GT(single.Size(), 4096);
  EXPECT_EQ(batched.Size(), single.Size());
  // A range lists prefixes of its own family only, so it takes both default routes to compare the
  // whole of the tables.
  for (const char* range : {"0.0.0.0/0", "::/0"}) {
    const SubnetsPage want = single.Subnets(P(range), IPPrefix(), -1);
    const SubnetsPage got = batched.Subnets(P(range), IPPrefix(), -1);
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(got.Rows.size(), want.Rows.size()) << range;
    for (size_t i = 0; i < want.Rows.size(); i++) {
      ASSERT_EQ(got.Rows[i].Prefix, want.Rows[i].Prefix) << range << " row " << i;
      ASSERT_EQ(got.Rows[i].Paths, want.Rows[i].Paths) << want.Rows[i].Prefix.String();
    }
  }
}

// LookupEach answers as Lookup does for each table: across batches, for
// tables named twice or not at all, large (with the direct index) or small,
// in both families.
TEST(TableTest, LookupEachAnswersAsLookup) {
  Table big, small, empty;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 6000; i++) {
    const uint32_t a = static_cast<uint32_t>(rng());
    big.Upsert(IPPrefix::From(IPAddr::From4(a), 8 + static_cast<int>(rng() % 25)).Masked(),
               MakePath("192.0.2.1", 0, "192.0.2." + std::to_string(rng() % 200)));
    std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
    for (int k = 4; k < 8; k++) b[k] = static_cast<uint8_t>(rng());
    big.Upsert(IPPrefix::From(IPAddr::From16(b), 32 + static_cast<int>(rng() % 33)).Masked(),
               MakePath("192.0.2.1", 0));
  }
  // With a default route every IPv4 address finds something in the big table, whereas IPv6 has
  // none, so both outcomes occur there.
  big.Upsert(P("0.0.0.0/0"), MakePath("192.0.2.1", 7));
  small.Upsert(P("10.0.0.0/8"), MakePath("192.0.2.2", 0));
  small.Upsert(P("2001:db8::/32"), MakePath("192.0.2.2", 0));
  // Repeated to 19 entries, this puts the big table in eight slots and leaves others null, so a
  // lookup must neither mix up its slots nor read a missing table.
  const Table* pattern[] = {&big, nullptr, &small, &big, &empty};
  std::vector<const Table*> tables;
  for (int i = 0; i < 19; i++) tables.push_back(pattern[i % 5]);
  // The fixed addresses come first: one that the small table matches in each family, ::1, which no
  // stored prefix covers, and an invalid address, which must find nothing anywhere.
  std::vector<IPAddr> addrs = {A("10.1.2.3"), A("2001:db8::1"), A("::1"), IPAddr()};
  for (int i = 0; i < 200; i++) {
    addrs.push_back(IPAddr::From4(static_cast<uint32_t>(rng())));
    std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
    for (int k = 4; k < 16; k++) b[k] = static_cast<uint8_t>(rng());
    addrs.push_back(IPAddr::From16(b));
  }
  for (const IPAddr& a : addrs) {
    // Made anew for each address, so an answer left from the previous lookup can't pass for one of
    // this round.
    std::vector<Answer> got(tables.size());
    std::vector<Answer*> out;
    for (Answer& g : got) out.push_back(&g);
    Table::LookupEach(tables.data(), tables.size(), a, out.data());
    for (size_t i = 0; i < tables.size(); i++) {
      SCOPED_TRACE(a.String() + " table " + std::to_string(i));
      // A missing table is expected to give the same answer as a table without a match: not found,
      // no prefix and no paths.
      const auto want = tables[i] == nullptr ? std::nullopt : tables[i]->Lookup(a);
      ASSERT_EQ(got[i].Found, want.has_value());
      EXPECT_EQ(got[i].Matched, want ? want->Matched : IPPrefix());
      EXPECT_EQ(got[i].Paths, want ? want->Paths : PathList());
    }
  }
}

// Which operations move the flags and the update time.
TEST(TableTest, FlagsAndUpdated) {
  enum Op {
    kUpsert,
    kUpsertInvalid,
    kUpsertBatch,
    kUpsertBatchEmpty,
    kRemoveHit,
    kRemoveMiss,
    kSweepHit,
    kSweepMiss,
    kReplace,
    kStaleOn,
    kEOROn,
    kGetsAndLookups
  };
  struct Case {
    const char* name;
    Op op;
    bool stale, eor, moves;
  };
  // Each case starts from a table with one path and both flags set by hand
  // (stale true, eor false), except that Replace ends with stale false and
  // eor true whatever they were.
  const Case cases[] = {
      {"upsert", kUpsert, true, false, true},
      {"upsert of an invalid prefix", kUpsertInvalid, true, false, true},
      {"upsert batch", kUpsertBatch, true, false, true},
      {"empty upsert batch", kUpsertBatchEmpty, true, false, false},
      {"remove that removed", kRemoveHit, true, false, true},
      {"remove that missed", kRemoveMiss, true, false, false},
      {"sweep that removed", kSweepHit, true, false, true},
      {"sweep that missed", kSweepMiss, true, false, false},
      {"replace", kReplace, false, true, true},
      {"set stale", kStaleOn, true, false, false},
      {"set eor", kEOROn, true, true, false},
      {"reads", kGetsAndLookups, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    EXPECT_TRUE(t.Updated().IsZero());
    EXPECT_FALSE(t.Stale());
    EXPECT_FALSE(t.EOR());
    // Generation 1 lets the two sweep cases differ in the cutoff alone: 2 removes this path, 1
    // leaves it.
    t.Upsert(P("10.0.0.0/8"), MakePath("192.0.2.1", 0, "192.0.2.254", 1));
    // Set before the time is read, so the time compared at the end reflects only the operation
    // under test.
    t.SetStale(true);
    const Timestamp before = t.Updated();
    EXPECT_FALSE(before.IsZero());
    // The clock must be able to move between the two readings.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    switch (c.op) {
      case kUpsert:
        t.Upsert(P("10.0.0.0/8"), MakePath("192.0.2.2", 0));
        break;
      case kUpsertInvalid:
        // Nothing is stored for an invalid prefix, yet the update time still moves. An empty batch
        // below, in contrast, leaves it alone.
        t.Upsert(IPPrefix(), MakePath("192.0.2.2", 0));
        EXPECT_EQ(t.Size(), 1);
        break;
      case kUpsertBatch: {
        // The invalid first entry is skipped and the second still applied: its peer differs from
        // the stored path's, so the prefix ends with two paths.
        const PathUpsert b[] = {{IPPrefix(), MakePath("192.0.2.2", 0)},
                                {P("10.0.0.0/8"), MakePath("192.0.2.2", 0)}};
        t.UpsertBatch(b);
        EXPECT_EQ(t.Get(P("10.0.0.0/8"))->size(), 2u);
        break;
      }
      case kUpsertBatchEmpty:
        t.UpsertBatch({});
        break;
      case kRemoveHit:
        EXPECT_TRUE(t.Remove(P("10.0.0.0/8"), A("192.0.2.1"), 0));
        break;
      case kRemoveMiss:
        EXPECT_FALSE(t.Remove(P("10.0.0.0/8"), A("192.0.2.1"), 9));
        break;
      case kSweepHit:
        EXPECT_EQ(t.Sweep(A("192.0.2.1"), 2), 1);
        break;
      case kSweepMiss:
        EXPECT_EQ(t.Sweep(A("192.0.2.1"), 1), 0);
        break;
      case kReplace:
        // Even an empty trie counts as a full new set of contents: it drops the old path, clears
        // the stale flag, sets eor and moves the time.
        t.Replace(Trie());
        EXPECT_EQ(t.Size(), 0);
        break;
      case kStaleOn:
        t.SetStale(true);
        break;
      case kEOROn:
        t.SetEOR(true);
        break;
      case kGetsAndLookups:
        t.Get(P("10.0.0.0/8"));
        t.Lookup(A("10.0.0.1"));
        t.Subnets(P("0.0.0.0/0"), IPPrefix(), -1);
        t.Size();
        break;
    }
    EXPECT_EQ(t.Stale(), c.stale);
    EXPECT_EQ(t.EOR(), c.eor);
    EXPECT_EQ(t.Updated() != before, c.moves);
  }
}

TEST(TableTest, ReplaceInstallsContentsWhole) {
  Table t;
  t.Upsert(P("10.0.0.0/8"), MakePath("192.0.2.1", 0));
  t.SetEOR(false);
  Trie fresh;
  fresh.Append(P("192.0.2.0/24"), Polled(0));
  fresh.Append(P("192.0.2.0/24"), Polled(1));
  fresh.Append(P("2001:db8::/32"), Polled(0));
  t.Replace(std::move(fresh));
  EXPECT_FALSE(t.Get(P("10.0.0.0/8")));
  EXPECT_EQ(t.Get(P("192.0.2.0/24"))->size(), 2u);
  EXPECT_EQ(t.Lookup(A("2001:db8::1"))->Matched, P("2001:db8::/32"));
  EXPECT_EQ(t.Size(), 2);
  EXPECT_TRUE(t.EOR());
  // The peer counts are the new contents': an entry's two paths without a
  // peer count once, the old peer none.
  const IPAddr counted[] = {IPAddr(), A("192.0.2.1")};
  std::array<int64_t, 2> prefixes{};
  t.PeerPrefixes(counted, prefixes.data());
  EXPECT_EQ(prefixes, (std::array<int64_t, 2>{2, 0}));
  // The new contents are the table's own: writes go on from there.
  t.Upsert(P("192.0.2.0/24"), Polled(1, "10.9.9.9"));
  EXPECT_EQ(Ids(*t.Get(P("192.0.2.0/24"))),
            (std::vector<std::string>{"invalid IP#0>192.0.2.254", "invalid IP#1>10.9.9.9"}));
  t.Upsert(P("198.51.100.0/24"), Polled(0));
  t.PeerPrefixes(counted, prefixes.data());
  EXPECT_EQ(prefixes, (std::array<int64_t, 2>{3, 0}));
  // A moved-from trie installs as an empty table.
  Trie gone;
  Trie taken = std::move(gone);
  t.Replace(std::move(gone));
  EXPECT_EQ(t.Size(), 0);
  EXPECT_FALSE(t.Lookup(A("192.0.2.1")));
  t.PeerPrefixes(counted, prefixes.data());
  EXPECT_EQ(prefixes, (std::array<int64_t, 2>{0, 0}));
}

TEST(InternTest, OneCopyPerText) {
  // The count goes into the text to make it one that hasn't been interned yet; the exact rise by
  // one checked below depends on that. The same text is then built in two separate buffers, so
  // equal handles can't come from a shared pointer.
  const size_t before = InternedCount();
  std::string a = "65001 65002 " + std::to_string(before);
  std::string b = std::string("65001 65002 ") + std::to_string(before);
  const IStr x = Intern(a), y = Intern(b);
  EXPECT_EQ(x, y);
  EXPECT_EQ(x.raw(), y.raw());
  EXPECT_EQ(x.view(), a);
  EXPECT_EQ(InternedCount(), before + 1);
  // Comes after the count check because this text may be new to the set and would then raise the
  // count itself.
  EXPECT_NE(Intern("65001"), x);
  EXPECT_TRUE(Intern("").empty());
  EXPECT_EQ(Intern(""), IStr());
  EXPECT_EQ(Intern("").view(), "");
  // The id form that tables store maps back to the same handle.
  EXPECT_EQ(detail::TextTable::ByID(detail::TextTable::ID(x)), x);
  // Id 0 stands for the empty handle.
  EXPECT_EQ(detail::TextTable::ID(IStr()), 0u);
}

TEST(InternTest, ConcurrentInternersAgree) {
  constexpr int kThreads = 4, kTexts = 2000;
  // Each thread appends only to its own list, and the outer vector never changes size while they
  // run, so the lists need no lock.
  std::vector<std::vector<IStr>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTexts; i++) {
        // Each thread in its own order, so that first insertions race.
        const int n = (t % 2 == 0) ? i : kTexts - 1 - i;
        got[t].push_back(Intern("concurrent " + std::to_string(n)));
      }
      // Puts lists filled backwards into the common order, so index i means text i for every
      // thread. Text 1999, added first by an odd thread, ends at index 1999.
      if (t % 2 == 1) std::reverse(got[t].begin(), got[t].end());
    });
  }
  for (auto& th : threads) th.join();
  // Handles are compared across threads, which shows that racing first insertions settled on one
  // copy. The texts then need checking for one thread only.
  for (int t = 1; t < kThreads; t++) EXPECT_EQ(got[t], got[0]);
  for (int i = 0; i < kTexts; i++) EXPECT_EQ(got[0][i].view(), "concurrent " + std::to_string(i));
}

}  // namespace
}  // namespace vizo::rib
