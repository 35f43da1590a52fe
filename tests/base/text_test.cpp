// The Go-compatible text forms that messages and logs are defined in.
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vizo {
namespace {

// Pins the exact output of the quoting, float, list, rune-decoding and URL helpers against tables
// of input and expected text, so a change of one byte fails. The tests share no state and can run
// in any order. In the table-driven ones a loop feeds each row to the helper and streams the row
// into the failure message. The rune test prints its input through Quote, so a broken Quote
// garbles those messages but not the verdicts.
TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    // A std::string rather than a char pointer, since one input starts with a NUL byte and needs
    // its explicit length of 3.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"edge1.example", R"("edge1.example")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x98\xba \xf0\x9f\x98\x80\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},                     // combining mark is printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // a well-formed U+FFFD stays
      {"\xff", R"("\xff")"},                              // invalid byte
      {"a\xc3", R"("a\xc3")"},                            // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                      // overlong
      {"\xc2\x85", R"("\u0085")"},                        // C1 control
      {"\xc2\xa0|\xc2\xad", R"("\u00a0|\u00ad")"},        // no-break space, soft hyphen
      {"\xe1\x9a\x80", R"("\u1680")"},                    // ogham space mark
      {"\xe2\x80\x8b\xe2\x80\xa8", R"("\u200b\u2028")"},  // zero width space, line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                    // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},                    // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},            // private use plane
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},            // language tag
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatFloat, MatchesGoPercentV) {
  struct Case {
    double in;
    const char* want;
  };
  // The rows straddle both switches to exponent form: 999999 stays plain while 1e6 becomes 1e+06,
  // and 0.0001 stays plain while 0.00001 becomes 1e-05.
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {0.5, "0.5"},
      {50, "50"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(FormatList, BracketsAndSpaces) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"10.0.0.1"}), "[10.0.0.1]");
  EXPECT_EQ(FormatList({"10.0.0.1", "2001:db8::1"}), "[10.0.0.1 2001:db8::1]");
}

TEST(DecodeRune, LengthsAndReplacement) {
  struct Case {
    std::string in;
    char32_t rune;
    int len;
  };
  // A malformed sequence yields U+FFFD with length 1, however many bytes it seemed to span, so a
  // caller stepping by len looks at the very next byte again.
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.r, c.rune) << Quote(c.in);
    EXPECT_EQ(r.len, c.len) << Quote(c.in);
  }
}

}  // namespace
}  // namespace vizo

namespace vizo {
namespace {

// The userinfo ends at the last '@' before the path: admin:p@ss@leaf1:8443/x?y=@z loses everything
// up to the second '@' and keeps the one in the query.
TEST(URLText, WithoutUserInfo) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://leaf1/command-api", "https://leaf1/command-api"},
      {"https://admin:pw@leaf1/command-api", "https://leaf1/command-api"},
      {"https://admin:p@ss@leaf1:8443/x?y=@z", "https://leaf1:8443/x?y=@z"},
      {"admin:pw@leaf1/x", "leaf1/x"},
      {"https://leaf1/x@y", "https://leaf1/x@y"},  // an '@' in the path is no userinfo
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutUserInfo(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace vizo
