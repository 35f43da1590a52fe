#include "base/json_string.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace vizo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned v) {
  const char e[] = {
      '\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(e, sizeof e);
}

// Bytes that end a run of plain ASCII: controls, the escaped punctuation, and
// every non-ASCII byte (which needs UTF-8 validation); with HTML escaping also
// <, > and &.
constexpr std::array<bool, 256> specialBytes(bool html) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' ||
           (html && (c == '<' || c == '>' || c == '&'));
  }
  return t;
}
constexpr std::array<bool, 256> kSpecialHTML = specialBytes(true);
constexpr std::array<bool, 256> kSpecialPlain = specialBytes(false);

// Eight bytes at a time: whether any of them ends a plain run. Each test is
// exact as a yes or no (the classic "has a zero byte" trick); which byte it
// was is then found one byte at a time.
constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

constexpr uint64_t hasZeroByte(uint64_t v) {
  return (v - kOnes) & ~v & kHighs;
}
constexpr uint64_t hasByte(uint64_t v, unsigned char c) {
  return hasZeroByte(v ^ (kOnes * c));
}
constexpr bool wordHasSpecial(uint64_t v, bool html) {
  // A byte below 0x20 or from 0x80 up: the lowest byte below 0x20 borrows
  // in (v - 0x20..) and sets its high bit, which no plain byte has.
  uint64_t any = ((v - kOnes * 0x20) | v) & kHighs;
  any |= hasByte(v, '"') | hasByte(v, '\\');
  if (html) any |= hasByte(v, '<') | hasByte(v, '>') | hasByte(v, '&');
  return any != 0;
}

}  // namespace

size_t PlainJSONRun(std::string_view s, JSONStringOptions options) {
  const std::array<bool, 256>& special = options.escape_html ? kSpecialHTML : kSpecialPlain;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    if (wordHasSpecial(v, options.escape_html)) break;
  }
  while (i < s.size() && !special[static_cast<unsigned char>(s[i])]) i++;
  return i;
}

void AppendJSONString(std::string& out, std::string_view s, JSONStringOptions options) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // The common case first: a run of plain ASCII is copied in one go.
    size_t start = i;
    i += PlainJSONRun(s.substr(i), options);
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
        case '\f':
          if (options.short_control) {
            out += c == '\b' ? "\\b" : "\\f";
          } else {
            appendUnicodeEscape(out, c);
          }
          break;
        default:  // other control characters and the HTML-sensitive <, >, &
          appendUnicodeEscape(out, c);
      }
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.r == 0xFFFD && r.len == 1) {
      out += "\\ufffd";  // one replacement per invalid byte
    } else if (r.r == 0x2028 || r.r == 0x2029) {
      appendUnicodeEscape(out, r.r);
    } else {
      out.append(s.data() + i, static_cast<size_t>(r.len));
    }
    i += static_cast<size_t>(r.len);
  }
  out.push_back('"');
}

}  // namespace vizo
