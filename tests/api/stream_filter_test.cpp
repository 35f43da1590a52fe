// The change stream's parameters: what parses to which filter, and which
// events a filter lets through.
#include "api/internal/stream_filter.h"

#include <gtest/gtest.h>

#include "api/internal/query.h"
#include "rib/intern.h"

namespace vizo::api {
namespace {

// Runs query strings through queryPairs and parseStream and puts the resulting filter to hand-made
// events and paths, with no server or journal involved. parseStream takes the pairs and the
// Last-Event-ID header, and yields a filter with an optional resume id, or an error. The filter is
// asked in two steps: MatchesPlace judges an event's table and prefix, MatchesOrigin a path's AS
// path. The event helper derives the address family from the prefix, so the two cannot disagree.
history::Event event(std::string vantage, rib::RibKind rib, std::string_view prefix) {
  history::Event e;
  e.table = {std::move(vantage), rib, IPPrefix::MustParse(prefix).Addr().Is4() ? 4 : 6};
  e.prefix = IPPrefix::MustParse(prefix);
  return e;
}

TEST(StreamFilter, PlacesAnEventPasses) {
  using rib::RibKind;
  const history::Event r1 = event("r1", RibKind::kLocRib, "10.1.0.0/16");
  const history::Event r2pre = event("r2", RibKind::kAdjInPre, "10.0.0.0/8");
  const history::Event v6 = event("r1", RibKind::kLocRib, "2001:db8::/48");
  struct Case {
    std::string query;
    bool r1, r2pre, v6;
  };
  const Case cases[] = {
      {"", true, true, true},
      {"vantage=r2", false, true, false},
      {"vantage=r1&vantage=r2&vantage=r1", true, true, true},
      {"rib=adj-in-pre&rib=loc-rib", true, true, true},
      {"rib=loc-rib", true, false, true},
      {"afi=6", false, false, true},
      {"prefix=10.0.0.0/8", false, true, false},
      {"prefix=10.0.0.0/8&match=longer", true, true, false},
      {"prefix=10.1.2.3/16&match=exact", true, false, false},  // host bits dropped
      {"prefix=10.1.0.0/17&match=longer", false, false, false},
      {"prefix=2001:db8::/32&match=longer&afi=6", false, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = parseStream(queryPairs(tc.query), "");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->filter.MatchesPlace(r1), tc.r1);
    EXPECT_EQ(r->filter.MatchesPlace(r2pre), tc.r2pre);
    EXPECT_EQ(r->filter.MatchesPlace(v6), tc.v6);
  }
}

TEST(StreamFilter, OriginIsTheLastASOrAMemberOfAFinalSet) {
  struct Case {
    std::string as_path;
    bool passes;
  };
  // In a plain sequence only the last AS counts, so 65010 fails as a transit AS in front of 65001.
  // In a final group any member will do: 65010 passes in (65010 65002) although 65002 comes last.
  // An empty path has no origin to match.
  const Case cases[] = {
      {"65001 65010", true},
      {"65010 65001", false},
      {"65001 {65002,65010}", true},
      {"65001 (65010 65002)", true},
      {"", false},
  };
  auto r = parseStream(queryPairs("origin=AS65010"), "");
  ASSERT_TRUE(r);
  for (const auto& tc : cases) {
    rib::Path p;
    p.ASPath = rib::Intern(tc.as_path);
    EXPECT_EQ(r->filter.MatchesOrigin(p), tc.passes) << tc.as_path;
  }
}

TEST(StreamFilter, LastEventID) {
  struct Case {
    std::string query, header;
    // Empty when the client asked for no resumption, which must stay distinct from resuming after
    // id 0.
    std::optional<uint64_t> id;
  };
  // The header beats the parameter, 42 over 17, and an empty parameter counts as absent. The last
  // case is the largest 64-bit id, which must still parse.
  const Case cases[] = {
      {"", "", std::nullopt},
      {"last_event_id=17", "", 17},
      {"last_event_id=17", "42", 42},
      {"last_event_id=", "", std::nullopt},
      {"", "18446744073709551615", UINT64_MAX},
  };
  for (const auto& tc : cases) {
    auto r = parseStream(queryPairs(tc.query), tc.header);
    ASSERT_TRUE(r) << tc.query;
    EXPECT_EQ(r->last_event_id, tc.id) << tc.query << " / " << tc.header;
  }
}

TEST(StreamFilter, RefusesWithTheFirstFault) {
  struct Case {
    std::string query, header, message;
  };
  // The numeric cases sit just past the limits: 4294967296 is 2^32 for an AS number,
  // 18446744073709551616 is 2^64 for an event id. In the last case %2B decodes to a plus sign,
  // which an id may not have, and the message quotes the decoded text.
  const Case cases[] = {
      {"rib=rib-out", "", "rib must be loc-rib|adj-in-pre|adj-in-post|any"},
      {"afi=4&afi=x", "", ""},  // the first value counts
      {"afi=46", "", "afi must be 4 or 6"},
      {"prefix=10.0.0.0/33", "",
       "prefix: netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"prefix=2001:db8::/32&afi=4", "", "prefix 2001:db8::/32 is not of afi 4"},
      {"match=exact", "", "match needs prefix="},
      {"prefix=10.0.0.0/8&match=all", "", "match must be exact or longer"},
      {"origin=65536x", "", R"(origin: "65536x" is not an AS number 0..4294967295)"},
      {"origin=4294967296", "", R"(origin: "4294967296" is not an AS number 0..4294967295)"},
      {"", "18446744073709551616",
       R"(Last-Event-ID: "18446744073709551616" is not an event id (a decimal number))"},
      {"last_event_id=%2B1", "", R"(last_event_id: "+1" is not an event id (a decimal number))"},
  };
  for (const auto& tc : cases) {
    auto r = parseStream(queryPairs(tc.query), tc.header);
    // An empty message marks a query that must be accepted.
    if (tc.message.empty()) {
      EXPECT_TRUE(r) << tc.query;
      continue;
    }
    ASSERT_FALSE(r) << tc.query;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, tc.message) << tc.query;
  }
}

}  // namespace
}  // namespace vizo::api
