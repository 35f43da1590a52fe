// TableWriter: the factory's WriteBehind (sink.h). The sinks of one
// connection queue their upserts here, in stream order; every `batch` paths
// the queue goes to the connection's lane of the listener's writer pool,
// which applies it with one UpsertBatch per run of paths of one table. Because one connection's
// batches run one after the other on one lane, every table sees the connection's writes in the
// order they arrived, and the paths of one prefix keep their arrival order.
//
// Texts: an upsert may leave its path's AS path, communities and large
// communities to the writer, which renders and interns them from the numbers
// queued with it (attr_text.h), once per distinct attribute set of a batch,
// with the lookups of the whole batch overlapped; a set whose texts an earlier
// batch made takes them from the connection's TextCache instead of rendering
// and interning them again. This keeps that work off the
// connection's task and lets it run on the writer threads beside the upserts:
// a batch's texts are made on a lane of their own while the batch before it
// is upserted.
//
// Settling: at the end of a dump the sink asks for the table's lookup index
// to be brought up to date (rib::Table::Settle). That runs on a third lane
// once the writes queued before it are in, so the connection's next writes
// go on meanwhile; it holds nothing the writers need beyond the table's own
// short lock steps.
//
// Memory: at most `cap` batches are in flight before Full() asks the
// connection to stop reading (it reads on once half of them are done); a
// single large message may push past that, but Add never lets more than
// twice `cap` be in flight: it waits instead. A batch is large enough that
// handing it over (a wake-up of a writer thread, the locks of the lanes)
// is a small part of its cost.
//
// Threading: Add, Push, Sync, Settle, Drain, Full and WhenNotFull are called
// from the connection's task only; the batches and settles run on the pool's
// threads. The destructor drains.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "ingest/bmp/attr_text.h"
#include "ingest/bmp/lanes.h"
#include "ingest/bmp/sink.h"
#include "ingest/bmp/text_cache.h"
#include "rib/table.h"
#include "rib/types.h"

namespace vizo::bmp {

class TableWriter final : public WriteBehind {
 public:
  static constexpr size_t kBatch = 1024;
  static constexpr size_t kCap = 4;

  // What a settle does to a table: rib::Table::Settle, unless a test watches.
  using SettleFn = std::function<void(rib::Table&)>;

  explicit TableWriter(LanePool& pool, size_t batch = kBatch, size_t cap = kCap,
                       SettleFn settle = nullptr);
  ~TableWriter() override;

  // Queues `path` as it is.
  void Add(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix, const rib::Path& path);
  // Queues `path` with its three texts to be made from `texts` (its serial
  // tells one attribute set from the next).
  void Add(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix, const rib::Path& path,
           const WireAttrs& texts);
  // Settles `t` once every write queued so far is in, without waiting.
  void Settle(const std::shared_ptr<rib::Table>& t);
  void Push() override;
  void Sync() override;
  // Sync, and every settle asked for so far has run.
  void Drain();
  bool Full() const override;
  bool WhenNotFull(std::function<void()> ready) override;

 private:
  struct Run {
    std::shared_ptr<rib::Table> table;
    size_t end;  // one past its last item
  };
  static constexpr uint32_t kNoTexts = UINT32_MAX;
  struct Batch {
    std::vector<rib::PathUpsert> items;
    std::vector<Run> runs;
    std::vector<uint32_t> set_of;  // per item: its index in sets, or kNoTexts
    std::vector<FlatTexts> sets;   // distinct from their predecessor
    std::vector<uint32_t> words;
    uint64_t last_serial = 0;  // built (or serial) of the set that made sets.back()
    bool pause = false;        // the stream paused after it: a large cache goes
    // The writer's scratch, capacity kept.
    std::string text;
    std::vector<uint32_t> text_end;
    std::vector<std::string_view> want;
    std::vector<uint32_t> want_at;
    std::vector<rib::IStr> found;  // per wanted text
    std::vector<rib::IStr> got;    // per set and TextKind
    std::vector<uint64_t> hash;    // per set, for the cache
    std::vector<uint64_t> cand;    // per set: the cache entry to compare
    std::vector<uint8_t> hit;      // per set: its texts came from the cache
    void clear();
  };

  void apply(Batch& b);
  static void upsert(const Batch& b);
  void makeTexts(Batch& b);
  void add(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix, const rib::Path& path,
           uint32_t set);
  void handOff();
  void done(std::unique_ptr<Batch> b);

  std::shared_ptr<LanePool::Lane> texts_lane_;
  std::shared_ptr<LanePool::Lane> lane_;
  std::shared_ptr<LanePool::Lane> settle_lane_;
  const size_t batch_;
  const size_t cap_;
  const SettleFn settle_;
  std::unique_ptr<Batch> cur_;  // the connection task's, not yet handed off
  // The texts of the sets made so far. Used by whoever makes a batch's
  // texts: the texts lane, whose jobs run one after another, or Sync when
  // nothing is in flight (after in_flight_ dropped to 0 under mu_).
  TextCache cache_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t in_flight_ = 0;                      // guarded by mu_
  std::vector<std::unique_ptr<Batch>> free_;  // guarded by mu_: emptied, capacity kept
  std::function<void()> ready_;               // guarded by mu_: WhenNotFull's waiter
  size_t settling_ = 0;                       // guarded by mu_: settles asked for, not yet run
  std::atomic<size_t> flying_{0};             // in_flight_, for Full() without the lock
};

}  // namespace vizo::bmp
