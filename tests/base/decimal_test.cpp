// Decimal integers as query parameters, CLI texts, JSON numbers and ports
// give them.
#include "base/decimal.h"

#include <gtest/gtest.h>

namespace vizo {
namespace {

// The text is judged from left to right and the first fault decides the status. With a limit of
// 4294967295, "99999999999x" is out of range at its tenth digit, before the x is reached, while
// "1x99999999999" fails on syntax at its second character.
TEST(Decimal, UnsignedReportsTheFirstFault) {
  struct Case {
    std::string in;
    uint64_t max;
    DecimalStatus want;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", 9, DecimalStatus::kOk, 0},
      {"000123", 65535, DecimalStatus::kOk, 123},
      {"65535", 65535, DecimalStatus::kOk, 65535},
      {"65536", 65535, DecimalStatus::kRange, 0},
      {"4294967295", UINT32_MAX, DecimalStatus::kOk, UINT32_MAX},
      {"18446744073709551615", UINT64_MAX, DecimalStatus::kOk, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, DecimalStatus::kRange, 0},
      {"9", 5, DecimalStatus::kRange, 0},  // a limit below one digit
      {"", 9, DecimalStatus::kSyntax, 0},
      {"+1", 9, DecimalStatus::kSyntax, 0},
      {"1 ", 9, DecimalStatus::kSyntax, 0},
      {"0x10", 99, DecimalStatus::kSyntax, 0},
      {"99999999999x", UINT32_MAX, DecimalStatus::kRange, 0},  // overflow seen first
      {"1x99999999999", UINT32_MAX, DecimalStatus::kSyntax, 0},
  };
  for (const auto& c : cases) {
    // The 7 is a sentinel no successful case yields: it must survive a failed parse, and be
    // overwritten even when the result is 0.
    uint64_t v = 7;
    EXPECT_EQ(ParseDecimal(c.in, c.max, v), c.want) << c.in;
    EXPECT_EQ(v, c.want == DecimalStatus::kOk ? c.value : 7) << c.in;
  }
}

TEST(Decimal, SignedIsAtoi) {
  struct Case {
    std::string in;
    bool ok;
    int64_t value;
  };
  // The negative side reaches one further than the positive: 9223372036854775808 fails bare but
  // parses with a minus, so the magnitude can't be read as a positive int64_t and then negated.
  const Case cases[] = {
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+-5", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 7;
    EXPECT_EQ(ParseDecimalInt(c.in, v), c.ok) << c.in;
    EXPECT_EQ(v, c.ok ? c.value : 7) << c.in;
  }
}

}  // namespace
}  // namespace vizo
