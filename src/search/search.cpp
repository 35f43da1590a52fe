#include "search/search.h"

#include <algorithm>
#include <tuple>

#include "base/text.h"
#include "rpki/path_state.h"
#include "search/cursor.h"
#include "search/match.h"
#include "search/ranges.h"

namespace vizo::search {

namespace {

tl::unexpected<Refusal> refuse(int status, std::string message) {
  return tl::unexpected<Refusal>(Refusal{status, std::move(message)});
}

// Prefixes of a table walked before a sparse search marks its matching
// places.
constexpr size_t kWalkBeforePass = 4 * kScanStep;
// New texts one lock hold may test: an AS-path pattern costs up to a few
// microseconds per text, and a step must stay within milliseconds.
constexpr size_t kFreshPerStep = 1024;

// Whether the matches found in `walked` prefixes of a table of `size`
// prefixes are so sparse that walking on until `wanted` more are found
// would read more than a quarter of the table: then a pass over its storage
// (which costs about a quarter of a walk) comes out ahead.
bool sparse(size_t walked, size_t found, size_t wanted, int64_t size) {
  if (found == 0) return true;
  return static_cast<double>(walked) * static_cast<double>(wanted) / static_cast<double>(found) >
         static_cast<double>(size) / 4;
}

// Marks the storage places whose entries hold a matching path; false when
// none does.
bool markPlaces(const rib::Table& table, Matcher& m, std::vector<uint8_t>* places) {
  places->clear();
  bool any = false;
  std::optional<uint32_t> at = 0;
  rib::Path path;
  while (at) {
    m.TakeFresh();
    at = table.ScanStorage(*at, kScanStep, [&](const rib::ScanEntry& e) {
      if (m.Fresh() >= kFreshPerStep) return false;  // many new texts: a new lock hold
      const uint32_t n = e.Count();
      bool hit = false;
      for (uint32_t i = 0; i < n && !hit; i++) {
        if (!m.Texts(e.At(i))) continue;
        if (m.NeedsNextHop()) {
          e.Decode(i, &path);
          if (!m.NextHop(path.NextHop)) continue;
        }
        hit = true;
      }
      if (e.Place() >= places->size()) places->resize(e.Place() + 1, 0);
      if (hit) {
        (*places)[e.Place()] = 1;
        any = true;
      }
      return true;
    });
  }
  // Places past the marked ones are read as usual: they were added after
  // the pass.
  if (places->empty()) places->push_back(0);
  return any;
}

}  // namespace

Outcome<SearchPage> Search(const rib::Store& store, const SearchRequest& req,
                           std::shared_ptr<const rpki::VRPSet> vrps) {
  const Filter& f = req.filter;
  if (f.rpki && !vrps) return refuse(400, "rpki: route origin validation is not configured");
  std::optional<rpki::PathValidator> validator;
  if (f.rpki) validator.emplace(std::move(vrps));
  TextOrigins origins;
  // Marking storage places tests texts and next hops only: with none of
  // those filters every place would be marked, for nothing.
  const bool can_mark =
      f.origin || f.aspath || !f.communities.empty() || !f.large_communities.empty() || f.nexthop;
  const std::vector<rib::VantageMeta> metas = store.Vantages();
  // The vantages in scope, as registration indexes in ascending order.
  std::vector<uint32_t> scope;
  if (req.vantages.empty()) {
    for (uint32_t i = 0; i < metas.size(); i++) scope.push_back(i);
  } else {
    for (const auto& id : req.vantages) {
      auto it = std::find_if(metas.begin(), metas.end(),
                             [&](const rib::VantageMeta& m) { return m.ID == id; });
      if (it == metas.end()) return refuse(404, "unknown vantage " + Quote(id));
      scope.push_back(static_cast<uint32_t>(it - metas.begin()));
    }
    std::sort(scope.begin(), scope.end());
  }
  const std::vector<detail::Range> ranges = detail::RangesFor(req.filter.prefix, req.filter.match);

  std::optional<Position> from;
  if (!req.cursor.empty()) {
    from = DecodeCursor(req.cursor, CursorKind::kSearch, req.fingerprint);
    const bool fits = from && std::binary_search(scope.begin(), scope.end(), from->vantage) &&
                      std::find(req.ribs.begin(), req.ribs.end(),
                                static_cast<rib::RibKind>(from->rib)) != req.ribs.end() &&
                      std::find(req.afis.begin(), req.afis.end(), from->afi) != req.afis.end() &&
                      from->range < ranges.size();
    if (!fits) return refuse(400, "cursor: invalid");
  }
  using Place = std::tuple<uint32_t, int, int, size_t>;  // vantage, rib rank, afi, range
  const Place start =
      from ? Place{from->vantage, detail::RibRank(static_cast<rib::RibKind>(from->rib)), from->afi,
                   from->range}
           : Place{0, 0, 0, 0};

  SearchPage page;
  for (uint32_t v : scope) page.vantages.push_back(metas[v].ID);
  page.results.reserve(std::min(req.limit, 1000));
  const size_t limit = static_cast<size_t>(req.limit);
  Matcher m(req.filter);
  bool full = false;

  for (size_t si = 0; si < scope.size() && !full; si++) {
    const uint32_t v = scope[si];
    for (rib::RibKind kind : req.ribs) {
      if (full) break;
      for (int afi : req.afis) {
        if (full) break;
        std::shared_ptr<rib::Table> table;
        bool looked = false;
        // Which storage places hold a match, once the walk has shown the
        // table's matches to be sparse: a pass in storage order reads
        // memory in sequence and tests each path's texts, so the walk then
        // reads only the entries that matched, and a table without any is
        // left at once.
        std::vector<uint8_t> places;
        bool passed = false, none = false;
        size_t walked = 0;  // prefixes visited in this table
        const size_t found_before = page.results.size();
        for (size_t ri = 0; ri < ranges.size() && !full; ri++) {
          const Place here{v, detail::RibRank(kind), afi, ri};
          if (from && here < start) continue;
          IPPrefix at;
          bool resume = false;
          uint32_t first_path = 0;
          if (from && here == start) {
            at = from->prefix;
            first_path = from->path;
            resume = true;
          }
          if (!looked) {
            table = store.FindTable(rib::Key{metas[v].ID, kind, afi});
            looked = true;
          }
          if (!table || none) break;
          const detail::Range& range = ranges[ri];
          bool yielded = false;
          auto visit = [&](const IPPrefix& p, const rib::ScanEntry& e) {
            // A step that met many new texts ends early, before this
            // prefix, and the walk goes on from it under a new lock.
            if (m.Fresh() >= kFreshPerStep) {
              yielded = true;
              return false;
            }
            walked++;
            if (range.exact && p != range.prefix) return true;
            uint32_t i = 0;
            if (resume) {
              // Only the cursor's own prefix resumes inside its paths; when
              // it went away, the walk goes on at the next one.
              if (p == at) i = first_path;
              resume = false;
            }
            const uint32_t n = e.Count();
            for (; i < n; i++) {
              const rib::ScanEntry::Fields fields = e.At(i);
              if (!m.Texts(fields)) continue;
              rib::Path path;
              bool decoded = false;
              if (m.NeedsNextHop()) {
                e.Decode(i, &path);
                decoded = true;
                if (!m.NextHop(path.NextHop)) continue;
              }
              if (validator) {
                std::optional<uint32_t> origin = origins.Find(fields.ASPathID);
                if (!origin) {
                  origin = rpki::OriginAS(fields.ASPath.view()).value_or(0);
                  origins.Put(fields.ASPathID, *origin);
                }
                if (validator->OfOrigin(p, *origin) != *f.rpki) continue;
              }
              if (page.results.size() == limit) {
                page.more = true;
                page.next =
                    EncodeCursor(CursorKind::kSearch, req.fingerprint,
                                 Position{v, static_cast<uint8_t>(kind), static_cast<uint8_t>(afi),
                                          static_cast<uint8_t>(ri), p, i});
                full = true;
                return false;
              }
              if (!decoded) e.Decode(i, &path);
              page.results.push_back(Hit{si, kind, afi, p, std::move(path)});
            }
            return true;
          };
          while (!full) {
            m.TakeFresh();
            yielded = false;
            const IPPrefix next =
                table->Scan(range.prefix, at, range.exact ? 1 : kScanStep, visit, places);
            if (!yielded && (range.exact || !next.IsValid())) break;
            at = next;
            if (!passed && can_mark && !req.filter.prefix && walked >= kWalkBeforePass &&
                sparse(walked, page.results.size() - found_before, limit + 1 - page.results.size(),
                       table->Size())) {
              passed = true;
              none = !markPlaces(*table, m, &places);
              if (none) break;
            }
          }
        }
      }
    }
  }
  return page;
}

}  // namespace vizo::search
