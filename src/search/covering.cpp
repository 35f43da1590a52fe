#include "search/search.h"

namespace vizo::search {

std::vector<rib::Row> Covering(const rib::Table& table, const IPPrefix& prefix) {
  // One exact lookup per length: at most 33 (or 129) short read-lock holds,
  // each a handful of cache lines.
  std::vector<rib::Row> rows;
  if (!prefix.IsValid()) return rows;
  const IPPrefix p = prefix.Masked();
  for (int l = p.Bits(); l >= 0; l--) {
    const IPPrefix q = IPPrefix::From(p.Addr(), l).Masked();
    if (auto paths = table.Get(q)) {
      rib::Row& row = rows.emplace_back();
      row.Prefix = q;
      row.Paths.swap(*paths);
    }
  }
  return rows;
}

}  // namespace vizo::search
