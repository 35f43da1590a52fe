/*
 * Brings the metric series up to date from one journal snapshot, adding to the counters only the
 * growth since the totals remembered in recorded_ and unchanged_.
 */
#include "history/journal_metrics.h"

#include <algorithm>

#include "metrics/metrics.h"

namespace vizo::history {

void JournalMetrics::Update(Timestamp now) {
  const Stats st = journal_->Snapshot();
  auto& m = metrics::Vizo();
  MutexLock lock(mu_);
  m.history_events_recorded_total.With({}).Add(static_cast<uint64_t>(st.recorded - recorded_));
  m.history_reannouncements_skipped_total.With({}).Add(
      static_cast<uint64_t>(st.unchanged - unchanged_));
  recorded_ = st.recorded;
  unchanged_ = st.unchanged;
  m.history_events.Set({}, static_cast<double>(st.events));
  m.history_bytes.Set({}, static_cast<double>(st.bytes));
  // Zero for an empty journal, and also when the oldest event is stamped later than `now`.
  const double age =
      st.oldest.IsZero() ? 0 : std::max<double>(0, (now.UnixNanos() - st.oldest.UnixNanos()) / 1e9);
  m.history_oldest_event_age_seconds.Set({}, age);
}

}  // namespace vizo::history
