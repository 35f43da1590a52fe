#include <algorithm>

#include "base/text.h"
#include "search/cursor.h"
#include "search/ranges.h"
#include "search/search.h"

namespace vizo::search {

namespace {

tl::unexpected<Refusal> refuse(int status, std::string message) {
  return tl::unexpected<Refusal>(Refusal{status, std::move(message)});
}

// Listing order within one range (one family): address, then shorter first.
// Called a few times per prefix of a page: the address's two halves as
// numbers, no library call.
bool before(const IPPrefix& x, const IPPrefix& y) {
  const IPAddr a = x.Addr(), b = y.Addr();
  if (a.Hi() != b.Hi()) return a.Hi() < b.Hi();
  if (a.Lo() != b.Lo()) return a.Lo() < b.Lo();
  return x.Bits() < y.Bits();
}

struct Stored {
  IPPrefix prefix;
  rib::PathList paths;
};

// One step of a table from `at`: its entries (copied) and where the next
// step starts (invalid when the range is done).
IPPrefix step(const rib::Table* t, const detail::Range& r, const IPPrefix& at, size_t budget,
              std::vector<Stored>* out) {
  out->clear();
  if (t == nullptr) return IPPrefix();
  out->reserve(r.exact ? 1 : budget);  // entries are large: no moves while it grows
  return t->Scan(r.prefix, at, r.exact ? 1 : budget,
                 [&](const IPPrefix& p, const rib::ScanEntry& e) {
                   if (r.exact && p != r.prefix) return true;
                   Stored& s = out->emplace_back();
                   s.prefix = p;
                   e.DecodeAll(&s.paths);
                   return true;
                 });
}

uint8_t fieldsOf(const rib::Path& a, const rib::Path& b) {
  uint8_t f = 0;
  if (!(a.NextHop == b.NextHop)) f |= kFieldNextHop;
  if (!(a.ASPath == b.ASPath)) f |= kFieldASPath;
  if (!(a.Origin == b.Origin)) f |= kFieldOrigin;
  if (a.LocalPref != b.LocalPref) f |= kFieldLocalPref;
  if (a.MED != b.MED) f |= kFieldMED;
  if (!(a.Communities == b.Communities)) f |= kFieldCommunities;
  if (!(a.LargeCommunities == b.LargeCommunities)) f |= kFieldLargeCommunities;
  return f;
}

// The first path of `list` with this peer and path id.
const rib::Path* keyed(const rib::PathList& list, const rib::Path& like) {
  for (const auto& p : list) {
    if (p.PathID == like.PathID && p.Peer == like.Peer) return &p;
  }
  return nullptr;
}

}  // namespace

std::string_view ChangeName(Change c) {
  switch (c) {
    case Change::kChanged:
      return "changed";
    case Change::kOnlyA:
      return "only_a";
    case Change::kOnlyB:
      return "only_b";
    case Change::kSame:
      return "same";
  }
  return "same";
}

FieldNameList FieldNames(uint8_t fields) {
  static constexpr std::string_view kNames[] = {"paths",       "next_hop",         "as_path",
                                                "origin",      "local_pref",       "med",
                                                "communities", "large_communities"};
  FieldNameList out;
  for (int i = 0; i < 8; i++) {
    if (fields & (1u << i)) out.push_back(kNames[i]);
  }
  return out;
}

Change Compare(const rib::PathList& a, const rib::PathList& b, DiffMode mode, uint8_t* fields) {
  *fields = 0;
  if (a.empty() && b.empty()) return Change::kSame;
  if (b.empty()) return Change::kOnlyA;
  if (a.empty()) return Change::kOnlyB;
  if (mode == DiffMode::kBest) {
    *fields = fieldsOf(a[*rib::bestOf(a)], b[*rib::bestOf(b)]);
  } else {
    for (const auto& p : a) {
      const rib::Path* q = keyed(b, p);
      if (q == nullptr) {
        *fields |= kFieldPaths;
      } else if (&p == keyed(a, p)) {  // a repeated key counts once
        *fields |= fieldsOf(p, *q);
      }
    }
    for (const auto& q : b) {
      if (keyed(a, q) == nullptr) *fields |= kFieldPaths;
    }
  }
  return *fields == 0 ? Change::kSame : Change::kChanged;
}

Outcome<DiffPage> Diff(const rib::Store& store, const DiffRequest& req) {
  for (const auto& id : {req.a, req.b}) {
    if (!store.Has(id)) return refuse(404, "unknown vantage " + Quote(id));
  }
  const std::vector<detail::Range> ranges = detail::RangesFor(req.prefix, Match::kLonger);
  std::optional<Position> from;
  if (!req.cursor.empty()) {
    from = DecodeCursor(req.cursor, CursorKind::kDiff, req.fingerprint);
    if (!from || from->range >= ranges.size()) return refuse(400, "cursor: invalid");
  }
  const auto ta = store.FindTable(rib::Key{req.a, req.rib_a, req.afi});
  const auto tb = store.FindTable(rib::Key{req.b, req.rib_b, req.afi});

  DiffPage page;
  DiffCounts counts;
  const size_t limit = static_cast<size_t>(req.limit);
  page.results.reserve(limit);
  std::vector<Stored> sa, sb;
  // A page of tables that differ everywhere is done after `limit` prefixes:
  // the steps start there and double, so that such a page does not copy
  // out a full step of both tables.
  size_t budget = req.count ? kScanStep : std::min(kScanStep, limit + 1);
  // Counts cover the whole scope, so a counting page reads from the start
  // and lists from its cursor on.
  auto listed = [&](size_t ri, const IPPrefix& p) {
    return !from || ri > from->range || (ri == from->range && !before(p, from->prefix));
  };
  for (size_t ri = from && !req.count ? from->range : 0; ri < ranges.size(); ri++) {
    const detail::Range& r = ranges[ri];
    IPPrefix at = from && !req.count && ri == from->range ? from->prefix : IPPrefix();
    for (;;) {
      const IPPrefix na = step(ta.get(), r, at, budget, &sa);
      const IPPrefix nb = step(tb.get(), r, at, budget, &sb);
      budget = std::min(kScanStep, budget * 2);
      // Both steps are complete up to the earlier of their ends; what lies
      // past it is read again by the next step.
      IPPrefix end;
      if (na.IsValid() && nb.IsValid()) {
        end = before(na, nb) ? na : nb;
      } else {
        end = na.IsValid() ? na : nb;
      }
      size_t i = 0, j = 0;
      static const rib::PathList kNone;
      while (i < sa.size() || j < sb.size()) {
        const bool take_a =
            i < sa.size() && (j == sb.size() || !before(sb[j].prefix, sa[i].prefix));
        const bool take_b =
            j < sb.size() && (i == sa.size() || !before(sa[i].prefix, sb[j].prefix));
        const IPPrefix& p = take_a ? sa[i].prefix : sb[j].prefix;
        if (end.IsValid() && !before(p, end)) break;
        const rib::PathList& pa = take_a ? sa[i].paths : kNone;
        const rib::PathList& pb = take_b ? sb[j].paths : kNone;
        uint8_t fields = 0;
        const Change c = Compare(pa, pb, req.mode, &fields);
        switch (c) {
          case Change::kChanged:
            counts.changed++;
            break;
          case Change::kOnlyA:
            counts.only_a++;
            break;
          case Change::kOnlyB:
            counts.only_b++;
            break;
          case Change::kSame:
            counts.same++;
            break;
        }
        if (c != Change::kSame && listed(ri, p)) {
          if (page.results.size() < limit) {
            DiffItem& d = page.results.emplace_back();
            d.prefix = p;
            d.a = take_a ? std::move(sa[i].paths) : rib::PathList();
            d.b = take_b ? std::move(sb[j].paths) : rib::PathList();
            d.change = c;
            d.fields = fields;
          } else if (!page.more) {
            page.more = true;
            page.next = EncodeCursor(
                CursorKind::kDiff, req.fingerprint,
                Position{0, 0, static_cast<uint8_t>(req.afi), static_cast<uint8_t>(ri), p, 0});
            if (!req.count) return page;
          }
        }
        i += take_a;
        j += take_b;
      }
      if (!end.IsValid()) break;
      at = end;
    }
  }
  if (req.count) page.counts = counts;
  return page;
}

}  // namespace vizo::search
