// vizo_routes and vizo_rib_updated_seconds of BMP tables, read from the
// tables themselves at every scrape. A BMP table changes with every
// announcement, withdrawal and peer-down, so figures set only after a
// resync sweep would show a table as it was minutes or hours ago. Polled
// switches keep the figures their poller sets (rows of the last poll).
//
// Costs one Tables() copy per BMP vantage and two relaxed reads per table
// per scrape; no table lock is held while the exposition is rendered.
#pragma once

#include <string>
#include <vector>

#include "rib/store.h"

namespace vizo::bmp {

// Sets both gauges of every table of `vantages` that has been written to.
void SetTableGauges(rib::Store& store, const std::vector<std::string>& vantages);

// Installs SetTableGauges as the registry's scrape hook; `store` must outlive
// every later scrape.
void ExposeTablesAtScrape(rib::Store& store, std::vector<std::string> vantages);

}  // namespace vizo::bmp
