// The journal's figures as metrics: events recorded, re-announcements
// skipped, events held, bytes, and the age of the oldest event held.
//
// Update reads the journal's Snapshot (one short hold of its lock) and
// brings the vizo_history_* series up to date; the daemon calls it at every
// scrape, so the journal's writers never touch a metric. The counters
// advance by what the journal counted since the last Update.
//
// Thread safety: Update may be called from any thread, also by concurrent
// scrapes.
#pragma once

#include <cstdint>
#include <memory>

#include "base/thread_annotations.h"
#include "base/time.h"
#include "history/journal.h"

namespace vizo::history {

class JournalMetrics {
 public:
  explicit JournalMetrics(std::shared_ptr<const Journal> journal) : journal_(std::move(journal)) {}
  void Update(Timestamp now);

 private:
  const std::shared_ptr<const Journal> journal_;
  Mutex mu_;
  int64_t recorded_ VIZO_GUARDED_BY(mu_) = 0;
  int64_t unchanged_ VIZO_GUARDED_BY(mu_) = 0;
};

}  // namespace vizo::history
