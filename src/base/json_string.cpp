#include "base/json_string.h"

#include <array>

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

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JSONStringOptions options) {
  const std::array<bool, 256>& special = options.escape_html ? kSpecialHTML : kSpecialPlain;
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // The common case first: a run of plain ASCII is copied in one go.
    size_t start = i;
    while (i < s.size() && !special[static_cast<unsigned char>(s[i])]) i++;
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
