/*
 * Drives the diff handler over in-memory stores and checks its answers, from single results to the
 * exact text of the body. A small store of two vantages has one prefix for each way the tables can
 * relate, and its expected lines and counts follow from that layout. A larger generated store
 * tests paging, where each answer's cursor goes into the next request and the pages joined
 * together must equal the full list. Bad parameters and foreign cursors must be refused with a set
 * message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/internal/search_handlers.h"
#include "fixture.h"
#include "search/search.h"

namespace vizo::search {
namespace {

using rib::RibKind;
using testing::Ask;
using testing::Message;
using testing::PathSpec;
using testing::Put;
using testing::Reply;

// The base path that the others are copied from, so a difference between a and b is exactly what a
// test changes on its copy.
const PathSpec kP1{.peer = "192.0.2.1",
                   .next_hop = "192.0.2.1",
                   .as_path = "64500 65001",
                   .communities = "4259840100",
                   .best = true};

// Tables a and b of one router each: equal, changed, present in one only.
std::unique_ptr<rib::Store> TwoRouters() {
  auto s = rib::NewStore();
  s->Register("a", "bmp");
  s->Register("b", "bmp");
  auto both = [&](const std::string& p, const PathSpec& x, const PathSpec& y) {
    Put(*s, "a", RibKind::kLocRib, 4, p, x);
    Put(*s, "b", RibKind::kLocRib, 4, p, y);
  };
  both("10.0.0.0/8", kP1, kP1);
  PathSpec pref = kP1;
  pref.local_pref = 200;
  pref.med = 5;
  both("10.1.0.0/16", kP1, pref);
  // a holds a second, not best, path that b lacks: equal best paths.
  both("10.2.0.0/16", kP1, kP1);
  Put(*s, "a", RibKind::kLocRib, 4, "10.2.0.0/16",
      {.peer = "192.0.2.2", .next_hop = "192.0.2.2", .as_path = "64501 65001"});
  Put(*s, "a", RibKind::kLocRib, 4, "10.3.0.0/16", kP1);
  Put(*s, "b", RibKind::kLocRib, 4, "10.4.0.0/16", kP1);
  Put(*s, "a", RibKind::kLocRib, 6, "2001:db8::/32", kP1);
  PathSpec all = {.peer = "192.0.2.1",
                  .next_hop = "192.0.2.7",
                  .as_path = "64500 65009",
                  .communities = "",
                  .large_communities = "(1,2,3)",
                  .local_pref = 90,
                  .med = 1,
                  .best = true};
  both("10.5.0.0/16", kP1, all);
  // b's path in 10.6/16 comes from another peer: paths differ, the best
  // path's fields do not.
  PathSpec other_peer = kP1;
  other_peer.peer = "192.0.2.3";
  both("10.6.0.0/16", kP1, other_peer);
  return s;
}

std::vector<std::string> Results(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& d : r.body.at("results").as_array()) {
    std::string line =
        std::string(d.at("prefix").as_string()) + " " + std::string(d.at("change").as_string());
    for (const auto& f : d.at("fields").as_array()) line += " " + std::string(f.as_string());
    out.push_back(line);
  }
  return out;
}

TEST(Diff, BothModes) {
  auto store = TwoRouters();
  const std::string all7 = " next_hop as_path origin local_pref med communities large_communities";
  const struct {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"a=a&b=b",
       {"10.1.0.0/16 changed local_pref med", "10.3.0.0/16 only_a", "10.4.0.0/16 only_b",
        "10.5.0.0/16 changed next_hop as_path local_pref med communities large_communities"}},
      {"a=a&b=b&mode=paths",
       {"10.1.0.0/16 changed local_pref med", "10.2.0.0/16 changed paths", "10.3.0.0/16 only_a",
        "10.4.0.0/16 only_b",
        "10.5.0.0/16 changed next_hop as_path local_pref med communities large_communities",
        "10.6.0.0/16 changed paths"}},
      {"a=b&b=a",
       {"10.1.0.0/16 changed local_pref med", "10.3.0.0/16 only_b", "10.4.0.0/16 only_a",
        "10.5.0.0/16 changed next_hop as_path local_pref med communities large_communities"}},
      {"a=a&b=a", {}},
      {"a=a&b=b&prefix=10.4.0.0/15",
       {"10.4.0.0/16 only_b",
        "10.5.0.0/16 changed next_hop as_path local_pref med communities large_communities"}},
      {"a=a&b=b&afi=6", {"2001:db8::/32 only_a"}},
      {"a=a&b=b&prefix=2001:db8::/32&afi=6", {"2001:db8::/32 only_a"}},
      {"a=a&b=b&prefix=2001:db8::/32", {}},  // afi= defaults to 4 whatever the prefix
      {"a=a&b=b&rib_b=adj-in-pre",
       {"10.0.0.0/8 only_a", "10.1.0.0/16 only_a", "10.2.0.0/16 only_a", "10.3.0.0/16 only_a",
        "10.5.0.0/16 only_a", "10.6.0.0/16 only_a"}},
  };
  (void)all7;
  for (const auto& c : cases) {
    Reply r = Ask(*store, api::diff, c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.raw;
    EXPECT_EQ(Results(r), c.want) << c.query;
    EXPECT_FALSE(r.body.as_object().contains("counts"));
  }
  // b never had this table, and the query above with rib_b=adj-in-pre treated it as empty. Asking
  // must not create it in the store.
  EXPECT_TRUE(store->FindTable(rib::Key{"b", RibKind::kAdjInPre, 4}) == nullptr);
}

TEST(Diff, AnswerLayout) {
  auto store = TwoRouters();
  Reply r = Ask(*store, api::diff, "a=a&b=b&prefix=10.3.0.0/16");
  // Compared as raw text, so the key order, the one-space indent, the empty arrays on one line and
  // the final newline are all part of the answer's contract.
  const std::string want = R"({
 "more": false,
 "next": "",
 "results": [
  {
   "a": [
    {
     "peer": "192.0.2.1",
     "next_hop": "192.0.2.1",
     "as_path": "64500 65001",
     "communities": "4259840100",
     "large_communities": "",
     "local_pref": 100,
     "med": 0,
     "origin": "i",
     "best": true,
     "path_id": 0,
     "received": "0001-01-01T00:00:00Z"
    }
   ],
   "b": [],
   "change": "only_a",
   "fields": [],
   "prefix": "10.3.0.0/16"
  }
 ]
}
)";
  EXPECT_EQ(r.raw, want);

  // Both sides and the fields, one level deeper each.
  r = Ask(*store, api::diff, "a=a&b=b&prefix=10.1.0.0/16");
  // Writes one path at the given indent with no comma after its brace, which fits here because
  // each side holds a single path.
  auto path = [](const char* ind, int lp, int med) {
    std::string p = std::string(ind) + "{\n";
    const std::string in = std::string(ind) + " ";
    p += in + "\"peer\": \"192.0.2.1\",\n" + in + "\"next_hop\": \"192.0.2.1\",\n" + in +
         "\"as_path\": \"64500 65001\",\n" + in + "\"communities\": \"4259840100\",\n" + in +
         "\"large_communities\": \"\",\n" + in + "\"local_pref\": " + std::to_string(lp) + ",\n" +
         in + "\"med\": " + std::to_string(med) + ",\n" + in + "\"origin\": \"i\",\n" + in +
         "\"best\": true,\n" + in + "\"path_id\": 0,\n" + in +
         "\"received\": \"0001-01-01T00:00:00Z\"\n" + ind + "}\n";
    return p;
  };
  const std::string changed =
      "{\n \"more\": false,\n \"next\": \"\",\n \"results\": [\n  {\n   \"a\": [\n" +
      path("    ", 100, 0) + "   ],\n   \"b\": [\n" + path("    ", 200, 5) +
      "   ],\n   \"change\": \"changed\",\n   \"fields\": [\n" +
      "    \"local_pref\",\n    \"med\"\n   ],\n" + "   \"prefix\": \"10.1.0.0/16\"\n  }\n ]\n}\n";
  EXPECT_EQ(r.raw, changed);
}

TEST(Diff, CountsCoverTheWholeScopeOnEveryPage) {
  auto store = TwoRouters();
  Reply all = Ask(*store, api::diff, "a=a&b=b&mode=paths");
  const auto want = Results(all);
  ASSERT_EQ(want.size(), 6u);
  for (int limit = 1; limit <= 4; limit++) {
    std::vector<std::string> got;
    std::string cursor;
    // Six differences need at most six pages, at limit 1. The bound of ten keeps a cursor that
    // fails to advance from looping for ever.
    for (int page = 0; page < 10; page++) {
      Reply r = Ask(*store, api::diff,
                    "a=a&b=b&mode=paths&count=true&limit=" + std::to_string(limit) +
                        (cursor.empty() ? "" : "&cursor=" + cursor));
      ASSERT_EQ(r.status, 200) << r.raw;
      const auto& counts = r.body.at("counts");
      EXPECT_EQ(counts.at("changed").as_int64(), 4);
      EXPECT_EQ(counts.at("only_a").as_int64(), 1);
      EXPECT_EQ(counts.at("only_b").as_int64(), 1);
      EXPECT_EQ(counts.at("same").as_int64(), 1);
      auto res = Results(r);
      got.insert(got.end(), res.begin(), res.end());
      if (!r.body.at("more").as_bool()) {
        EXPECT_EQ(r.body.at("next").as_string(), "");
        break;
      }
      cursor = std::string(r.body.at("next").as_string());
      // Without count= the same cursor pages the same way.
      Reply plain = Ask(*store, api::diff,
                        "a=a&b=b&mode=paths&limit=" + std::to_string(limit) + "&cursor=" + cursor);
      EXPECT_EQ(plain.status, 200);
    }
    EXPECT_EQ(got, want) << "limit " << limit;
  }
  Reply best = Ask(*store, api::diff, "a=a&b=b&count=true");
  // With best paths, 10.2 and 10.6 move from changed to same, so 4 and 1 become 2 and 3.
  EXPECT_EQ(best.body.at("counts").at("changed").as_int64(), 2);
  EXPECT_EQ(best.body.at("counts").at("same").as_int64(), 3);
}

// Two tables larger than a step, whose differences come in runs of every
// kind and length: pages of any size, counted or not, list each difference
// once and in order, wherever the steps of the two tables end.
TEST(Diff, PagesAcrossStepsOfBothTables) {
  auto s = rib::NewStore();
  s->Register("a", "bmp");
  s->Register("b", "bmp");
  PathSpec med = kP1;
  med.med = 7;
  PathSpec hop = kP1;
  hop.next_hop = "192.0.2.9";
  std::vector<std::string> want;
  int64_t same = 0;
  uint32_t rng = 1;
  int kind = 0, run = 0;
  auto put = [&](const std::string& prefix) {
    if (run == 0) {
      rng = rng * 1103515245 + 12345;
      kind = static_cast<int>(rng >> 16) % 5;
      run = 1 + static_cast<int>(rng >> 8) % (kind == 0 ? 40 : 9);  // long runs of equal prefixes
    }
    run--;
    switch (kind) {
      case 0:
        Put(*s, "a", RibKind::kLocRib, 4, prefix, kP1);
        Put(*s, "b", RibKind::kLocRib, 4, prefix, kP1);
        same++;
        break;
      case 1:
        Put(*s, "a", RibKind::kLocRib, 4, prefix, kP1);
        Put(*s, "b", RibKind::kLocRib, 4, prefix, med);
        want.push_back(prefix + " changed med");
        break;
      case 2:
        Put(*s, "a", RibKind::kLocRib, 4, prefix, hop);
        Put(*s, "b", RibKind::kLocRib, 4, prefix, kP1);
        want.push_back(prefix + " changed next_hop");
        break;
      case 3:
        Put(*s, "a", RibKind::kLocRib, 4, prefix, kP1);
        want.push_back(prefix + " only_a");
        break;
      case 4:
        Put(*s, "b", RibKind::kLocRib, 4, prefix, kP1);
        want.push_back(prefix + " only_b");
        break;
    }
  };
  // Prefixes are added in the order the diff must list them, by numeric address and then shorter
  // length first, because want is filled as they are added and never sorted.
  for (int x = 0; x < 20; x++) {
    const std::string net = "10." + std::to_string(x) + ".";
    put(net + "0.0/16");
    for (int y = 0; y < 250; y++) put(net + std::to_string(y) + ".0/24");
  }
  // There are 20 * 251 = 5020 prefixes. Should kScanStep grow to that or beyond, the test stops
  // here instead of passing without crossing a step.
  ASSERT_GT(want.size() + same, kScanStep);

  for (const int limit : {1, 3, 7, 1000}) {
    for (const bool count : {false, true}) {
      if (count && limit < 1000) continue;  // a counting page reads everything
      std::vector<std::string> got;
      std::string cursor;
      // At limit 1 each difference takes a page of its own, so the number of pages is bounded by
      // the differences plus one; a cursor that stands still ends in a mismatch, not a hang.
      for (size_t page = 0; page <= want.size(); page++) {
        Reply r = Ask(*s, api::diff,
                      "a=a&b=b&limit=" + std::to_string(limit) + (count ? "&count=true" : "") +
                          (cursor.empty() ? "" : "&cursor=" + cursor));
        ASSERT_EQ(r.status, 200) << r.raw;
        auto res = Results(r);
        // A page may hold fewer results than the limit while more is still true, so the loop goes
        // by more and not by the page's size.
        EXPECT_LE(res.size(), static_cast<size_t>(limit));
        got.insert(got.end(), res.begin(), res.end());
        if (count) {
          EXPECT_EQ(r.body.at("counts").at("same").as_int64(), same);
        }
        if (!r.body.at("more").as_bool()) break;
        cursor = std::string(r.body.at("next").as_string());
      }
      EXPECT_EQ(got, want) << "limit " << limit << " count " << count;
    }
  }
}

TEST(Diff, Refusals) {
  auto store = TwoRouters();
  // An unknown vantage gives 404 and a malformed parameter 400. RIB names are matched by case, so
  // "Loc-rib" is refused.
  const struct {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "a= and b= required"},
      {"a=a", 400, "a= and b= required"},
      {"a=a&b=nope", 404, R"(unknown vantage "nope")"},
      {"a=nope&b=a", 404, R"(unknown vantage "nope")"},
      {"a=a&b=b&rib_a=bogus", 400, "rib_a must be loc-rib|adj-in-pre|adj-in-post"},
      {"a=a&b=b&rib_b=Loc-rib", 400, "rib_b must be loc-rib|adj-in-pre|adj-in-post"},
      {"a=a&b=b&afi=x", 400, "afi must be 4 or 6"},
      {"a=a&b=b&mode=all", 400, "mode must be best or paths"},
      {"a=a&b=b&limit=0", 400, "limit must be 1..1000"},
      {"a=a&b=b&count=yes", 400, "count must be true or false"},
      {"a=a&b=b&cursor=AAAAAAAA", 400, "cursor: invalid"},
      {"a=a&b=b&cursor=" + std::string(300, 'x'), 400, "cursor: invalid"},
  };
  for (const auto& c : cases) {
    Reply r = Ask(*store, api::diff, c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(Message(r), c.message) << c.query;
  }
  Reply r = Ask(*store, api::diff, "a=a&b=b&prefix=10/8");
  EXPECT_EQ(r.status, 400);
  // Just the start is compared, as the rest of the message describes the parse error.
  EXPECT_TRUE(Message(r).starts_with("prefix: ")) << Message(r);
  // A search's cursor is not a diff's.
  Reply s = Ask(*store, api::search, "origin=65001&vantage=a&vantage=b&limit=1");
  // Makes sure the search really handed out a cursor to continue from; otherwise the diff below
  // would not be given a genuine one to refuse.
  ASSERT_TRUE(s.body.at("more").as_bool());
  r = Ask(*store, api::diff, "a=a&b=b&cursor=" + std::string(s.body.at("next").as_string()));
  EXPECT_EQ(Message(r), "cursor: invalid");
}

}  // namespace
}  // namespace vizo::search
