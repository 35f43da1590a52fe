// What members send each other, decoded with limits: whatever is not
// exactly one of our messages is refused.
#include "cluster/wire.h"

#include <gtest/gtest.h>

namespace vizo::cluster {
namespace {

// Runs each body through all three decoders, so a row checks both that the right one accepts it
// and that the others do not mistake it for their own kind. A beat written by the encoder is then
// read back field by field.
TEST(ClusterWire, RefusesWhatIsNotExactlyOneOfOurMessages) {
  struct Case {
    const char* name;
    // A string rather than a literal because the over-long rows are built from the limits: the
    // target is `/v1/` plus `kMaxTargetBytes` letters, four bytes over, and the member is one byte
    // over.
    std::string body;
    // The decoders expected to accept the body; no row sets more than one.
    bool target, reply, beat;
  } cases[] = {
      {"empty", "", false, false, false},
      {"target", "/v1/vantages/r1/lpm?ip=10.0.0.1", true, false, false},
      {"target outside the API", "/metrics", false, false, false},
      {"target with a space", "/v1/vantages x", false, false, false},
      {"target with a newline", "/v1/vantages\n", false, false, false},
      {"target too long", "/v1/" + std::string(kMaxTargetBytes, 'a'), false, false, false},
      {"reply", "200\n{}", false, true, false},
      {"reply without a body", "404\n", false, true, false},
      {"reply with a short status", "20\n{}", false, false, false},
      {"reply status not digits", "2x0\n{}", false, false, false},
      {"reply status below 100", "099\n", false, false, false},
      {"beat", R"({"leaving": false, "member": "m1", "vantages": ["r1", "r2"]})", false, false,
       true},
      {"beat, leaving absent", R"({"member": "m1", "vantages": []})", false, false, true},
      {"beat without member", R"({"vantages": []})", false, false, false},
      {"beat, empty member", R"({"member": "", "vantages": []})", false, false, false},
      {"beat, member too long",
       R"({"member": ")" + std::string(kMaxMemberBytes + 1, 'm') + R"(", "vantages": []})", false,
       false, false},
      {"beat, vantage twice", R"({"member": "m", "vantages": ["r", "r"]})", false, false, false},
      {"beat, vantage not a string", R"({"member": "m", "vantages": [1]})", false, false, false},
      {"beat, vantage empty", R"({"member": "m", "vantages": [""]})", false, false, false},
      {"beat, leaving not a flag", R"({"leaving": 1, "member": "m", "vantages": []})", false, false,
       false},
      {"beat, nested too deep", R"({"member": "m", "vantages": [[[["x"]]]]})", false, false, false},
      {"beat, data after it", R"({"member": "m", "vantages": []} {})", false, false, false},
      {"beat, duplicate key", R"({"member": "m", "member": "n", "vantages": []})", false, false,
       false},
      {"beat, cut short", R"({"member": "m", "vantages": [)", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeTarget(c.body).has_value(), c.target) << c.name;
    EXPECT_EQ(DecodeReply(c.body).has_value(), c.reply) << c.name;
    EXPECT_EQ(DecodeBeat(c.body).has_value(), c.beat) << c.name;
  }
  // The quote in `r"2` has to be escaped in the JSON and restored. `leaving` is true because a
  // beat without that key still decodes, so success alone would not reveal a lost flag.
  Beat b{"edge.ams 1", {"r1", "r\"2"}, true};
  auto back = DecodeBeat(EncodeBeat(b));
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->member, b.member);
  EXPECT_EQ(back->vantages, b.vantages);
  EXPECT_TRUE(back->leaving);
  // The beat carries the member name as it is, but in a subject its dot and space are escaped so
  // that it stays one token.
  EXPECT_EQ(QuerySubject("edge.ams 1"), "vizo.query.edge%2Eams%201");
}

}  // namespace
}  // namespace vizo::cluster
