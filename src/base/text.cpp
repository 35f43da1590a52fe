/*
 * Turns bytes, numbers, lists and URLs into the exact text that messages carry. Quoting is the
 * main path: AppendQuoted walks its input with DecodeRune, asks IsPrintRune whether a rune may
 * stand as it is, and writes it back through AppendRune or as an escape. The URL helpers work on
 * views into the caller's string, and WithoutUserInfo depends on that to find its cut. Nothing
 * here keeps state between calls.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>

namespace vizo {

// Every failure reports length 1, so a caller resumes at the very next byte and a broken sequence
// is consumed byte by byte. For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC with length
// 3, while E2 82 at the end of the text gives two failures.
Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(i + 1)) return {0xFFFD, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return {0xFFFD, 1};
    unsigned char c1 = b(i + 1);
    if (c0 == 0xE0 && c1 < 0xA0) return {0xFFFD, 1};  // overlong
    if (c0 == 0xED && c1 > 0x9F) return {0xFFFD, 1};  // surrogate
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return {0xFFFD, 1};
    unsigned char c1 = b(i + 1);
    // A second byte below 0x90 after F0 is overlong; above 0x8F after F4 it would pass 0x10FFFF.
    if (c0 == 0xF0 && c1 < 0x90) return {0xFFFD, 1};
    if (c0 == 0xF4 && c1 > 0x8F) return {0xFFFD, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) |
                                  ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F)),
            4};
  }
  // Reached by a stray continuation byte (80 to BF), by C0 and C1, and by F5 and up.
  return {0xFFFD, 1};
}

// Does not validate r: surrogates are encoded like other three-byte values. AppendQuoted only
// passes runes that DecodeRune accepted.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Works by exclusion: a code point no range below rejects counts as printable, unassigned ones
// included.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;  // no-break space, soft hyphen (Zs/Cf)
  // Format characters and spaces outside the big blocks below.
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x890 ||
      r == 0x891 || r == 0x8E2 || r == 0x1680 || r == 0x180E) {
    return false;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format characters
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // noncharacters
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) ||
      (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 ||
      (r >= 0xE0020 && r <= 0xE007F)) {
    return false;
  }
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;  // private use planes
  if (r > 0x10FFFF) return false;
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Rune rn = DecodeRune(s, i);
    // The length tells a bad byte from a genuine U+FFFD in the input, which decodes with length 3
    // and is kept as it is.
    if (rn.r == 0xFFFD && rn.len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      i++;
      continue;
    }
    char32_t r = rn.r;
    i += static_cast<size_t>(rn.len);
    // Must come before the printable test, which would let both characters through unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out.push_back(kHex[(r >> 4) & 0xF]);
      out.push_back(kHex[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 0xF]);
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Renders in scientific form first only to learn the decimal exponent, which picks the final form.
// 1000000 gives "1e+06", exponent 6, and is returned so; 100000 gives exponent 5 and is rendered
// again as "100000".
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view e(buf, static_cast<size_t>(sci.ptr - buf));
  std::string_view digits = e.substr(e.find('e') + 1);  // "+06", "-05"
  int exp = 0;
  // Starts past the sign because from_chars rejects a leading '+'.
  std::from_chars(digits.data() + 1, digits.data() + digits.size(), exp);
  if (digits[0] == '-') exp = -exp;
  if (exp < -4 || exp >= 6) return std::string(e);
  // Overwrites buf, so e and digits are no longer valid from here. The exponent is now between -4
  // and 5, which keeps the fixed form well within the buffer.
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Items are not quoted, so one holding a space reads as two; an empty list gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  return "[" + Join(items, " ") + "]";
}

URLParts SplitURL(std::string_view url) {
  URLParts p;
  std::string_view rest = url;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    p.scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  // Cutting here first keeps an '@' in the path, query or fragment from being taken for userinfo.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the userinfo: a password may itself hold one.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.has_userinfo = true;
    p.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  p.host = authority;
  return p;
}

std::string WithoutUserInfo(std::string_view url) {
  URLParts p = SplitURL(url);
  if (!p.has_userinfo) return std::string(url);
  size_t start = static_cast<size_t>(p.userinfo.data() - url.data());
  return std::string(url.substr(0, start)) + std::string(url.substr(start + p.userinfo.size() + 1));
}

// Compares ASCII ranges directly, so the locale has no say and a leading multi-byte character is
// left alone.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace vizo
