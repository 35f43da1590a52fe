// Text primitives of the switch CLI parsers.
//
// The parsers' error texts and field splitting are defined the way the
// reference tooling of switch operators does them (Go's strings and strconv),
// so these helpers reproduce exactly those rules:
//   - white space is Unicode White_Space as UTF-8 (ASCII \t \n \v \f \r and
//     space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
//     U+205F, U+3000); an invalid UTF-8 byte is never white space;
//   - numbers are decimal without sign, checked digit by digit, with the
//     errors `strconv.ParseUint: parsing "x": invalid syntax` and
//     `... value out of range`.
// Everything works on string_views into the caller's text and allocates only
// for error values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vizo::rpcapi::detail {

// Length of the white-space character that starts at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i);
// Length of the white-space character that ends at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end);

std::string_view TrimSpace(std::string_view s);

// The first field at or after `from`: its start and end, or start == npos.
struct Span {
  size_t start;
  size_t end;
};
Span NextField(std::string_view s, size_t from);

// Every field of s, in order (out is cleared first).
void Fields(std::string_view s, std::vector<std::string_view>& out);

// strconv.ParseUint(s, 10, 32). The fast form reports only success.
bool ParseUint32(std::string_view s, uint32_t& out);
vizo::Result<uint32_t> ParseUint32Err(std::string_view s);

// `\s` of the patterns: [\t\n\f\r ] (no \v, ASCII only).
inline bool IsPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Whether `line` is `words` after optional pattern space, the words apart by
// at least one pattern space: ^\s*w1\s+w2\s+...
bool StartsWithWords(std::string_view line, std::span<const std::string_view> words);

// Splits a text at line feeds the way the parsers number lines: n line feeds
// give n+1 lines (a final line feed yields a last empty line), and every
// carriage return is removed from each line. A line stays valid until the
// line after the next one is read, so one line of look-ahead is free.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  // The next line, or false after the last one. Lines count from 1.
  bool Next(std::string_view& line);
  int Number() const { return number_; }
  // Where the line last returned begins in the text (before any carriage
  // return was dropped).
  size_t Start() const { return start_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t start_ = 0;
  bool done_ = false;
  int number_ = 0;
  std::string scratch_[2];
  int which_ = 0;
};

}  // namespace vizo::rpcapi::detail
