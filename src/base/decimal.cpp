/*
 * Reads digits under a caller's limit; the signed form strips one sign and leaves the rest to
 * ParseDecimal.
 */
#include "base/decimal.h"

namespace vizo {

DecimalStatus ParseDecimal(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return DecimalStatus::kSyntax;
  uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return DecimalStatus::kSyntax;
    const auto d = static_cast<uint64_t>(ch - '0');
    // Tests n * 10 + d > max without overflowing: with max 65535 and n 6553, digit 5 passes but 6
    // fails, as (65535 - 6) / 10 is 6552.
    if (d > max || n > (max - d) / 10) return DecimalStatus::kRange;
    n = n * 10 + d;
  }
  out = n;
  return DecimalStatus::kOk;
}

bool ParseDecimalInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The magnitude of INT64_MIN is one more than INT64_MAX's.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  if (ParseDecimal(s, limit, n) != DecimalStatus::kOk) return false;
  // Negated while unsigned, as 2^63 has no positive int64_t.
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

}  // namespace vizo
