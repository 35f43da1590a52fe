// Subject tokens and message ids: every name gives a valid token, and only
// our own ids for the member parse.
#include "cluster/subject.h"

#include <gtest/gtest.h>

namespace vizo::cluster {
namespace {

// Dots separate tokens in a NATS subject and `*` and `>` are wildcards, so a raw name could change
// which subjects match. The escape works on bytes, not characters: the two UTF-8 bytes of é become
// `%C3%A9`.
TEST(Subject, TokensEscapeEverythingASubjectCannotHold) {
  struct Case {
    std::string name, want;
  };
  for (const Case& c : std::vector<Case>{
           {"edge1", "edge1"},
           {"edge1.ams", "edge1%2Eams"},
           {"a*b>c d", "a%2Ab%3Ec%20d"},
           {"50%", "50%25"},  // the escape itself, so that decoding is unique
           {"r\xc3\xa9seau", "r%C3%A9seau"},
           {"core_1-x", "core_1-x"},
       }) {
    EXPECT_EQ(EscapeToken(c.name), c.want) << c.name;
  }
  // Unescaped, `col.1` would become two tokens and the event would also match the filter of a
  // member called `col`.
  EXPECT_EQ(EventSubject("col.1", rib::Key{"edge1", rib::RibKind::kAdjInPost, 6}),
            "vizo.events.col%2E1.edge1.adj-in-post.6");
  EXPECT_EQ(GapSubject("col1"), "vizo.events.col1.gap");
  EXPECT_EQ(MemberFilter("col1"), "vizo.events.col1.>");
}

TEST(Subject, MessageIDsReadBackOnlyForTheirMember) {
  EXPECT_EQ(EventMessageID("col1", 9, 42), "col1/9/42");
  EXPECT_EQ(GapMessageID("col1", 9, 5, 40), "col1/9/5-40");
  struct Case {
    std::string id;
    bool ok;
    uint64_t run, last;
  };
  // Run and sequence must each fit in 64 bits: 18446744073709551615 is read, one more is refused
  // rather than wrapped to 0. A range gives its upper end, so `5-40` yields 40.
  for (const Case& c : std::vector<Case>{
           {"col1/9/42", true, 9, 42},
           {"col1/9/5-40", true, 9, 40},
           {"col1/18446744073709551615/1", true, UINT64_MAX, 1},
           {"col12/9/42", false, 0, 0},  // another member sharing the prefix
           {"col1/9/", false, 0, 0},
           {"col1//42", false, 0, 0},
           {"col1/9/40-5", false, 0, 0},
           {"col1/9/4x", false, 0, 0},
           {"col1/9/18446744073709551616", false, 0, 0},
           {"col1/9/-5", false, 0, 0},
           {"col1", false, 0, 0},
           {"", false, 0, 0},
       }) {
    auto got = ParseMessageID(c.id, "col1");
    // Ends the test at the first mismatch; refused ids hold no value, hence the check before
    // reading the fields.
    ASSERT_EQ(got.has_value(), c.ok) << c.id;
    if (got) {
      EXPECT_EQ(got->run, c.run) << c.id;
      EXPECT_EQ(got->last_seq, c.last) << c.id;
    }
  }
}

}  // namespace
}  // namespace vizo::cluster
