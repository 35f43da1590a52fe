/*
 * Finds white space, fields, words and lines in command output, mostly as offsets or views into
 * the caller's text. SpaceAt and SpaceBefore carry the white-space rule, with a table for bytes
 * below 0x80 and WideSpaceAt for the rest; TrimSpace and NextField loop over them, and Fields
 * loops over NextField. StartsWithWords uses the narrower IsPatternSpace, so a no-break space
 * parts fields but not pattern words. LineReader keeps its position between calls and copies a
 * line only when it has carriage returns to drop.
 */
#include "ingest/rpcapi/cli_text.h"

#include <cstring>
#include <string>

#include "base/decimal.h"
#include "base/text.h"

namespace vizo::rpcapi::detail {
namespace {

// Entries not written out are false. The table ends at 127, so callers must test c < 0x80 before
// indexing.
constexpr bool kAsciiSpace[128] = {
    false, false, false, false, false, false, false, false,  // 0x00
    false, true,  true,  true,  true,  true,  false, false,  // \t \n \v \f \r
    false, false, false, false, false, false, false, false,  // 0x10
    false, false, false, false, false, false, false, false,  // 0x18
    true,                                                    // ' '
};

inline unsigned char At(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The multi-byte white-space characters all start with C2, E1, E2 or E3,
// which are lead bytes, so a match can never begin inside another character:
// a byte-wise test agrees with rune-by-rune decoding.
size_t WideSpaceAt(std::string_view s, size_t i) {
  // Needs i < s.size(), or the subtraction wraps. n bounds the look-ahead, so a character cut off
  // at the end of s counts as no space.
  const size_t n = s.size() - i;
  const unsigned char c = At(s, i);
  if (c == 0xC2) {
    return n >= 2 && (At(s, i + 1) == 0x85 || At(s, i + 1) == 0xA0) ? 2 : 0;
  }
  if (n < 3) return 0;
  const unsigned char c1 = At(s, i + 1), c2 = At(s, i + 2);
  switch (c) {
    case 0xE1:  // U+1680
      return c1 == 0x9A && c2 == 0x80 ? 3 : 0;
    case 0xE2:
      if (c1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        return (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
      }
      return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:                                  // U+3000
      return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

Error NumError(std::string_view s, const char* what) {
  std::string t = "strconv.ParseUint: parsing ";
  AppendQuoted(t, s);
  t.append(": ").append(what);
  return Error::New(std::move(t));
}

}  // namespace

size_t SpaceAt(std::string_view s, size_t i) {
  const unsigned char c = At(s, i);
  if (c < 0x80) return kAsciiSpace[c] ? 1 : 0;
  return WideSpaceAt(s, i);
}

size_t SpaceBefore(std::string_view s, size_t end) {
  if (end == 0) return 0;
  const unsigned char c = At(s, end - 1);
  if (c < 0x80) return kAsciiSpace[c] ? 1 : 0;
  // Cutting s at end keeps the look-ahead from passing it, and the exact length means the match
  // ends right there. For E2 80 A8 the try at end - 2 meets 80, which is no lead byte, and gives
  // 0; the try at end - 3 gives 3.
  if (end >= 2 && WideSpaceAt(s.substr(0, end), end - 2) == 2) return 2;
  if (end >= 3 && WideSpaceAt(s.substr(0, end), end - 3) == 3) return 3;
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = SpaceBefore(s.substr(0, e), e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

Span NextField(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i >= s.size()) return {std::string_view::npos, std::string_view::npos};
  size_t start = i;
  while (i < s.size() && SpaceAt(s, i) == 0) i++;
  return {start, i};
}

void Fields(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  // A field has at least one byte, so f.end moves forward each round. For "  ab c" the spans are
  // {2, 4} and {5, 6}, then npos.
  for (Span f = NextField(s, 0); f.start != std::string_view::npos; f = NextField(s, f.end)) {
    out.push_back(s.substr(f.start, f.end - f.start));
  }
}

bool StartsWithWords(std::string_view line, std::span<const std::string_view> words) {
  size_t i = 0;
  while (i < line.size() && IsPatternSpace(line[i])) i++;
  for (size_t w = 0; w < words.size(); w++) {
    if (w > 0) {
      const size_t sp = i;
      while (i < line.size() && IsPatternSpace(line[i])) i++;
      if (i == sp) return false;
    }
    // substr clamps at the end of the line, so a short line just compares unequal. Nothing is
    // checked after the last word: "show ip" also accepts "show ipv6".
    if (line.substr(i, words[w].size()) != words[w]) return false;
    i += words[w].size();
  }
  return true;
}

bool ParseUint32(std::string_view s, uint32_t& out) {
  uint64_t n = 0;
  if (ParseDecimal(s, UINT32_MAX, n) != DecimalStatus::kOk) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

vizo::Result<uint32_t> ParseUint32Err(std::string_view s) {
  uint64_t n = 0;
  switch (ParseDecimal(s, UINT32_MAX, n)) {
    case DecimalStatus::kOk:
      return static_cast<uint32_t>(n);
    case DecimalStatus::kSyntax:
      return Fail(NumError(s, "invalid syntax"));
    case DecimalStatus::kRange:
      break;
  }
  return Fail(NumError(s, "value out of range"));
}

bool LineReader::Next(std::string_view& line) {
  if (done_) return false;
  start_ = pos_;
  const char* base = text_.data() + pos_;
  const size_t rest = text_.size() - pos_;
  const void* nl = rest ? std::memchr(base, '\n', rest) : nullptr;
  size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : rest;
  std::string_view raw(base, len);
  if (nl) {
    // After "a\n" pos_ equals the text size but done_ is still false, so the next call returns the
    // final empty line.
    pos_ += len + 1;
  } else {
    done_ = true;
  }
  number_++;
  if (raw.find('\r') == std::string_view::npos) {
    line = raw;
    return true;
  }
  // Only lines with a carriage return switch buffers, so a copy is overwritten by the second such
  // line after it.
  std::string& buf = scratch_[which_];
  which_ ^= 1;
  buf.clear();
  for (char c : raw) {
    if (c != '\r') buf.push_back(c);
  }
  line = buf;
  return true;
}

}  // namespace vizo::rpcapi::detail
