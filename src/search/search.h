// Search, diff and covering routes: the questions operators ask across the
// route store in an outage.
//
//   auto req = ParseSearch(pairs);             // request.h
//   auto page = Search(store, *req);           // one page of matching paths
//   auto diff = Diff(store, *ParseDiff(pairs));
//   auto cov = Covering(*table, prefix);       // every stored prefix holding it
//
// What they promise:
//   - Results are copies made under the tables' read locks and rendered by
//     the caller after every lock is released. No table is created.
//   - A lock is never held for more than one step: kScanStep prefixes or
//     storage places, or fewer when a step meets a thousand texts it has not
//     tested yet (an AS-path pattern costs microseconds per text), so that
//     BMP writers go on within a millisecond or so; a table is never locked
//     together with another or with the store.
//   - Pages are not snapshots. The cursor names the first item of the next
//     page (inclusive), so a table that does not change between requests
//     gives each path (or prefix) exactly once across the pages; a prefix
//     withdrawn meanwhile is skipped over, never an error.
//   - Cost: a search reads every prefix of the tables in scope, or of the
//     prefix range asked, until the page is full and one more match is
//     found (which sets `more`); a search that matches nothing reads all of
//     them. Each distinct AS-path or community text is tested once per
//     request (match.h). When the first steps of a whole-table search find
//     matches too sparse to fill the page soon, one pass over the table's
//     storage, in memory order, marks the entries that match, and the walk
//     then reads only those (a table without any is done at once). A diff
//     reads both tables in step: a step of A is copied out, then B's step
//     is compared with it under B's lock, B's paths decoded straight into
//     the page for the prefixes it lists; count=true reads the whole scope
//     whatever the page size.
//   - rpki= is decided per path against the VRP set the caller passes (the
//     one snapshot its answer renders with), after the other filters, with
//     each distinct AS-path text's origin taken once per request
//     (TextOrigins); it cannot mark storage places (the state depends on
//     the prefix), so a search by rpki= alone walks every prefix in scope.
//   - Refused: a cursor that is not one of ours for the same question (400
//     "cursor: invalid"), a vantage that is not registered (404), rpki=
//     without a VRP set (400: validation is not configured).
//
// Thread safety: the functions may run on any number of threads at once,
// with the writers of the store.
#pragma once

#include <boost/container/static_vector.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rib/store.h"
#include "search/request.h"

namespace vizo::search {

inline constexpr size_t kScanStep = 4096;

struct Hit {
  size_t vantage;  // index into SearchPage::vantages
  rib::RibKind rib;
  int afi;
  IPPrefix prefix;
  rib::Path path;
};

struct SearchPage {
  std::vector<std::string> vantages;  // the ids that Hit::vantage indexes
  std::vector<Hit> results;
  bool more = false;
  std::string next;  // "" unless more
};

Outcome<SearchPage> Search(const rib::Store& store, const SearchRequest& req,
                           std::shared_ptr<const rpki::VRPSet> vrps = nullptr);

enum class Change : uint8_t { kChanged, kOnlyA, kOnlyB, kSame };
std::string_view ChangeName(Change c);

// Bits of DiffItem::fields, in the order they are listed.
enum DiffField : uint8_t {
  kFieldPaths = 1 << 0,
  kFieldNextHop = 1 << 1,
  kFieldASPath = 1 << 2,
  kFieldOrigin = 1 << 3,
  kFieldLocalPref = 1 << 4,
  kFieldMED = 1 << 5,
  kFieldCommunities = 1 << 6,
  kFieldLargeCommunities = 1 << 7,
};
// The names of the set bits, in listing order (held inline: a page of
// differences lists a thousand).
using FieldNameList = boost::container::static_vector<std::string_view, 8>;
FieldNameList FieldNames(uint8_t fields);

struct DiffItem {
  IPPrefix prefix;
  rib::PathList a, b;
  Change change = Change::kSame;
  uint8_t fields = 0;
};

struct DiffCounts {
  int64_t changed = 0, only_a = 0, only_b = 0, same = 0;
};

struct DiffPage {
  std::vector<DiffItem> results;
  bool more = false;
  std::string next;
  std::optional<DiffCounts> counts;  // when asked for
};

Outcome<DiffPage> Diff(const rib::Store& store, const DiffRequest& req);

// How one prefix compares: the change and the fields bits. Both lists
// empty is kSame.
Change Compare(const rib::PathList& a, const rib::PathList& b, DiffMode mode, uint8_t* fields);

// Every stored prefix of `table` that contains `prefix` (itself included),
// longest first, with copies of its paths.
std::vector<rib::Row> Covering(const rib::Table& table, const IPPrefix& prefix);

}  // namespace vizo::search
