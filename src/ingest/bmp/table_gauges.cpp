/*
 * Copies the size and last update time of each written BMP table into the gauges, from a hook that
 * runs at scrape time.
 */
#include "ingest/bmp/table_gauges.h"

#include "metrics/metrics.h"

namespace vizo::bmp {

void SetTableGauges(rib::Store& store, const std::vector<std::string>& vantages) {
  auto& m = metrics::Vizo();
  for (const std::string& id : vantages) {
    for (const auto& [key, table] : store.Tables(id)) {
      const Timestamp updated = table->Updated();
      // A table nobody has written to yet has no figures to show.
      if (updated.IsZero()) continue;
      const std::string_view rib = rib::RibKindName(key.Rib);
      // An AFI other than 4 is labelled "6".
      const std::string_view afi = key.AFI == 4 ? "4" : "6";
      m.routes.Set({id, rib, afi}, static_cast<double>(table->Size()));
      m.rib_updated_seconds.Set({id, rib, afi}, static_cast<double>(updated.UnixSeconds()));
    }
  }
}

void ExposeTablesAtScrape(rib::Store& store, std::vector<std::string> vantages) {
  // The hook owns its copy of the vantage list, fixed from this call on, but holds the store only
  // by reference.
  metrics::SetScrapeHook(
      [&store, vantages = std::move(vantages)] { SetTableGauges(store, vantages); });
}

}  // namespace vizo::bmp
