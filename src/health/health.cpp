/*
 * Answers readiness by scanning each vantage's tables until one has its end-of-RIB flag set.
 */
#include "health/health.h"

namespace vizo::health {

bool Ready(const rib::Store& store) {
  for (const auto& v : store.Vantages()) {
    for (const auto& [key, table] : store.Tables(v.ID)) {
      if (table->EOR()) return true;
    }
  }
  return false;
}

}  // namespace vizo::health
