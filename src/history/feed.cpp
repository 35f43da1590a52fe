#include "history/feed.h"

#include <vector>

namespace vizo::history {

namespace {

class TableFeed final : public rib::ChangeSink {
 public:
  TableFeed(Journal& j, uint32_t table) : journal_(j), table_(table) {}

  void Changed(std::span<const rib::PathChange> changes) override {
    // One scratch list per writer thread: a batch's changes are converted
    // without an allocation once the list has grown to the batch size.
    thread_local std::vector<Change> out;
    out.clear();
    out.reserve(changes.size());
    for (const rib::PathChange& c : changes) {
      out.push_back({table_, c.Prefix, c.Withdrawn ? Kind::kWithdraw : Kind::kAnnounce, c.P});
    }
    journal_.Record(out, Timestamp::Now());
  }
  void Unchanged(int64_t n) override { journal_.CountUnchanged(n); }

 private:
  Journal& journal_;
  const uint32_t table_;
};

}  // namespace

std::shared_ptr<rib::ChangeSink> NewTableFeed(Journal& journal, const rib::Key& key) {
  if (!journal.Enabled()) return nullptr;
  return std::make_shared<TableFeed>(journal, journal.TableID(key));
}

}  // namespace vizo::history
