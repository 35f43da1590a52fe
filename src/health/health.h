// Readiness of the daemon: whether any table of any vantage holds a complete
// dump yet. Load balancers and orchestration poll /ready with it.
#pragma once

#include "rib/store.h"

namespace vizo::health {

// True at the first table (vantages in registration order) whose end-of-RIB
// flag is set; false for a store without vantages or tables.
bool Ready(const rib::Store& store);

}  // namespace vizo::health
