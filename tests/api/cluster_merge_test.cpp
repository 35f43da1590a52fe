// The API's side of a cluster: other members' answers read with limits,
// checked against their schema and merged; the cursors of merged pages.
#include "api/internal/cluster_merge.h"

#include <gtest/gtest.h>

#include "api/internal/json_tree.h"

namespace vizo::api {
namespace {

// The refused strings each spoil the cursor in a different way: a missing or wrong first letter,
// no dot, no member, half a hex pair, a digit that is not hex, or a character the inner part may
// not hold.
TEST(ClusterMerge, ClusterCursorsRoundTripAndRefuseForgeries) {
  for (const ClusterCursor& c : {ClusterCursor{"a", ""}, ClusterCursor{"edge.ams/1", "AbC-_9"}}) {
    auto back = decodeClusterCursor(encodeClusterCursor(c));
    ASSERT_TRUE(back.has_value()) << c.member;
    EXPECT_EQ(back->member, c.member);
    EXPECT_EQ(back->inner, c.inner);
  }
  for (const char* bad :
       {"", "m", "m.", "x61.", "m6.", "m6g.", "m61", "m61.a=b", "m61.a.b", "M61."}) {
    EXPECT_FALSE(decodeClusterCursor(bad).has_value()) << bad;
  }
  // 257 plain letters are refused too, so the inner part is bounded in length and not just in
  // alphabet.
  EXPECT_FALSE(decodeClusterCursor("m61." + std::string(257, 'a')).has_value());
}

// The text must come back byte for byte: one space of indent per level, empty containers closed on
// their own line, -2.5e3 not respelled as -2500, angle brackets escaped, and the two UTF-8 bytes
// left as they are.
TEST(ClusterTree, ReadsWithinLimitsAndWritesOurLayoutBack) {
  const std::string ours =
      "{\n \"a\": [\n  1,\n  -2.5e3,\n  true,\n  null\n ],\n \"b\": {},\n \"c\": [],\n"
      " \"d\": \"\\u003cx\\u003e \\\"q\\\"\",\n \"k\\\"ey\": \"\xc3\xa9\"\n}";
  auto t = ReadTree(ours);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  std::string out;
  JSONWriter w(out);
  WriteTree(w, *t);
  EXPECT_EQ(out, ours);

  // The first three rows each exceed one limit: 3 bytes against 2, 3 levels against 2, and three
  // numbers plus their array, 4 values, against 3. The rest use the default limits and fail on
  // their content.
  struct Case {
    const char* name;
    std::string body;
    TreeLimits limits;
  } refused[] = {
      {"too large", "[1]", {2, 16, 100}},
      {"too deep", "[[[1]]]", {100, 2, 100}},
      {"too many values", "[1,2,3]", {100, 16, 3}},
      {"duplicate key", R"({"a":1,"a":2})", {}},
      {"trailing data", "{} x", {}},
      {"bad literal", "[tru]", {}},
      {"cut short", "{\"a\":", {}},
  };
  for (const auto& c : refused) EXPECT_FALSE(ReadTree(c.body, c.limits).has_value()) << c.name;
}

// An answer that arrived with status 200, so its body alone decides whether the merge accepts it.
MemberAnswer ok(const char* member, std::string body) {
  return {member, true, 200, std::move(body)};
}

// Both usable members have an r1, which is named as a clash, so the ids become a/r1 and b/r1; the
// unknown key "extra" is dropped. The others end up in partial, each for its own reason: no
// answer, status 500 despite a good body, a numeric id, an object in place of an array, and 41
// nested arrays.
TEST(ClusterMerge, OffSchemaAndMissingMembersArePartialNeverFatal) {
  const std::string vantage_a = R"([{"id": "r1", "kind": "bmp", "session": {}, "last_error": "",
                                     "ribs": [], "extra": "dropped"}])";
  const std::string vantage_b = R"([{"id": "r1", "kind": "bmp", "session": {}, "last_error": "",
                                     "ribs": []}])";
  Merged m = MergeVantages({ok("a", vantage_a),
                            ok("b", vantage_b),
                            {"c", false, 0, ""},
                            {"d", true, 500, vantage_b},
                            ok("e", R"([{"id": 7}])"),
                            ok("f", R"({"id": "r9"})"),
                            ok("g", "[" + std::string(40, '[') + std::string(40, ']') + "]")},
                           Clashes{"r1"});
  EXPECT_EQ(m.partial, (std::vector<std::string>{"c", "d", "e", "f", "g"}));
  EXPECT_EQ(
      m.body,
      "[\n {\n  \"id\": \"a/r1\",\n  \"kind\": \"bmp\",\n  \"session\": {},\n"
      "  \"last_error\": \"\",\n  \"ribs\": []\n },\n {\n  \"id\": \"b/r1\",\n"
      "  \"kind\": \"bmp\",\n  \"session\": {},\n  \"last_error\": \"\",\n  \"ribs\": []\n }\n]");
}

TEST(ClusterMerge, PrefixAnswersDisagreeAcrossMembers) {
  // A null next_hop makes a member that found nothing: found is false and best is null.
  auto fanout = [](const char* id, const char* matched, const char* next_hop) {
    std::string best = next_hop ? std::string(R"({"next_hop": ")") + next_hop + "\"}" : "null";
    return std::string(R"({"afi": 4, "disagree": false, "query": "10.0.0.1", "rib": "loc-rib",
                          "vantages": [{"id": ")") +
           id + R"(", "found": )" + (next_hop ? "true" : "false") + R"(, "matched": ")" + matched +
           R"(", "stale": false, "best": )" + best + "}]}";
  };
  struct Case {
    const char* name;
    std::vector<MemberAnswer> answers;
    bool disagree;
  } cases[] = {
      {"same length and next hop",
       {ok("a", fanout("r1", "10.0.0.0/8", "192.0.2.1")),
        ok("b", fanout("r2", "10.0.0.0/8", "192.0.2.1"))},
       false},
      {"next hops differ",
       {ok("a", fanout("r1", "10.0.0.0/8", "192.0.2.1")),
        ok("b", fanout("r2", "10.0.0.0/8", "192.0.2.2"))},
       true},
      {"lengths differ",
       {ok("a", fanout("r1", "10.0.0.0/8", "192.0.2.1")),
        ok("b", fanout("r2", "10.0.0.0/16", "192.0.2.1"))},
       true},
      {"not found does not count",
       {ok("a", fanout("r1", "10.0.0.0/8", "192.0.2.1")), ok("b", fanout("r2", "", nullptr))},
       false},
  };
  for (const auto& c : cases) {
    auto m = MergePrefix(c.answers, {});
    ASSERT_TRUE(m.has_value()) << c.name;
    // Every input says "disagree": false, so a true in the merged body can only come from
    // comparing the members.
    EXPECT_EQ(m->body.find("\"disagree\": true") != std::string::npos, c.disagree) << c.name;
    EXPECT_NE(m->body.find("\"partial\": []"), std::string::npos) << c.name;
  }
  // One body is off schema and the other member gave no answer, so nothing is left to merge and
  // the result is an error.
  EXPECT_FALSE(MergePrefix({ok("a", "[]"), {"b", false, 0, ""}}, {}).has_value());
}

}  // namespace
}  // namespace vizo::api
