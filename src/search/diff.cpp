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

namespace {

// The prefixes of one diff as they are met, in listing order: the counts,
// and the page. B's paths are decoded straight into the page's item when
// the prefix would be listed, and A's moved there, so that a listed
// difference is copied once; a prefix that is the same costs no item.
class Walk {
 public:
  Walk(const DiffRequest& req, const std::optional<Position>& from)
      : req_(req), from_(from), limit_(static_cast<size_t>(req.limit)) {
    page_.results.reserve(limit_);  // items are filled in place: no moves
  }

  // One prefix of range ri: A's paths (null: not in A; moved from when
  // listed) and B's entry (null: not in B). False once the page is done
  // and nothing more is wanted of the walk.
  bool Add(size_t ri, const IPPrefix& p, rib::PathList* pa, const rib::ScanEntry* eb) {
    static const rib::PathList kNone;
    const bool listed = listedAt(ri, p);
    const bool keep = listed && page_.results.size() < limit_;
    rib::PathList* pb = keep ? &page_.results.emplace_back().b : &scratch_;
    pb->clear();
    if (eb != nullptr) eb->DecodeAll(pb);
    uint8_t fields = 0;
    const Change c = Compare(pa != nullptr ? *pa : kNone, *pb, req_.mode, &fields);
    switch (c) {
      case Change::kChanged:
        counts_.changed++;
        break;
      case Change::kOnlyA:
        counts_.only_a++;
        break;
      case Change::kOnlyB:
        counts_.only_b++;
        break;
      case Change::kSame:
        counts_.same++;
        break;
    }
    if (c == Change::kSame) {
      if (keep) page_.results.pop_back();
      return true;
    }
    if (keep) {
      DiffItem& d = page_.results.back();
      d.prefix = p;
      if (pa != nullptr) d.a = std::move(*pa);
      d.change = c;
      d.fields = fields;
      return true;
    }
    if (!listed) return true;
    if (!page_.more) {
      page_.more = true;
      page_.next = EncodeCursor(
          CursorKind::kDiff, req_.fingerprint,
          Position{0, 0, static_cast<uint8_t>(req_.afi), static_cast<uint8_t>(ri), p, 0});
    }
    return req_.count;
  }

  DiffPage Finish() {
    if (req_.count) page_.counts = counts_;
    return std::move(page_);
  }

 private:
  // Counts cover the whole scope, so a counting page reads from the start
  // and lists from its cursor on.
  bool listedAt(size_t ri, const IPPrefix& p) const {
    return !from_ || ri > from_->range || (ri == from_->range && !before(p, from_->prefix));
  }

  const DiffRequest& req_;
  const std::optional<Position>& from_;
  const size_t limit_;
  DiffPage page_;
  DiffCounts counts_;
  rib::PathList scratch_;  // B's paths of a prefix that is not listed
};

}  // namespace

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

  Walk walk(req, from);
  std::vector<Stored> sa;
  // A page of tables that differ everywhere is done after `limit` prefixes:
  // the steps start there and double, so that such a page does not copy
  // out a full step of both tables.
  size_t budget = req.count ? kScanStep : std::min(kScanStep, static_cast<size_t>(req.limit) + 1);
  for (size_t ri = from && !req.count ? from->range : 0; ri < ranges.size(); ri++) {
    const detail::Range& r = ranges[ri];
    IPPrefix at = from && !req.count && ri == from->range ? from->prefix : IPPrefix();
    for (;;) {
      // A's step is copied out and its lock released; B's step is then
      // compared with it as B's walk meets each prefix, so that B's paths
      // are decoded once, where they go.
      const IPPrefix na = step(ta.get(), r, at, budget, &sa);
      const size_t step_budget = r.exact ? 1 : budget;
      budget = std::min(kScanStep, budget * 2);
      size_t i = 0;
      bool done = false;
      IPPrefix nb;
      if (tb != nullptr) {
        nb = tb->Scan(r.prefix, at, step_budget, [&](const IPPrefix& p, const rib::ScanEntry& e) {
          if (r.exact && p != r.prefix) return true;
          // What lies past A's step is compared in the next step.
          if (na.IsValid() && !before(p, na)) return false;
          for (; i < sa.size() && before(sa[i].prefix, p); i++) {
            if (!walk.Add(ri, sa[i].prefix, &sa[i].paths, nullptr)) {
              done = true;
              return false;
            }
          }
          rib::PathList* pa = nullptr;
          if (i < sa.size() && !before(p, sa[i].prefix)) pa = &sa[i++].paths;
          done = !walk.Add(ri, p, pa, &e);
          return !done;
        });
      }
      if (done) return walk.Finish();
      // Both steps are complete up to the earlier of their ends; what lies
      // past it is read again by the next step.
      IPPrefix end;
      if (na.IsValid() && nb.IsValid()) {
        end = before(na, nb) ? na : nb;
      } else {
        end = na.IsValid() ? na : nb;
      }
      for (; i < sa.size() && (!end.IsValid() || before(sa[i].prefix, end)); i++) {
        if (!walk.Add(ri, sa[i].prefix, &sa[i].paths, nullptr)) return walk.Finish();
      }
      if (!end.IsValid()) break;
      at = end;
    }
  }
  return walk.Finish();
}

}  // namespace vizo::search
