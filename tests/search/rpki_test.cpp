// Route origin validation in the answers: every path record's last key, the
// search filter, and the set an answer is judged by.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/internal/handlers.h"
#include "api/internal/search_handlers.h"
#include "fixture.h"
#include "rpki/path_state.h"
#include "search/match.h"

namespace vizo::search {
namespace {

using rib::RibKind;
using testing::Ask;
using testing::Message;
using testing::Put;
using testing::Reply;

std::unique_ptr<rib::Store> Routes() {
  auto s = rib::NewStore();
  for (const char* v : {"r1", "r2"}) s->Register(v, "bmp");
  Put(*s, "r1", RibKind::kLocRib, 4, "10.0.0.0/8", {.peer = "192.0.2.1", .as_path = "64500 65001"});
  Put(*s, "r1", RibKind::kLocRib, 4, "10.1.0.0/16",
      {.peer = "192.0.2.1", .as_path = "64500 (65001 65011)"});
  Put(*s, "r1", RibKind::kLocRib, 4, "10.1.0.0/16",
      {.peer = "192.0.2.2", .as_path = "64501 65001"});
  Put(*s, "r1", RibKind::kLocRib, 4, "10.1.2.0/24",
      {.peer = "192.0.2.2", .as_path = "64501 65001"});
  Put(*s, "r1", RibKind::kLocRib, 4, "192.0.2.0/24", {.peer = "192.0.2.1", .as_path = ""});
  Put(*s, "r1", RibKind::kLocRib, 6, "2001:db8::/32",
      {.peer = "2001:db8::1", .next_hop = "2001:db8::1", .as_path = "64500 65002"});
  Put(*s, "r1", RibKind::kAdjInPre, 4, "10.0.0.0/8",
      {.peer = "192.0.2.1", .as_path = "64500 65001"});
  Put(*s, "r2", RibKind::kLocRib, 4, "10.0.0.0/8", {.peer = "192.0.2.9", .as_path = "64500 65009"});
  return s;
}

// 10/8 up to /16 for AS 65001; AS 0 for the IPv6 block (never valid).
std::shared_ptr<const rpki::VRPSet> Vrps() {
  const rpki::VRP v[] = {
      {IPPrefix::MustParse("10.0.0.0/8"), 16, 65001},
      {IPPrefix::MustParse("2001:db8::/32"), 32, 0},
  };
  return rpki::VRPSet::Build(v);
}

// The lambda holds its own shared_ptr, so the set lives as long as the source does, and every call
// returns the same set.
rpki::SetSource Fixed(std::shared_ptr<const rpki::VRPSet> set) {
  return [set] { return set; };
}

// "vantage rib prefix peer state" per result.
std::vector<std::string> Hits(const Reply& r) {
  // The at() calls throw when a key is missing, so callers check the status before they read hits
  // from a reply that may be an error.
  std::vector<std::string> out;
  for (const auto& h : r.body.at("results").as_array()) {
    const auto& p = h.at("path").as_object();
    out.push_back(
        std::string(h.at("vantage").as_string()) + " " + std::string(h.at("rib").as_string()) +
        " " + std::string(h.at("prefix").as_string()) + " " +
        std::string(p.at("peer").as_string()) + " " + std::string(p.at("rpki").as_string()));
  }
  return out;
}

TEST(RPKISearch, FilterByState) {
  auto store = Routes();
  const rpki::SetSource vrps = Fixed(Vrps());
  const std::string r1_8 = "r1 loc-rib 10.0.0.0/8 192.0.2.1 valid";
  const std::string r1_16set = "r1 loc-rib 10.1.0.0/16 192.0.2.1 invalid";
  const std::string r1_16 = "r1 loc-rib 10.1.0.0/16 192.0.2.2 valid";
  // AS 65001 matches, but the /24 is longer than the /16 the VRP allows.
  const std::string r1_24 = "r1 loc-rib 10.1.2.0/24 192.0.2.2 invalid";
  const std::string r1_own = "r1 loc-rib 192.0.2.0/24 192.0.2.1 not-found";
  const std::string r1_v6 = "r1 loc-rib 2001:db8::/32 2001:db8::1 invalid";
  const std::string r1_pre = "r1 adj-in-pre 10.0.0.0/8 192.0.2.1 valid";
  const std::string r2_8 = "r2 loc-rib 10.0.0.0/8 192.0.2.9 invalid";
  const struct {
    std::string query;
    // Compared in order: vantages by name, then adj-in-pre before loc-rib, IPv4 before IPv6, and
    // prefixes by address.
    std::vector<std::string> want;
  } cases[] = {
      {"rpki=valid", {r1_8, r1_16}},
      {"rpki=invalid", {r1_16set, r1_24, r1_v6, r2_8}},
      {"rpki=not-found", {r1_own}},
      // origin= takes any member of a final set; validation takes none.
      {"rpki=invalid&origin=65001", {r1_16set, r1_24}},
      {"rpki=invalid&prefix=10.1.0.0/16&match=exact", {r1_16set}},
      {"rpki=invalid&afi=6", {r1_v6}},
      {"rpki=valid&rib=any", {r1_pre, r1_8, r1_16}},
      {"rpki=invalid&vantage=r2", {r2_8}},
      {"rpki=valid&vantage=r2", {}},
      // Without the filter the states are still shown.
      {"origin=65001&afi=4", {r1_8, r1_16set, r1_16, r1_24}},
  };
  for (const auto& c : cases) {
    Reply r = Ask(*store, api::search, c.query, "", vrps);
    // Stops here on an error answer, which has no results for Hits to read.
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.raw;
    EXPECT_EQ(Hits(r), c.want) << c.query;
  }
}

TEST(RPKISearch, PagesOfAFilteredSearchNeitherRepeatNorSkip) {
  auto store = Routes();
  const rpki::SetSource vrps = Fixed(Vrps());
  std::vector<std::string> paged;
  std::string cursor;
  // Four paths are invalid, so one path per page needs far fewer than ten pages. The bound ends
  // the loop if a cursor does not move on, and the comparison below then fails.
  for (int page = 0; page < 10; page++) {
    // The first round sends an empty cursor=, which must count as no cursor at all.
    Reply r = Ask(*store, api::search, "rpki=invalid&limit=1&cursor=" + cursor, "", vrps);
    ASSERT_EQ(r.status, 200) << r.raw;
    for (auto& h : Hits(r)) paged.push_back(h);
    if (!r.body.at("more").as_bool()) break;
    cursor = std::string(r.body.at("next").as_string());
  }
  EXPECT_EQ(paged, Hits(Ask(*store, api::search, "rpki=invalid", "", vrps)));
  // A cursor of the same walk without the filter is another question's.
  Reply first = Ask(*store, api::search, "prefix=0.0.0.0/0&limit=1", "", vrps);
  const std::string other(first.body.at("next").as_string());
  EXPECT_EQ(
      Message(Ask(*store, api::search, "prefix=0.0.0.0/0&rpki=valid&cursor=" + other, "", vrps)),
      "cursor: invalid");
}

// The origins a whole-table walk remembers: every text it has met, across
// the map's growth, and nothing it has not.
TEST(RPKISearch, OriginsByTextIdOutliveGrowth) {
  // Every third text is stored with origin 0, so Find has to tell a stored 0 from a text it has
  // not met. The 20000 entries force the map to grow many times while earlier ones must stay
  // findable.
  TextOrigins o;
  // Ids as the text table hands them out: offsets, so spaced and large.
  auto id = [](uint32_t i) { return 8 + i * 24; };
  for (uint32_t i = 0; i < 20000; i++) o.Put(id(i), i % 3 == 0 ? 0 : 64500 + i);
  for (uint32_t i = 0; i < 20000; i++) {
    ASSERT_EQ(o.Find(id(i)), std::optional<uint32_t>(i % 3 == 0 ? 0 : 64500 + i)) << i;
  }
  // One step past the last id stored; the next check asks for 9, which falls between the first two
  // ids, 8 and 32.
  EXPECT_EQ(o.Find(id(20000)), std::nullopt);
  EXPECT_EQ(o.Find(9), std::nullopt);
  o.Put(id(5), 1);  // a second Put replaces
  EXPECT_EQ(o.Find(id(5)), std::optional<uint32_t>(1));
}

TEST(RPKISearch, Refusals) {
  auto store = Routes();
  const struct {
    std::string query;
    // False passes an empty source. A misspelt state gets the same message with or without a
    // source, so the value is checked before the configuration.
    bool configured;
    std::string message;
  } cases[] = {
      {"rpki=bogus", true, "rpki must be valid, invalid or not-found"},
      {"rpki=VALID", true, "rpki must be valid, invalid or not-found"},
      {"rpki=bogus", false, "rpki must be valid, invalid or not-found"},
      {"rpki=invalid", false, "rpki: route origin validation is not configured"},
      {"origin=65001&rpki=valid", false, "rpki: route origin validation is not configured"},
  };
  for (const auto& c : cases) {
    Reply r = Ask(*store, api::search, c.query, "", c.configured ? Fixed(Vrps()) : nullptr);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(Message(r), c.message) << c.query;
  }
}

// Goes through the router, unlike Ask, so that paths such as /vantages/r1/lpm are matched and
// their parameters filled in. raw_path and path get the same text, which is right as long as the
// tests use paths without escapes.
api::Response Get(const api::Router& v1, const std::string& path, const std::string& query) {
  api::Request req;
  req.method = "GET";
  req.raw_path = req.path = path;
  req.raw_query = query;
  api::Response res;
  v1.Serve(req, res);
  return res;
}

// Every path record of an answer, wherever it nests: its last key and its
// value ("-" when the record has no rpki key).
void Records(const boost::json::value& v, std::vector<std::string>* out) {
  if (v.is_array()) {
    for (const auto& e : v.as_array()) Records(e, out);
  } else if (v.is_object()) {
    const auto& o = v.as_object();
    // A path record is known by having both as_path and received. Should a record lose one of them
    // it would no longer be collected, and the count in the expected list would catch it.
    if (o.contains("as_path") && o.contains("received")) {
      // Boost.JSON objects keep insertion order, so the element before end() is the last key in
      // the body. If rpki came earlier in the record, the text would start with another key and
      // the comparison would fail.
      const auto last = std::prev(o.end());
      out->push_back(std::string(last->key()) + "=" +
                     (o.contains("rpki") ? std::string(o.at("rpki").as_string()) : "-"));
      return;
    }
    for (const auto& kv : o) Records(kv.value(), out);
  }
}

TEST(RPKIAnswers, EveryPathRecordEndsWithItsState) {
  auto store = Routes();
  const api::Router with = api::v1Routes(*store, Fixed(Vrps()));
  const api::Router without = api::v1Routes(*store);
  const struct {
    std::string path, query;
    std::vector<std::string> want;
  } cases[] = {
      {"/vantages/r1/lpm", "ip=10.1.0.1", {"rpki=invalid", "rpki=valid"}},
      {"/vantages/r1/lpm", "prefix=10.1.2.0/24", {"rpki=invalid"}},
      {"/vantages/r1/lpm", "ip=2001:db8::1", {"rpki=invalid"}},
      {"/vantages/r1/routes",
       "prefix=10.0.0.0/8",
       {"rpki=valid", "rpki=invalid", "rpki=valid", "rpki=invalid"}},
      {"/prefix/10.0.0.1", "", {"rpki=valid", "rpki=invalid"}},
      {"/prefix", "q=192.0.2.7", {"rpki=not-found"}},
      {"/vantages/r1/covering",
       "prefix=10.1.2.0/24",
       {"rpki=invalid", "rpki=invalid", "rpki=valid", "rpki=valid"}},
      {"/diff",
       "a=r1&b=r2&prefix=10.0.0.0/8",
       {"rpki=valid", "rpki=invalid", "rpki=invalid", "rpki=valid", "rpki=invalid"}},
      {"/search", "prefix=10.0.0.0/8&match=exact&vantage=r2", {"rpki=invalid"}},
  };
  for (const auto& c : cases) {
    api::Response res = Get(with, c.path, c.query);
    ASSERT_EQ(res.Status(), 200) << c.path << "?" << c.query << ": " << res.Body();
    // The list is filled from the answer with validation, then cleared and reused for the plain
    // one.
    std::vector<std::string> got;
    Records(boost::json::parse(res.Body()), &got);
    EXPECT_EQ(got, c.want) << c.path << "?" << c.query;

    // Without validation the same answer has no trace of it.
    api::Response plain = Get(without, c.path, c.query);
    ASSERT_EQ(plain.Status(), 200);
    EXPECT_EQ(plain.Body().find("rpki"), std::string::npos) << c.path;
    got.clear();
    Records(boost::json::parse(plain.Body()), &got);
    // Without validation, received is the last key of the record and there is no state, hence the
    // dash.
    for (const auto& g : got) EXPECT_EQ(g, "received=-") << c.path;
  }
}

TEST(RPKIAnswers, ANewSetChangesTheAnswersWithoutReingest) {
  auto store = Routes();
  // A pointer to a pointer: the router's source shares the outer one, so assigning to *current
  // swaps the set under a router that is already built.
  auto current = std::make_shared<std::shared_ptr<const rpki::VRPSet>>(rpki::VRPSet::Empty());
  const api::Router v1 = api::v1Routes(*store, [current] { return *current; });
  auto state = [&] {
    api::Response res = Get(v1, "/vantages/r2/lpm", "ip=10.0.0.1");
    return std::string(boost::json::parse(res.Body()).at("paths").at(0).at("rpki").as_string());
  };
  EXPECT_EQ(state(), "not-found");
  *current = Vrps();
  EXPECT_EQ(state(), "invalid");
  // A maximum length of 8 is just enough for the /8 that r2 holds.
  const rpki::VRP roa[] = {{IPPrefix::MustParse("10.0.0.0/8"), 8, 65009}};
  *current = rpki::VRPSet::Build(roa);
  EXPECT_EQ(state(), "valid");
}

// Counts how often one request asks the source. If a handler asked again for each path, a set
// replaced halfway could leave one answer with states from two sets.
TEST(RPKIAnswers, OneAnswerIsJudgedByOneSet) {
  auto store = Routes();
  int calls = 0;
  const api::Router v1 = api::v1Routes(*store, [&calls] {
    calls++;
    return Vrps();
  });
  for (const char* path : {"/vantages/r1/routes", "/search", "/diff"}) {
    // Reset for each path, which also drops any call made while the routes were being set up.
    calls = 0;
    // /diff needs two vantages to compare, while /search refuses a request without a filter such
    // as prefix=.
    const std::string query = std::string(path) == "/diff" ? "a=r1&b=r2" : "prefix=0.0.0.0/0";
    ASSERT_EQ(Get(v1, path, query + "&rpki=invalid").Status(), 200) << path;
    EXPECT_EQ(calls, 1) << path;
  }
}

}  // namespace
}  // namespace vizo::search
