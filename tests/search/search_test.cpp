/*
 * Runs the search and covering handlers against stores filled in memory and checks the JSON they
 * answer with. Most tests share one small store, send a query through Ask and reduce the reply to
 * short strings that can be compared in order. Other tests follow the next cursor from page to
 * page: over unchanged tables, after a withdrawal, over 40000 prefixes and beside a writing
 * thread. The rest pin down error messages, the exact layout of an answer and the order of
 * covering prefixes.
 */
#include "search/search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/internal/query.h"
#include "api/internal/search_handlers.h"
#include "fixture.h"

namespace vizo::search {
namespace {

using rib::RibKind;
using testing::Ask;
using testing::Message;
using testing::Put;
using testing::Reply;

// r1 holds most of what the filters tell apart; r2 one route; r3 nothing.
std::unique_ptr<rib::Store> SmallStore() {
  // Communities are stored as decimal numbers: 4259840100 is 65000:100, 4294902426 is 65535:666 or
  // BLACKHOLE, and 4294967041 is 0xFFFFFF01 or NO_EXPORT. The filter tests ask for them by the
  // other spellings.
  auto s = rib::NewStore();
  // r3 is registered but gets no route, so it is a known vantage without tables. Tests use it to
  // tell an empty answer from an unknown vantage.
  for (const char* v : {"r1", "r2", "r3"}) s->Register(v, "bmp");
  Put(*s, "r1", RibKind::kLocRib, 4, "10.0.0.0/8",
      {.peer = "192.0.2.1", .as_path = "64500 65001", .communities = "4259840100"});
  Put(*s, "r1", RibKind::kLocRib, 4, "10.1.0.0/16",
      {.peer = "192.0.2.1", .as_path = "64500 65002 (65010 65011)", .communities = "4294902426"});
  Put(*s, "r1", RibKind::kLocRib, 4, "10.1.0.0/16",
      {.peer = "192.0.2.2",
       .next_hop = "192.0.2.2",
       .as_path = "64501 65002",
       .communities = "4259840100 4294967041",
       .large_communities = "(65000,1,2) (65000,3,4)"});
  Put(*s, "r1", RibKind::kLocRib, 4, "10.1.2.0/24",
      {.peer = "192.0.2.2", .next_hop = "192.0.2.2", .as_path = "64501 {65020,65021}"});
  Put(*s, "r1", RibKind::kLocRib, 4, "192.0.2.0/24", {.peer = "192.0.2.1", .as_path = ""});
  Put(*s, "r1", RibKind::kLocRib, 6, "2001:db8::/32",
      {.peer = "2001:db8::1", .next_hop = "2001:db8::1", .as_path = "64500 65001"});
  // The same route as in loc-rib, with one community more. It must stay out of the answers unless
  // rib= asks for it.
  Put(*s, "r1", RibKind::kAdjInPre, 4, "10.0.0.0/8",
      {.peer = "192.0.2.1", .as_path = "64500 65001", .communities = "4259840100 4259840666"});
  Put(*s, "r2", RibKind::kLocRib, 4, "10.0.0.0/8",
      {.peer = "192.0.2.9", .next_hop = "192.0.2.9", .as_path = "64500 65001"});
  return s;
}

// "vantage rib prefix peer#path_id" per result, in answer order.
std::vector<std::string> Hits(const Reply& r) {
  // Names the path id rather than the validation state, because these searches run without a VRP
  // source and their records have no rpki key.
  std::vector<std::string> out;
  for (const auto& h : r.body.at("results").as_array()) {
    out.push_back(std::string(h.at("vantage").as_string()) + " " +
                  std::string(h.at("rib").as_string()) + " " +
                  std::string(h.at("prefix").as_string()) + " " +
                  std::string(h.at("path").at("peer").as_string()) + "#" +
                  std::to_string(h.at("path").at("path_id").as_int64()));
  }
  return out;
}

TEST(Search, Filters) {
  auto store = SmallStore();
  const std::string r1_8 = "r1 loc-rib 10.0.0.0/8 192.0.2.1#0";
  const std::string r1_16a = "r1 loc-rib 10.1.0.0/16 192.0.2.1#0";
  const std::string r1_16b = "r1 loc-rib 10.1.0.0/16 192.0.2.2#0";
  const std::string r1_24 = "r1 loc-rib 10.1.2.0/24 192.0.2.2#0";
  const std::string r1_v6 = "r1 loc-rib 2001:db8::/32 2001:db8::1#0";
  const std::string r1_pre = "r1 adj-in-pre 10.0.0.0/8 192.0.2.1#0";
  const std::string r2_8 = "r2 loc-rib 10.0.0.0/8 192.0.2.9#0";
  // The queries are percent-encoded: %5E is ^ and %24 is $, so aspath=%5E%24 asks for an empty AS
  // path and finds the route r1 originates itself. origin=64500 finds nothing, since 64500 comes
  // first in the paths and never last. Repeated community= values must all be present on a path,
  // whereas repeated vantage= values widen the scope.
  const struct {
    std::string query;
    // In answer order, which does not follow the query: vantage=r2&vantage=r1 still lists r1
    // first. Both match=longer, the default, and match=shorter include the prefix itself.
    std::vector<std::string> want;
  } cases[] = {
      {"origin=65001", {r1_8, r1_v6, r2_8}},
      {"origin=AS65001", {r1_8, r1_v6, r2_8}},
      {"origin=65002", {r1_16b}},  // the other path ends in a set
      {"origin=65011", {r1_16a}},  // any member of a final AS_SET
      {"origin=65020", {r1_24}},   // a set as the poller prints it
      {"origin=64500", {}},
      {"aspath=%5E64501", {r1_16b, r1_24}},
      {"aspath=65001%24", {r1_8, r1_v6, r2_8}},
      {"aspath=%5E%24", {"r1 loc-rib 192.0.2.0/24 192.0.2.1#0"}},
      {"community=65000:100", {r1_8, r1_16b}},
      {"community=4259840100", {r1_8, r1_16b}},
      {"community=BLACKHOLE", {r1_16a}},
      {"community=blackhole", {r1_16a}},
      {"community=65000:100&community=NO_EXPORT", {r1_16b}},
      {"community=65000:100&community=65000:100", {r1_8, r1_16b}},
      {"community=NO_ADVERTISE", {}},
      {"large_community=65000:1:2", {r1_16b}},
      {"large_community=65000:1:2&large_community=65000:3:4", {r1_16b}},
      {"large_community=65000:1:3", {}},
      {"nexthop=192.0.2.9", {r2_8}},
      {"prefix=10.1.0.0/16", {r1_16a, r1_16b, r1_24}},
      {"prefix=10.1.0.0/16&match=longer", {r1_16a, r1_16b, r1_24}},
      {"prefix=10.1.0.0/16&match=exact", {r1_16a, r1_16b}},
      {"prefix=10.1.2.0/24&match=shorter", {r1_8, r1_16a, r1_16b, r1_24, r2_8}},
      {"prefix=10.1.2.3/32&match=exact", {}},
      {"prefix=2001:db8::/48&match=shorter", {r1_v6}},
      // Combined filters and the scope.
      {"origin=65002&community=NO_EXPORT", {r1_16b}},
      {"prefix=10.0.0.0/8&community=BLACKHOLE", {r1_16a}},
      {"origin=65001&vantage=r2", {r2_8}},
      {"origin=65001&vantage=r2&vantage=r1", {r1_8, r1_v6, r2_8}},
      {"origin=65001&vantage=r3", {}},
      {"origin=65001&rib=any", {r1_pre, r1_8, r1_v6, r2_8}},
      {"origin=65001&rib=adj-in-pre", {r1_pre}},
      {"origin=65001&afi=6", {r1_v6}},
      {"origin=65001&afi=4", {r1_8, r2_8}},
  };
  for (const auto& c : cases) {
    Reply r = Ask(*store, api::search, c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.raw;
    EXPECT_EQ(Hits(r), c.want) << c.query;
    // Each expected list fits into one page of the default size, so there must be no cursor to go
    // on with.
    EXPECT_FALSE(r.body.at("more").as_bool()) << c.query;
    EXPECT_EQ(r.body.at("next").as_string(), "") << c.query;
  }
}

TEST(Search, AnswerLayout) {
  auto store = SmallStore();
  Reply r = Ask(*store, api::search, "origin=65001&vantage=r2");
  ASSERT_EQ(r.status, 200);
  // Compared byte for byte, so key order, indentation and the final newline are all part of the
  // check. The received time is the zero time because MakePath sets none, and there is no rpki key
  // because Ask was given no source.
  const std::string want = R"({
 "more": false,
 "next": "",
 "results": [
  {
   "afi": 4,
   "path": {
    "peer": "192.0.2.9",
    "next_hop": "192.0.2.9",
    "as_path": "64500 65001",
    "communities": "",
    "large_communities": "",
    "local_pref": 100,
    "med": 0,
    "origin": "i",
    "best": false,
    "path_id": 0,
    "received": "0001-01-01T00:00:00Z"
   },
   "prefix": "10.0.0.0/8",
   "rib": "loc-rib",
   "vantage": "r2"
  }
 ]
}
)";
  EXPECT_EQ(r.raw, want);
}

TEST(Search, Refusals) {
  auto store = SmallStore();
  // Also the answer when just scope parameters such as vantage=, rib=, afi= or limit= are given,
  // or when origin= is empty. None of these narrows the walk by a route's content.
  const std::string needs =
      "search needs origin=, aspath=, community=, large_community=, nexthop= or prefix=";
  const std::string rib_msg = "rib must be loc-rib|adj-in-pre|adj-in-post";
  const struct {
    // 404 is kept for a vantage that is not registered; bad values of other parameters are 400.
    std::string query;
    int status;
    // The pattern with four nested {20} repeats is short, but written out it would hold 20 * 20 *
    // 20 * 20 = 160000 copies of its core. It has to be refused although it is far below the
    // 256-byte limit.
    std::string message;  // a leading part when it ends in "..."
  } cases[] = {
      {"", 400, needs},
      {"vantage=r1&rib=any&afi=4&limit=5", 400, needs},
      {"origin=", 400, needs},
      {"origin=x", 400, R"(origin: "x" is not an AS number 0..4294967295)"},
      {"origin=4294967296", 400, R"(origin: "4294967296" is not an AS number 0..4294967295)"},
      {"aspath=(", 400, "aspath: missing ): ("},
      {"aspath=" + std::string(257, 'a'), 400, "aspath: pattern longer than 256 bytes"},
      {"aspath=((((((a%2A)%7B20%7D)%7B20%7D)%7B20%7D)%7B20%7D))", 400, "aspath: ..."},
      {"aspath=%FF", 400, "aspath: invalid UTF-8..."},
      {"community=65536:1", 400,
       R"(community: "65536:1" is not ASN:VALUE, a 32-bit number or a well-known community name)"},
      {"community=1:2:3", 400, "community: ..."},
      {"community=65000:1&community=bogus", 400, "community: \"bogus\"..."},
      {"large_community=1:2", 400, R"(large_community: "1:2" is not GLOBAL:LOCAL1:LOCAL2)"},
      {"large_community=1:2:4294967296", 400, "large_community: ..."},
      {"nexthop=192.0.2", 400, "nexthop: ..."},
      {"prefix=10.0.0.0/33", 400, "prefix: ..."},
      {"prefix=10.0.0.0/8&match=wide", 400, "match must be longer, exact or shorter"},
      {"origin=1&rib=bogus", 400, rib_msg},
      {"origin=1&rib=LOC-RIB", 400, rib_msg},
      {"origin=1&afi=5", 400, "afi must be 4 or 6"},
      {"origin=1&limit=0", 400, "limit must be 1..1000"},
      {"origin=1&limit=1001", 400, "limit must be 1..1000"},
      {"origin=1&limit=ten", 400, "limit must be 1..1000"},
      {"origin=1&cursor=AAAA", 400, "cursor: invalid"},
      {"origin=1&cursor=not%20base64", 400, "cursor: invalid"},
      {"origin=1&cursor=" + std::string(5000, 'A'), 400, "cursor: invalid"},
      {"origin=1&vantage=nope", 404, R"(unknown vantage "nope")"},
      {"origin=1&vantage=r1&vantage=a%22b%0A", 404, R"(unknown vantage "a\"b\n")"},
  };
  for (const auto& c : cases) {
    Reply r = Ask(*store, api::search, c.query);
    // Some queries run to thousands of characters, so failure messages show the first 80.
    EXPECT_EQ(r.status, c.status) << c.query.substr(0, 80);
    const std::string got = Message(r);
    if (c.message.ends_with("...")) {
      // Drops the three dots that mark a leading part and compares what is left, so wording that
      // comes from a parser may vary.
      EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 3)))
          << c.query.substr(0, 80) << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.query.substr(0, 80);
    }
    EXPECT_EQ(r.body.at("error").at("code").as_string(),
              c.status == 404 ? "not_found" : "bad_request");
  }
  EXPECT_TRUE(store->Tables("r3").empty());  // nothing was created
}

// Every page size gives the same paths as one large page, each once, across
// tables and inside a prefix's paths.
TEST(Search, PagesNeitherRepeatNorSkip) {
  auto store = SmallStore();
  // The pattern .* matches every path, the empty one included, and rib=any takes in adj-in-pre, so
  // all eight routes of the store are found.
  const std::string q = "aspath=.%2A&rib=any";
  Reply all = Ask(*store, api::search, q + "&limit=1000");
  ASSERT_EQ(all.status, 200);
  const std::vector<std::string> want = Hits(all);
  ASSERT_EQ(want.size(), 8u);
  for (int limit = 1; limit <= 9; limit++) {
    std::vector<std::string> got;
    std::string cursor;
    // Even one path per page needs fewer than 20 pages. A cursor that stood still would run into
    // this bound and leave a list with repeats, which the final comparison rejects.
    for (int page = 0; page < 20; page++) {
      Reply r =
          Ask(*store, api::search,
              q + "&limit=" + std::to_string(limit) + (cursor.empty() ? "" : "&cursor=" + cursor));
      ASSERT_EQ(r.status, 200) << r.raw;
      auto hits = Hits(r);
      EXPECT_LE(hits.size(), static_cast<size_t>(limit));
      got.insert(got.end(), hits.begin(), hits.end());
      if (!r.body.at("more").as_bool()) {
        EXPECT_EQ(r.body.at("next").as_string(), "");
        break;
      }
      // A page that says there is more must be full; a short one would mean the walk stopped
      // early.
      EXPECT_EQ(hits.size(), static_cast<size_t>(limit));
      cursor = std::string(r.body.at("next").as_string());
    }
    EXPECT_EQ(got, want) << "limit " << limit;
  }
}

TEST(Search, CursorBelongsToItsQuestion) {
  auto store = SmallStore();
  // Three paths have this origin, so a limit of 1 is sure to leave a cursor.
  Reply first = Ask(*store, api::search, "origin=65001&limit=1");
  ASSERT_TRUE(first.body.at("more").as_bool());
  const std::string cursor(first.body.at("next").as_string());
  // The same question with another page size goes on; another question, or
  // the cursor edited, is refused.
  EXPECT_EQ(Ask(*store, api::search, "origin=65001&limit=5&cursor=" + cursor).status, 200);
  // The first two queries ask something else, by another origin and by a narrower scope. The other
  // three keep the question and damage the cursor: one character cut off, one added, and the first
  // one changed to a letter it was not.
  for (const std::string& q :
       {"origin=65002&cursor=" + cursor, "origin=65001&vantage=r1&cursor=" + cursor,
        "origin=65001&cursor=" + cursor.substr(0, cursor.size() - 1),
        "origin=65001&cursor=" + cursor + "A",
        "origin=65001&cursor=" + std::string(1, cursor[0] == 'A' ? 'B' : 'A') + cursor.substr(1)}) {
    Reply r = Ask(*store, api::search, q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(Message(r), "cursor: invalid") << q;
  }
}

// A prefix withdrawn between pages is stepped over: the next page starts at
// the prefix after it.
TEST(Search, CursorOnWithdrawnPrefix) {
  auto store = SmallStore();
  Reply first = Ask(*store, api::search, "prefix=10.0.0.0/8&limit=1");
  ASSERT_EQ(Hits(first), std::vector<std::string>{"r1 loc-rib 10.0.0.0/8 192.0.2.1#0"});
  const std::string cursor(first.body.at("next").as_string());
  auto t = store->FindTable(rib::Key{"r1", RibKind::kLocRib, 4});
  // Both peers' paths have to go before the prefix itself is gone, and the assertions make sure
  // that each was really there to remove.
  ASSERT_TRUE(t->Remove(IPPrefix::MustParse("10.1.0.0/16"), IPAddr::MustParse("192.0.2.1"), 0));
  ASSERT_TRUE(t->Remove(IPPrefix::MustParse("10.1.0.0/16"), IPAddr::MustParse("192.0.2.2"), 0));
  Reply next = Ask(*store, api::search, "prefix=10.0.0.0/8&limit=1&cursor=" + cursor);
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(Hits(next), std::vector<std::string>{"r1 loc-rib 10.1.2.0/24 192.0.2.2#0"});
}

// A table large enough that a sparse search marks its matching entries in
// storage order before walking on: the same answers, pages and order as a
// dense one would give.
TEST(Search, SparseMatchesInALargeTable) {
  auto store = rib::NewStore();
  store->Register("big", "bmp");
  auto t = store->Table(rib::Key{"big", RibKind::kLocRib, 4});
  std::vector<std::string> want;
  for (uint32_t i = 0; i < 40000; i++) {
    // Inserted out of address order, so storage order is not listing order.
    const uint32_t k = (i * 7919) % 40000;
    const bool hit = k % 9000 == 17;
    const std::string prefix = IPAddr::From4(0x0A000000u + (k << 8)).String() + "/24";
    Put(*store, "big", RibKind::kLocRib, 4, prefix,
        {.peer = "192.0.2.1", .as_path = hit ? "64500 65077" : "64500 65001"});
  }
  // Builds the expected list by rising k, which is address order, independent of the order of
  // insertion.
  for (uint32_t k = 17; k < 40000; k += 9000) {
    want.push_back("big loc-rib " + IPAddr::From4(0x0A000000u + (k << 8)).String() +
                   "/24 192.0.2.1#0");
  }
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(Hits(Ask(*store, api::search, "origin=65077")), want);
  // An origin that no route has must give an empty answer and not an error.
  EXPECT_TRUE(Hits(Ask(*store, api::search, "origin=65078")).empty());
  std::vector<std::string> got;
  std::string cursor;
  // Five hits at two per page take three pages, so the walk has to pick up again twice between
  // matches that lie 9000 prefixes apart.
  for (int page = 0; page < 10; page++) {
    Reply r = Ask(*store, api::search,
                  "origin=65077&limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    auto hits = Hits(r);
    got.insert(got.end(), hits.begin(), hits.end());
    if (!r.body.at("more").as_bool()) break;
    cursor = std::string(r.body.at("next").as_string());
  }
  EXPECT_EQ(got, want);
}

// Pages read while a writer changes the table: every answer is whole, in
// listing order and without repeats, and the walk always ends.
TEST(Search, PagesWhileTheTableChanges) {
  auto store = rib::NewStore();
  store->Register("r", "bmp");
  auto t = store->Table(rib::Key{"r", RibKind::kLocRib, 4});
  auto prefix = [](uint32_t i) { return IPAddr::From4(0x0A000000u + (i << 8)).String() + "/24"; };
  // Even numbers only: 10000 prefixes to start with, which leaves gaps for the writer to fill. At
  // 1000 results per page, each pass needs about ten pages.
  for (uint32_t i = 0; i < 20000; i += 2) {
    Put(*store, "r", RibKind::kLocRib, 4, prefix(i), {.peer = "192.0.2.1", .as_path = "1 2"});
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Rounds come in fours: two add paths from a second peer, and the next two remove the same
    // ones. The round limit ends the thread even if stop is set late.
    for (uint32_t round = 0; !stop && round < 200; round++) {
      // The step of 97 is odd, so i alternates between even and odd. The writer therefore adds
      // second paths to prefixes that exist and also creates and removes whole prefixes in the
      // gaps.
      for (uint32_t i = round % 2; i < 20000; i += 97) {
        if (round % 4 < 2) {
          Put(*store, "r", RibKind::kLocRib, 4, prefix(i), {.peer = "192.0.2.2", .as_path = "1 2"});
        } else {
          t->Remove(IPPrefix::MustParse(prefix(i)), IPAddr::MustParse("192.0.2.2"), 0);
        }
      }
    }
  });
  for (int pass = 0; pass < 5; pass++) {
    std::string cursor;
    // Not valid until the first result is read, which is why the order check below tests IsValid
    // first. It is new for each pass but kept across pages, so order is also checked from one page
    // to the next.
    IPPrefix last;
    int pages = 0;
    for (; pages < 1000; pages++) {
      Reply r = Ask(*store, api::search,
                    "origin=2&limit=1000" + (cursor.empty() ? "" : "&cursor=" + cursor));
      ASSERT_EQ(r.status, 200);
      for (const auto& h : r.body.at("results").as_array()) {
        const IPPrefix p = IPPrefix::MustParse(std::string(h.at("prefix").as_string()));
        // Equal addresses are allowed because a prefix may be listed twice, once for each peer.
        EXPECT_TRUE(!last.IsValid() || last.Addr() <= p.Addr())
            << last.String() << " " << p.String();
        last = p;
      }
      if (!r.body.at("more").as_bool()) break;
      cursor = std::string(r.body.at("next").as_string());
    }
    // Reaching 1000 would mean the loop ran out without an answer that says there is no more.
    EXPECT_LT(pages, 1000);
  }
  // The writer uses the store, the table and the flag by reference, so it must be joined before
  // they go out of scope.
  stop = true;
  writer.join();
}

// Hostile parameters are answered, not obeyed at any cost.
TEST(Search, BadInputStaysCheap) {
  auto store = SmallStore();
  std::string q = "origin=65001";
  // Ten thousand different communities, 0 to 9999 in the plain number form. All of them are
  // required at once and no route has any, so the right answer is an empty result with status 200.
  for (int i = 0; i < 10000; i++) q += "&community=" + std::to_string(i);
  Reply r = Ask(*store, api::search, q);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(Hits(r).empty());
  // Invalid UTF-8 in a vantage name is quoted, not passed through.
  r = Ask(*store, api::search, "origin=1&vantage=%C3%28");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Message(r), R"(unknown vantage "\xc3(")");
}

TEST(Covering, LongestFirst) {
  auto store = SmallStore();
  const struct {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"prefix=10.1.2.0/24", {"10.1.2.0/24", "10.1.0.0/16", "10.0.0.0/8"}},
      {"prefix=10.1.2.3/32", {"10.1.2.0/24", "10.1.0.0/16", "10.0.0.0/8"}},
      {"prefix=10.1.2.3/16", {"10.1.0.0/16", "10.0.0.0/8"}},
      {"prefix=10.9.0.0/16", {"10.0.0.0/8"}},
      {"prefix=11.0.0.0/8", {}},
      {"prefix=0.0.0.0/0", {}},
      {"prefix=2001:db8:1::/48", {"2001:db8::/32"}},
      {"prefix=10.0.0.0/8&rib=adj-in-pre", {"10.0.0.0/8"}},
      {"prefix=10.0.0.0/8&rib=adj-in-post", {}},
  };
  for (const auto& c : cases) {
    Reply r = Ask(*store, api::covering, c.query, "r1");
    ASSERT_EQ(r.status, 200) << c.query;
    std::vector<std::string> got;
    for (const auto& row : r.body.at("rows").as_array()) {
      got.push_back(std::string(row.at("prefix").as_string()));
      // A prefix is listed only together with at least one path.
      EXPECT_FALSE(row.at("paths").as_array().empty());
    }
    EXPECT_EQ(got, c.want) << c.query;
  }
  Reply r = Ask(*store, api::covering, "prefix=10.1.2.3/32&ip=10.9.9.9", "r1");
  const auto& o = r.body.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.push_back(std::string(kv.key()));
  // Boost.JSON keeps keys in insertion order, so this pins their order in the answer as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"afi", "prefix", "rib", "rows", "stale", "vantage"}));
  EXPECT_EQ(o.at("prefix").as_string(), "10.1.2.3/32");  // as written
  EXPECT_EQ(o.at("afi").as_int64(), 4);
  EXPECT_EQ(o.at("rib").as_string(), "loc-rib");
  EXPECT_EQ(o.at("vantage").as_string(), "r1");
  EXPECT_EQ(o.at("rows").as_array().at(1).at("paths").as_array().size(), 2u);
  EXPECT_FALSE(o.at("stale").as_bool());
}

TEST(Covering, Refusals) {
  auto store = SmallStore();
  // ip= alone is not accepted here, and an unknown vantage is a 404 as it is for search.
  const struct {
    std::string vantage, query;
    int status;
    std::string message;
  } cases[] = {
      {"nope", "prefix=10.0.0.0/8", 404, R"(unknown vantage "nope")"},
      {"r1", "", 400, "prefix= required"},
      {"r1", "ip=10.0.0.1", 400, "prefix= required"},
      {"r1", "prefix=10.0.0.0/8&rib=bogus", 400, "rib must be loc-rib|adj-in-pre|adj-in-post"},
      {"r1", "prefix=10.0.0.0/8&afi=5", 400, "afi must be 4 or 6"},
  };
  for (const auto& c : cases) {
    Reply r = Ask(*store, api::covering, c.query, c.vantage);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(Message(r), c.message) << c.query;
  }
  // 88 is beyond the 32 bits of an IPv4 address. Just the start of the message is checked, as the
  // rest is the parser's wording.
  Reply r = Ask(*store, api::covering, "prefix=10.0.0.0/88", "r1");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(Message(r).starts_with("prefix: ")) << Message(r);
  // A table never filled answers no rows and is not created.
  r = Ask(*store, api::covering, "prefix=10.0.0.0/8", "r3");
  EXPECT_EQ(r.status, 200);
  // A read must look the table up without creating it, or every query for an unused RIB would
  // leave an empty table behind.
  EXPECT_TRUE(store->Tables("r3").empty());
}

}  // namespace
}  // namespace vizo::search
