// Decimal integers, read the way Go's strconv reads them, since the texts we
// parse (query parameters, switch CLI output, JSON numbers, ports) were all
// specified against it: ASCII digits only, no spaces, no base prefixes, no
// digit separators.
//
// Cost: one pass, no allocation. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <string_view>

namespace vizo {

enum class DecimalStatus : uint8_t {
  kOk,
  kSyntax,  // empty, or a byte that is not a digit
  kRange,   // more than `max`
};

// Unsigned digits, no sign, at most `max`. Read from the left, so whichever
// fault comes first is the one reported (an overflow before a stray byte is
// kRange), as strconv.ParseUint does it. `out` is set only on kOk.
DecimalStatus ParseDecimal(std::string_view s, uint64_t max, uint64_t& out);

// strconv.Atoi on a 64-bit platform: an optional + or -, then digits, within
// int64. `out` is set only on success.
bool ParseDecimalInt(std::string_view s, int64_t& out);

}  // namespace vizo
