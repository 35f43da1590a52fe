/*
 * Decodes and encodes URL text and turns query parameters into a typed Query. queryPairs() splits
 * and unescapes the raw string, Params::Parse() keeps the first value of a key, and query()
 * validates the fields it needs. Malformed pairs are dropped silently, while bad field values come
 * back as errors.
 */
#include "api/internal/query.h"

#include "base/text.h"

namespace vizo::api {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nullopt for a broken escape. '+' becomes a space for queries but stays a plus in paths.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // Paths and queries are mostly plain: copy each run of them in one go.
    size_t plain = i;
    while (plain < s.size() && s[plain] != '%' && (s[plain] != '+' || !plus_is_space)) plain++;
    if (plain != i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    char c = s[i];
    if (c == '%') {
      // Needs the '%' and two more characters, so "%4" at the end fails.
      if (s.size() - i < 3) return std::nullopt;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" hi is 2 and lo is 15, giving 47, the slash.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view s) {
  return unescape(s, false);
}
// Describes the first broken escape, or returns an empty text if there is none. For "a%4" it
// quotes "%4", since substr stops at the end.
std::string pathEscapeError(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (s.size() - i < 3 || hexVal(s[i + 1]) < 0 || hexVal(s[i + 2]) < 0) {
      return "invalid URL escape " + Quote(s.substr(i, 3));
    }
  }
  return "";
}

std::optional<std::string> unescapeQuery(std::string_view s) {
  return unescape(s, true);
}

std::string escapePath(std::string_view path) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that for bytes above 127 the shift below yields a table index from 0 to 15.
    auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> queryPairs(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A semicolon discards the whole pair: "a;b=1&c=2" yields just c.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splits at the first '=', so "a=b=c" has the value "b=c"; without one, the whole pair is the
    // key and the value is empty.
    size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    if (!key) continue;
    auto value =
        unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Params Params::Parse(std::string_view q) {
  Params p;
  for (auto& [key, value] : queryPairs(q)) {
    bool seen = false;
    for (const auto& f : p.first_) {
      if (f.first == key) {
        seen = true;
        break;
      }
    }
    if (!seen) p.first_.emplace_back(std::move(key), std::move(value));
  }
  return p;
}

// A missing key and an empty value look the same to the caller. The view points into this object
// and must not outlive it or a change to it.
std::string_view Params::Get(std::string_view key) const {
  for (const auto& [k, v] : first_) {
    if (k == key) return v;
  }
  return {};
}

void Params::Drop(std::string_view key) {
  std::erase_if(first_, [&](const auto& f) { return f.first == key; });
}

// A non-empty ip wins and prefix is then not looked at; "ip=" counts as absent.
Result<Query> query(const Params& params) {
  Query q;
  std::string_view ip = params.Get("ip");
  if (!ip.empty()) {
    auto a = IPAddr::Parse(ip);
    if (!a) return Fail(Error::Wrap("ip", a.error()));
    q.addr = *a;
  } else {
    std::string_view prefix = params.Get("prefix");
    if (prefix.empty()) return Fail("ip= or prefix= required");
    auto p = IPPrefix::Parse(prefix);
    if (!p) return Fail(Error::Wrap("prefix", p.error()));
    q.prefix = *p;
    // The address is the prefix's masked one, with host bits cleared, while q.prefix keeps what
    // was parsed.
    q.addr = p->Masked().Addr();
  }
  std::string_view rib = params.Get("rib");
  if (!rib.empty()) {
    auto k = rib::ParseRibKind(rib);
    if (!k) return Fail("rib must be loc-rib|adj-in-pre|adj-in-post");
    q.rib = *k;
  }
  std::string_view afi = params.Get("afi");
  if (afi.empty()) {
    // Without afi the family follows the address chosen above, so this must come after it.
    q.afi = AFIOf(q.addr);
  } else if (afi == "4" || afi == "6") {
    // The digit itself is the value: '6' - '0' is 6.
    q.afi = afi[0] - '0';
  } else {
    return Fail("afi must be 4 or 6");
  }
  return q;
}

}  // namespace vizo::api
