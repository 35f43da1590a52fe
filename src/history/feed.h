// The journal's feed from the route tables: a rib::ChangeSink per table that
// records the table's changes in a Journal, stamped with the time they are
// handed over.
//
//   store.SetChangeSinks([&j](const rib::Key& k) { return history::NewTableFeed(j, k); });
//
// Thread safety: as the Journal; one feed's calls come from its table's
// writers. The journal must outlive every feed made for it.
#pragma once

#include <memory>

#include "history/journal.h"
#include "rib/table.h"

namespace vizo::history {

// Null when the journal is off, so that the table does no work for it.
std::shared_ptr<rib::ChangeSink> NewTableFeed(Journal& journal, const rib::Key& key);

}  // namespace vizo::history
