/*
 * Passes a route table's change callbacks to the journal under a table id fixed at creation.
 */
#include "history/feed.h"

namespace vizo::history {

namespace {

class TableFeed final : public rib::ChangeSink {
 public:
  TableFeed(Journal& j, uint32_t table) : journal_(j), table_(table) {}

  void Changed(std::span<const rib::PathChange> changes) override {
    // The whole batch shares one clock reading, which the journal raises if it is behind its last
    // time.
    journal_.Record(table_, changes, Timestamp::Now());
  }
  void Unchanged(int64_t n) override { journal_.CountUnchanged(n); }

 private:
  Journal& journal_;
  const uint32_t table_;
};

}  // namespace

std::shared_ptr<rib::ChangeSink> NewTableFeed(Journal& journal, const rib::Key& key) {
  if (!journal.Enabled()) return nullptr;
  // A key seen before gets its earlier id, so its chains continue.
  return std::make_shared<TableFeed>(journal, journal.TableID(key));
}

}  // namespace vizo::history
