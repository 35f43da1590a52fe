// Durations and timestamps in the text forms of Go's time package.
#include "base/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace vizo {
namespace {

// Checks durations and timestamps in both directions: text from nanosecond counts, counts from
// text, and the exact error message for refused input. The tests that set a time zone change
// process-wide state, the TZ variable and the C library's zone data, so they run in a fixture that
// puts TZ back afterwards. Values are int64 nanoseconds, and rows sit at both ends of that range,
// where a careless negation or rounding to whole seconds overflows.
constexpr int64_t kSec = 1'000'000'000;

TEST(FormatDuration, MatchesGoString) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Below one second the unit shrinks to ms, µs or ns; from a minute up the smaller units stay
  // even when zero, hence 1h0m0s. The int64 minimum has no positive counterpart, so its digits end
  // in 808 where the maximum's end in 807.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {-1, "-1ns"},
      {1'100, "1.1\xc2\xb5s"},
      {2'200'000, "2.2ms"},
      {500'000'000, "500ms"},
      {4 * kSec, "4s"},
      {-10 * kSec, "-10s"},
      {1'500'000'000, "1.5s"},
      {60 * kSec, "1m0s"},
      {90 * kSec, "1m30s"},
      {3600 * kSec, "1h0m0s"},
      {3723 * kSec + 500'000'000, "1h2m3.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(Duration{c.ns}), c.want) << c.ns;
}

TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case {
    const char* in;
    int64_t ns;
  };
  // A bare zero needs no unit, signed or not, and digits may be missing on either side of the
  // point. Units add up: 1h2m3.5s is 3600 + 120 + 3.5 = 3723.5 seconds. The magnitude
  // 9223372036854775808 is accepted only behind a minus sign; the rejection table holds the
  // unsigned form.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kSec},
      {"90s", 90 * kSec},
      {"1m30s", 90 * kSec},
      {"-1m30s", -90 * kSec},
      {"+2m", 120 * kSec},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"1.s", kSec},
      {"1h2m3.5s", 3723 * kSec + 500'000'000},
      {"1.5h", 5400 * kSec},
      {"300ms", 300'000'000},
      {"10us", 10'000},
      {"10\xc2\xb5s", 10'000},  // micro sign
      {"10\xce\xbcs", 10'000},  // Greek mu
      {"7ns", 7},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->ns, c.ns) << c.in;
  }
}

TEST(ParseDuration, RejectsWithGoMessages) {
  struct Case {
    std::string in;
    const char* want;
  };
  // In 1.2.3s the number ends after 1.2 and a point follows, so the unit counts as missing, not
  // unknown. 3000000h is 10.8e9 seconds, beyond the roughly 9.2e9 that int64 nanoseconds reach.
  // The echoed text escapes non-ASCII byte by byte, so é comes out as \xc3\xa9, whereas Quote
  // leaves it alone.
  const Case cases[] = {
      {"30", R"(time: missing unit in duration "30")"},
      {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

// Sets a fixed zone (POSIX TZ rules need no zone database) for one test.
class ZoneTest : public ::testing::Test {
 protected:
  // May be called repeatedly within a test. The tzset call is needed because localtime_r is not
  // required to notice a changed TZ by itself.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Unsets TZ if it was absent before, since an empty TZ is not the same as none. Without the
  // final tzset the C library could keep this test's zone for later tests.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Captured while the fixture is constructed, before a test body can call SetZone, and held as a
  // copy because setenv may invalidate the pointer from getenv.
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

using RFC3339 = ZoneTest;

TEST_F(RFC3339, FormatsInTheLocalZone) {
  const int64_t t0 = 1765782419;  // 2025-12-15T07:06:59Z
  struct Case {
    const char* tz;
    int64_t ns;
    const char* want;
    const char* millis;
  };
  // POSIX zone signs are inverted: CET-1 lies one hour east, so 07:06:59Z prints as
  // 08:06:59+01:00. The want column drops trailing zeros of the fraction, while millis keeps three
  // digits and truncates, so .123456789 gives .123. Counts before the epoch round down to the
  // second below: -1 is second -1 plus 999999999 ns.
  const Case cases[] = {
      {"UTC0", t0 * kSec, "2025-12-15T07:06:59Z", "2025-12-15T07:06:59.000Z"},
      {"UTC0", t0 * kSec + 123'456'789, "2025-12-15T07:06:59.123456789Z",
       "2025-12-15T07:06:59.123Z"},
      {"UTC0", t0 * kSec + 500'000'000, "2025-12-15T07:06:59.5Z", "2025-12-15T07:06:59.500Z"},
      {"UTC0", t0 * kSec + 1, "2025-12-15T07:06:59.000000001Z", "2025-12-15T07:06:59.000Z"},
      {"UTC0", 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {"UTC0", -1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"},
      {"UTC0", 951782400 * kSec, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
      {"CET-1", t0 * kSec + 250'000'000, "2025-12-15T08:06:59.25+01:00",
       "2025-12-15T08:06:59.250+01:00"},
      {"EST5", t0 * kSec, "2025-12-15T02:06:59-05:00", "2025-12-15T02:06:59.000-05:00"},
      {"<+0530>-5:30", t0 * kSec, "2025-12-15T12:36:59+05:30", "2025-12-15T12:36:59.000+05:30"},
      // The ends of the range: the whole second below the first instant is
      // itself out of int64 nanoseconds.
      {"UTC0", std::numeric_limits<int64_t>::min() + 1, "1677-09-21T00:12:43.145224193Z",
       "1677-09-21T00:12:43.145Z"},
      {"CET-1", std::numeric_limits<int64_t>::min() + 1, "1677-09-21T01:12:43.145224193+01:00",
       "1677-09-21T01:12:43.145+01:00"},
      {"UTC0", std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z",
       "2262-04-11T23:47:16.854Z"},
  };
  for (const auto& c : cases) {
    // The zone changes between rows of one process, so an offset remembered from an earlier row
    // must not be reused.
    SetZone(c.tz);
    Timestamp t = Timestamp::FromUnixNanos(c.ns);
    EXPECT_EQ(FormatRFC3339(t), c.want) << c.tz;
    EXPECT_EQ(FormatRFC3339Millis(t), c.millis) << c.tz;
    // Only the full form is parsed back, since the millisecond form has lost digits.
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, t) << c.want;
  }
}

TEST_F(RFC3339, FollowsDaylightSavingTransitions) {
  // Summer time runs from the last Sunday of March, at the default 02:00, to the last Sunday of
  // October at 03:00 local time.
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t spring = 1743296400;  // 2025-03-30T01:00:00Z, clocks go 02:00 -> 03:00
  const int64_t autumn = 1761440400;  // 2025-10-26T01:00:00Z, clocks go 03:00 -> 02:00
  struct Case {
    int64_t sec;
    const char* want;
  };
  // In autumn the local times from 02:00:00 to 02:59:59 occur twice, and only the offset tells
  // them apart: +02:00 before the change, +01:00 from it on.
  const Case cases[] = {
      {spring - 1, "2025-03-30T01:59:59+01:00"}, {spring, "2025-03-30T03:00:00+02:00"},
      {autumn - 1, "2025-10-26T02:59:59+02:00"}, {autumn, "2025-10-26T02:00:00+01:00"},
      {autumn + 1, "2025-10-26T02:00:01+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(Timestamp::FromUnixNanos(c.sec * kSec)), c.want) << c.sec;
  }
  // Against the C library's own conversion over two years, in steps that land
  // on every second offset within the windows the conversion remembers.
  for (int64_t sec = 1735689600 - 86400; sec < 1735689600 + 2 * 366 * 86400; sec += 4799) {
    time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&tt, &tm);
    char want[64];
    strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string w = want;
    // strftime writes the offset as +0100; the colon goes before the last two digits. This zone's
    // offset is never zero, so the Z form cannot come up.
    w.insert(w.size() - 2, ":");
    // Asserted so that a broken conversion stops at its first mismatch instead of reporting up to
    // about 13,000 of them.
    ASSERT_EQ(FormatRFC3339(Timestamp::FromUnixNanos(sec * kSec)), w) << sec;
  }
}

TEST_F(RFC3339, ZeroMeansNever) {
  SetZone("CET-1");  // the zero value ignores the zone
  EXPECT_EQ(FormatRFC3339(Timestamp()), "0001-01-01T00:00:00Z");
  // Year 1 is far outside int64 nanoseconds from 1970, and the text one second later is refused as
  // out of range below; this exact text alone stands for the zero value.
  auto z = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->IsZero());
  // The epoch is a real instant, not "never".
  EXPECT_FALSE(Timestamp::FromUnixNanos(0).IsZero());
  EXPECT_LT(Timestamp(), Timestamp::FromUnixNanos(std::numeric_limits<int64_t>::min() + 1));
}

TEST(ParseRFC3339, RejectsMalformed) {
  // A fraction needs one to nine digits, so both ".Z" and ten digits fail; the zone is mandatory,
  // its offset needs a colon, and nothing may follow it.
  const char* bad[] = {
      "",
      "2025-12-15",
      "2025-12-15 07:06:59Z",
      "2025-13-01T00:00:00Z",
      "2025-12-15T24:00:00Z",
      "2025-12-15T07:06:59",
      "2025-12-15T07:06:59.Z",
      "2025-12-15T07:06:59.1234567891Z",
      "2025-12-15T07:06:59+0100",
      "2025-12-15T07:06:59Zjunk",
  };
  for (const char* s : bad) {
    auto t = ParseRFC3339(s);
    ASSERT_FALSE(t) << s;
    EXPECT_EQ(t.error().Text(),
              "parsing time " + std::string("\"") + s + "\" as RFC 3339: invalid syntax");
  }
  // Well formed, but beyond the nanoseconds an int64 counts.
  for (const char* s : {"1677-09-21T00:12:43.145224191Z", "2262-04-11T23:47:16.854775808Z",
                        "9999-12-31T23:59:59Z", "0001-01-01T00:00:01Z"}) {
    // The first two texts lie one nanosecond past the ends: the int64 minimum falls at .145224192
    // and the maximum at .854775807.
    auto t = ParseRFC3339(s);
    ASSERT_FALSE(t) << s;
    EXPECT_EQ(t.error().Text(),
              "parsing time " + std::string("\"") + s + "\" as RFC 3339: out of range");
  }
  // The offset in the text is subtracted whatever the local zone is: 08:06:59.5 at +01:00 is
  // 07:06:59.5Z.
  auto t = ParseRFC3339("2025-12-15T08:06:59.5+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->UnixNanos(), 1765782419 * kSec + 500'000'000);
}

}  // namespace
}  // namespace vizo
