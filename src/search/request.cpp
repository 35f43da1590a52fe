/*
 * Turns the decoded pairs of a query into a checked SearchRequest or DiffRequest, or stops at the
 * first failed check with a 400 Refusal. Single-valued parameters are read through first(), while
 * the repeatable ones of a search are gathered in one loop over the pairs. The small parsers
 * return nullopt or a Refusal, which the two entry points pass on. The fingerprint is taken last,
 * from the parsed values and not the raw query, so it must follow the sorting and the defaults for
 * equal questions to hash alike.
 */
#include "search/request.h"

#include <algorithm>
#include <charconv>

#include "base/decimal.h"
#include "base/text.h"

namespace vizo::search {

namespace {

// The first value of key; an empty first value counts as absent.
std::string_view first(const Pairs& q, std::string_view key) {
  // Stops at the first pair with the key even when its value is empty, so limit=&limit=5 gives the
  // default 100 and not 5. The view points into q.
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return {};
}

// Decimal digits only, no sign: what the texts of AS numbers and
// communities hold.
template <class T>
std::optional<T> parseUnsigned(std::string_view s) {
  // Leading zeros pass as long as the whole text stays within 20 characters.
  if (s.empty() || s.size() > 20) return std::nullopt;
  T v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value too large for T sets ec (65536 for uint16_t), and the check on ptr refuses trailing
  // text such as "12x".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

tl::unexpected<Refusal> bad(std::string message) {
  return tl::unexpected<Refusal>(Refusal{400, std::move(message)});
}

constexpr std::string_view kRibMessage = "rib must be loc-rib|adj-in-pre|adj-in-post";
constexpr size_t kMaxCursorBytes = 256;

Outcome<int> parseLimit(const Pairs& q) {
  std::string_view l = first(q, "limit");
  if (l.empty()) return 100;
  int64_t v = 0;
  if (!ParseDecimalInt(l, v) || v < 1 || v > 1000) return bad("limit must be 1..1000");
  // The range was checked in 64 bits, so the narrowing loses nothing.
  return static_cast<int>(v);
}

// Checks the length only. Search decodes the text and holds it against the fingerprint and the
// scope; an absent cursor stays "", the first page.
Outcome<std::string> parseCursor(const Pairs& q) {
  std::string_view c = first(q, "cursor");
  // Nothing this daemon writes comes near this; longer text is not decoded.
  if (c.size() > kMaxCursorBytes) return bad("cursor: invalid");
  return std::string(c);
}

// Callers must test the outer result first: malformed text is a Refusal, while an absent prefix is
// a success holding nullopt.
Outcome<std::optional<IPPrefix>> parsePrefix(const Pairs& q) {
  std::string_view p = first(q, "prefix");
  if (p.empty()) return std::optional<IPPrefix>();
  auto r = IPPrefix::Parse(p);
  if (!r) return bad("prefix: " + r.error().Text());
  return std::optional<IPPrefix>(*r);
}

// FNV-1a over the canonical texts of a question.
class Fingerprint {
 public:
  // The separator keeps field borders in the hash: without it "ab" then "c" would hash like "a"
  // then "bc".
  void Add(std::string_view s) {
    for (unsigned char c : s) h_ = (h_ ^ c) * 0x100000001b3ull;
    h_ = (h_ ^ 0xFF) * 0x100000001b3ull;  // a separator no text holds
  }
  void Add(uint64_t v) { Add(std::to_string(v)); }
  uint64_t Value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ull;
};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct WellKnown {
  std::string_view name;
  uint32_t value;
};
// RFC 1997, RFC 3765, RFC 7999, RFC 8326.
constexpr WellKnown kWellKnown[] = {
    {"NO_EXPORT", 0xFFFFFF01}, {"NO_ADVERTISE", 0xFFFFFF02}, {"NO_EXPORT_SUBCONFED", 0xFFFFFF03},
    {"NOPEER", 0xFFFFFF04},    {"BLACKHOLE", 0xFFFF029A},    {"GRACEFUL_SHUTDOWN", 0xFFFF0000},
};

}  // namespace

// Takes "AS65000", "as65000" and "65000" alike. A bare "AS" keeps its letters and so fails as a
// number, as does 4294967296, which overflows.
std::optional<uint32_t> ParseASN(std::string_view s) {
  if (s.size() > 2 && (s[0] == 'A' || s[0] == 'a') && (s[1] == 'S' || s[1] == 's')) {
    s.remove_prefix(2);
  }
  return parseUnsigned<uint32_t>(s);
}

// Names are tried first, in either case, then a plain 32-bit number, then two 16-bit halves:
// "65000:100" gives 65000 * 65536 + 100 = 4259840100. "65536:1" is refused, and so is "1:2:3",
// whose second half "2:3" is not all digits.
std::optional<uint32_t> ParseCommunity(std::string_view s) {
  for (const auto& w : kWellKnown) {
    if (equalFoldASCII(s, w.name)) return w.value;
  }
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return parseUnsigned<uint32_t>(s);
  auto hi = parseUnsigned<uint16_t>(s.substr(0, colon));
  auto lo = parseUnsigned<uint16_t>(s.substr(colon + 1));
  if (!hi || !lo) return std::nullopt;
  // Widened before the shift, because a uint16_t would be promoted to a signed int that 65000 <<
  // 16 overflows.
  return uint32_t{*hi} << 16 | *lo;
}

std::optional<std::array<uint32_t, 3>> ParseLargeCommunity(std::string_view s) {
  std::array<uint32_t, 3> out{};
  for (int i = 0; i < 3; i++) {
    // The third part takes all the text left, so "1:2:3:4" fails on "3:4" and "1:2:" on an empty
    // part.
    const size_t colon = i < 2 ? s.find(':') : s.size();
    if (colon == std::string_view::npos) return std::nullopt;
    auto v = parseUnsigned<uint32_t>(s.substr(0, colon));
    if (!v) return std::nullopt;
    out[i] = *v;
    // On the last round colon equals s.size(), and substr(colon + 1) would throw.
    s = colon < s.size() ? s.substr(colon + 1) : std::string_view();
  }
  return out;
}

Outcome<SearchRequest> ParseSearch(const Pairs& q) {
  SearchRequest r;
  Fingerprint fp;
  Filter& f = r.filter;
  if (std::string_view o = first(q, "origin"); !o.empty()) {
    f.origin = ParseASN(o);
    if (!f.origin) return bad("origin: " + Quote(o) + " is not an AS number 0..4294967295");
  }
  if (std::string_view re = first(q, "aspath"); !re.empty()) {
    if (re.size() > kMaxPatternBytes) return bad("aspath: pattern longer than 256 bytes");
    RE2::Options opts;
    opts.set_log_errors(false);
    // Bounds the compiled program: a short pattern such as ((a{100}){100})
    // would otherwise grow a program of millions of instructions.
    opts.set_max_mem(1 << 20);
    auto compiled = std::make_shared<const RE2>(re2::StringPiece(re.data(), re.size()), opts);
    // RE2 does not throw on a bad pattern; it records the error, so ok() must be tested before the
    // pattern is kept.
    if (!compiled->ok()) return bad("aspath: " + compiled->error());
    f.aspath = std::move(compiled);
  }
  for (const auto& [k, v] : q) {
    if (v.empty()) continue;
    if (k == "community") {
      auto c = ParseCommunity(v);
      if (!c) {
        return bad("community: " + Quote(v) +
                   " is not ASN:VALUE, a 32-bit number or a well-known community name");
      }
      f.communities.push_back(*c);
    } else if (k == "large_community") {
      auto c = ParseLargeCommunity(v);
      if (!c) return bad("large_community: " + Quote(v) + " is not GLOBAL:LOCAL1:LOCAL2");
      f.large_communities.push_back(*c);
    } else if (k == "vantage") {
      // A repeated vantage would enter Search's scope twice and list its paths twice.
      if (std::find(r.vantages.begin(), r.vantages.end(), v) == r.vantages.end()) {
        r.vantages.push_back(v);
      }
    }
  }
  // Sorting gives HasCommunities the ascending order it requires, and makes the fingerprint
  // independent of the order and repeats in the query.
  auto distinct = [](auto& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  distinct(f.communities);
  distinct(f.large_communities);
  if (std::string_view nh = first(q, "nexthop"); !nh.empty()) {
    auto a = IPAddr::Parse(nh);
    if (!a) return bad("nexthop: " + a.error().Text());
    f.nexthop = *a;
  }
  auto prefix = parsePrefix(q);
  if (!prefix) return tl::unexpected(prefix.error());
  f.prefix = *prefix;
  // Without a prefix the mode does not change the ranges walked, yet it still enters the
  // fingerprint.
  if (std::string_view m = first(q, "match"); !m.empty()) {
    if (m == "longer") {
      f.match = Match::kLonger;
    } else if (m == "exact") {
      f.match = Match::kExact;
    } else if (m == "shorter") {
      f.match = Match::kShorter;
    } else {
      return bad("match must be longer, exact or shorter");
    }
  }
  if (std::string_view s = first(q, "rpki"); !s.empty()) {
    f.rpki = rpki::ParseState(s);
    if (!f.rpki) return bad("rpki must be valid, invalid or not-found");
  }
  // vantage=, rib=, afi= and match= only shape the scope, so they do not count as filters here.
  if (!f.origin && !f.aspath && f.communities.empty() && f.large_communities.empty() &&
      !f.nexthop && !f.prefix && !f.rpki) {
    return bad("search needs origin=, aspath=, community=, large_community=, nexthop= or prefix=");
  }
  std::string_view rib = first(q, "rib");
  if (rib.empty()) rib = "loc-rib";
  if (rib == "any") {
    // This order must agree with detail::RibRank. Search walks the ribs as listed and skips places
    // that compare below the cursor's, so another order would lose or repeat results between
    // pages. The same holds for the ascending afis.
    r.ribs = {rib::RibKind::kAdjInPost, rib::RibKind::kAdjInPre, rib::RibKind::kLocRib};
  } else if (auto k = rib::ParseRibKind(rib)) {
    r.ribs = {*k};
  } else {
    return bad(std::string(kRibMessage));
  }
  std::string_view afi = first(q, "afi");
  if (afi.empty()) {
    r.afis = {4, 6};
  } else if (afi == "4" || afi == "6") {
    r.afis = {afi[0] - '0'};
  } else {
    return bad("afi must be 4 or 6");
  }
  auto limit = parseLimit(q);
  if (!limit) return tl::unexpected(limit.error());
  r.limit = *limit;
  auto cursor = parseCursor(q);
  if (!cursor) return tl::unexpected(cursor.error());
  r.cursor = std::move(*cursor);

  // An absent filter adds an empty text, so that the later values keep their positions.
  fp.Add("search");
  fp.Add(f.origin ? std::to_string(*f.origin) : "");
  fp.Add(f.aspath ? f.aspath->pattern() : "");
  for (uint32_t c : f.communities) fp.Add(c);
  // Ends a list of varying length: otherwise communities 1, 2, 3 would hash like the one large
  // community 1:2:3.
  fp.Add("|");
  for (const auto& c : f.large_communities) {
    for (uint32_t x : c) fp.Add(x);
  }
  fp.Add(f.nexthop ? f.nexthop->String() : "");
  fp.Add(f.prefix ? f.prefix->String() : "");
  fp.Add(static_cast<uint64_t>(f.match));
  // Added only when given, so that the cursors of other questions keep
  // their fingerprints.
  if (f.rpki) fp.Add(rpki::StateName(*f.rpki));
  // Sorts a copy: the order in which vantages are named does not change the pages, so it must not
  // change the fingerprint, while r.vantages stays as given.
  std::vector<std::string> sorted = r.vantages;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& v : sorted) fp.Add(v);
  fp.Add("|");
  for (auto k : r.ribs) fp.Add(rib::RibKindName(k));
  for (int a : r.afis) fp.Add(static_cast<uint64_t>(a));
  r.fingerprint = fp.Value();
  return r;
}

Outcome<DiffRequest> ParseDiff(const Pairs& q) {
  DiffRequest r;
  r.a = std::string(first(q, "a"));
  r.b = std::string(first(q, "b"));
  if (r.a.empty() || r.b.empty()) return bad("a= and b= required");
  // An absent rib_a or rib_b leaves its field at the default, loc-rib, and each side is set on its
  // own.
  for (auto [key, out] : {std::pair{"rib_a", &r.rib_a}, std::pair{"rib_b", &r.rib_b}}) {
    std::string_view v = first(q, key);
    if (v.empty()) continue;
    auto k = rib::ParseRibKind(v);
    if (!k) return bad(std::string(key) + " must be loc-rib|adj-in-pre|adj-in-post");
    *out = *k;
  }
  // A diff covers one address family, IPv4 unless asked otherwise, where a search without afi=
  // takes both.
  std::string_view afi = first(q, "afi");
  if (!afi.empty()) {
    if (afi != "4" && afi != "6") return bad("afi must be 4 or 6");
    r.afi = afi[0] - '0';
  }
  auto prefix = parsePrefix(q);
  if (!prefix) return tl::unexpected(prefix.error());
  r.prefix = *prefix;
  if (std::string_view m = first(q, "mode"); !m.empty()) {
    if (m == "best") {
      r.mode = DiffMode::kBest;
    } else if (m == "paths") {
      r.mode = DiffMode::kPaths;
    } else {
      return bad("mode must be best or paths");
    }
  }
  auto limit = parseLimit(q);
  if (!limit) return tl::unexpected(limit.error());
  r.limit = *limit;
  if (std::string_view c = first(q, "count"); !c.empty()) {
    if (c != "true" && c != "false") return bad("count must be true or false");
    r.count = c == "true";
  }
  auto cursor = parseCursor(q);
  if (!cursor) return tl::unexpected(cursor.error());
  r.cursor = std::move(*cursor);

  // count is left out along with limit and cursor, so a client may ask for the counts on one page
  // and not on the next. The leading "diff" sets these fingerprints apart from those of a search.
  Fingerprint fp;
  fp.Add("diff");
  fp.Add(r.a);
  fp.Add(r.b);
  fp.Add(rib::RibKindName(r.rib_a));
  fp.Add(rib::RibKindName(r.rib_b));
  fp.Add(static_cast<uint64_t>(r.afi));
  fp.Add(r.prefix ? r.prefix->String() : "");
  fp.Add(static_cast<uint64_t>(r.mode));
  r.fingerprint = fp.Value();
  return r;
}

}  // namespace vizo::search
