/*
 * Turns the query of a stream request into a filter and a resume position, and tests events
 * against that filter. A filter field left unset lets everything pass. Place and origin are tested
 * separately because the stream hub judges a withdraw's origin by the path of an earlier announce,
 * not by the event itself.
 */
#include "api/internal/stream_filter.h"

#include <algorithm>

#include "base/decimal.h"
#include "base/text.h"
#include "search/match.h"

namespace vizo::api {

namespace {

// Skips empty values, so "afi=&afi=4" yields "4"; a missing key and an empty one look the same to
// the caller. The view points into q.
std::string_view first(const search::Pairs& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key && !v.empty()) return v;
  }
  return {};
}

tl::unexpected<search::Refusal> bad(std::string message) {
  return tl::unexpected<search::Refusal>(search::Refusal{400, std::move(message)});
}

std::optional<uint64_t> parseEventID(std::string_view s) {
  uint64_t v = 0;
  if (ParseDecimal(s, UINT64_MAX, v) != DecimalStatus::kOk) return std::nullopt;
  return v;
}

}  // namespace

bool StreamFilter::MatchesPlace(const history::Event& e) const {
  if (afi != 0 && e.table.AFI != afi) return false;
  if (!ribs.empty() && std::find(ribs.begin(), ribs.end(), e.table.Rib) == ribs.end()) {
    return false;
  }
  if (!vantages.empty() &&
      std::find(vantages.begin(), vantages.end(), e.table.Vantage) == vantages.end()) {
    return false;
  }
  if (prefix) {
    if (longer) return e.prefix.Bits() >= prefix->Bits() && prefix->Contains(e.prefix.Addr());
    return e.prefix == *prefix;
  }
  return true;
}

bool StreamFilter::MatchesOrigin(const rib::Path& p) const {
  if (!origin) return true;
  const auto origins = search::OriginsOf(p.ASPath);
  // A path can yield several origins; one match is enough.
  return std::find(origins.begin(), origins.end(), *origin) != origins.end();
}

// Repeated vantage and rib values add up as alternatives, while the other keys use their first
// non-empty value. Unknown keys are ignored.
search::Outcome<StreamRequest> parseStream(const search::Pairs& q,
                                           std::string_view last_event_id_header) {
  StreamRequest r;
  StreamFilter& f = r.filter;
  bool any_rib = false;
  for (const auto& [k, v] : q) {
    if (v.empty()) continue;
    if (k == "vantage") {
      if (std::find(f.vantages.begin(), f.vantages.end(), v) == f.vantages.end()) {
        f.vantages.push_back(v);
      }
    } else if (k == "rib") {
      if (v == "any") {
        any_rib = true;
        continue;
      }
      auto kind = rib::ParseRibKind(v);
      if (!kind) return bad("rib must be loc-rib|adj-in-pre|adj-in-post|any");
      if (std::find(f.ribs.begin(), f.ribs.end(), *kind) == f.ribs.end()) f.ribs.push_back(*kind);
    }
  }
  // Done after the loop so that "any" wins wherever it stands among the rib values; an invalid rib
  // beside it is still refused.
  if (any_rib) f.ribs.clear();
  if (std::string_view a = first(q, "afi"); !a.empty()) {
    if (a == "4") {
      f.afi = 4;
    } else if (a == "6") {
      f.afi = 6;
    } else {
      return bad("afi must be 4 or 6");
    }
  }
  if (std::string_view p = first(q, "prefix"); !p.empty()) {
    auto parsed = IPPrefix::Parse(p);
    if (!parsed) return bad("prefix: " + parsed.error().Text());
    f.prefix = parsed->Masked();
    if (f.afi != 0 && f.afi != (f.prefix->Addr().Is4() ? 4 : 6)) {
      return bad("prefix " + f.prefix->String() + " is not of afi " + std::to_string(f.afi));
    }
  }
  if (std::string_view m = first(q, "match"); !m.empty()) {
    if (m == "longer") {
      f.longer = true;
    } else if (m != "exact") {
      return bad("match must be exact or longer");
    }
    // Applies to "exact" as well, though that is the default.
    if (!f.prefix) return bad("match needs prefix=");
  }
  if (std::string_view o = first(q, "origin"); !o.empty()) {
    f.origin = search::ParseASN(o);
    if (!f.origin) return bad("origin: " + Quote(o) + " is not an AS number 0..4294967295");
  }
  // The header wins because a reconnecting EventSource sends its latest id there while the URL
  // keeps the old parameter. A malformed header is refused, without falling back to the parameter.
  std::string_view id = last_event_id_header;
  std::string_view source = "Last-Event-ID";
  if (id.empty()) {
    id = first(q, "last_event_id");
    source = "last_event_id";
  }
  if (!id.empty()) {
    r.last_event_id = parseEventID(id);
    if (!r.last_event_id) {
      return bad(std::string(source) + ": " + Quote(id) + " is not an event id (a decimal number)");
    }
  }
  return r;
}

}  // namespace vizo::api
