// The BMP write pipeline: how a connection's decoded paths reach the tables.
//
// Parts, all in this folder:
//   TableWriter (here)  one per connection; queues the sinks' upserts in
//                       stream order and applies them in batches.
//   LanePool (lanes.h)  the listener's writer threads, running serial lanes.
//   TextCache (text_cache.h)  a connection's memory of the texts it made.
//   attr_text.h         the one rendering of the AS path, communities and
//                       large communities texts (Flatten, then AppendText).
//
// Who owns what: the Factory makes a connection's TableWriter when the
// listener opens the connection (Factory::Open) and hands it to every sink it
// makes for that connection; the writer outlives them. A sink made on its own
// (Factory::New, as tests do) owns a writer without threads.
//
// Batches: every `batch` paths the queue goes to the connection's lanes, which
// apply it with one UpsertBatch per run of paths of one table. One
// connection's batches run one after the other, so every table sees the
// connection's writes in the order they arrived, and the paths of one prefix
// keep their arrival order. Three lanes per writer:
//   texts   renders and interns a batch's texts (below), needing no table;
//   upsert  takes each batch from the texts lane, in order, and upserts it;
//   settle  runs a table's Settle after the batches queued before it, so
//           the batches after it do not wait for it.
//
// Texts: an upsert may leave its path's texts to the writer, which makes them
// from the numbers queued with it, once per distinct attribute set of a
// batch, with the interning lookups of the whole batch overlapped; a set whose
// texts an earlier batch made takes them from the writer's TextCache. So this
// work runs on the writer threads beside the upserts of the batch before.
//
// Without a pool (tests, tools, a listener with no writer threads) the
// writer stores every path as it is added, on the caller's thread, with its
// texts made by the same rendering and cache, once per attribute set.
//
// Sync points: the sinks and the connection call Sync (every queued path in
// the store) before a withdrawal (its result depends on what is stored),
// before a flush (its sweep must see every path), before a sink's first look
// at a table's end-of-RIB flag (the re-arm rule), before End-of-RIB readiness
// is published (ready means stored), and at the connection's end. Push hands
// what is queued to the lanes, without waiting, whenever the connection is
// about to wait for input, so a paused stream leaves nothing unapplied.
//
// Settling (rib::Table::Settle, the lookup index): at End-of-RIB the sink asks
// its writer, which settles the table the dump filled once every write queued
// before it is in. That is the only settle the BMP side makes; the daemon's
// once-a-second Store::Settle catches every other change.
//
// Memory: at most `cap` batches are in flight before Full() asks the
// connection to stop reading (it reads on once half of them are done); a
// single large message may push past that, but Add never lets more than
// twice `cap` be in flight: it waits instead.
//
// Threading and locks: Add, Push, Sync, Settle, Drain, Full and WhenNotFull
// are called from the connection's task only; batches and settles run on the
// pool's threads. mu_ guards the count in flight, the free batches, the
// waiter and the settle count; it is a leaf: held for those fields alone,
// never while a batch is applied, and released before WhenNotFull's waiter
// is called (the waiter posts to the listener). The lanes' and the pool's
// mutexes are held only to move jobs. The tables' locks are taken by
// UpsertBatch and Settle on the lanes with no writer lock held. The
// TextCache has no lock: the texts lane uses it, one job after another, and
// the connection's task only while nothing is in flight (seen under mu_);
// without a pool, only the caller's thread.
// The destructor drains.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/thread_annotations.h"
#include "ingest/bmp/wire/records.h"
#include "ingest/bmp/write/attr_text.h"
#include "ingest/bmp/write/cond_var.h"
#include "ingest/bmp/write/lanes.h"
#include "ingest/bmp/write/text_cache.h"
#include "rib/table.h"
#include "rib/types.h"

namespace vizo::bmp {

// A batch is large enough that handing it over (a wake-up of a writer
// thread, the locks of the lanes) is a small part of its cost.
inline constexpr size_t kWriterBatch = 1024;
inline constexpr size_t kWriterCap = 4;

// What a connection's writer is made with.
struct WriterOptions {
  size_t batch = kWriterBatch;  // paths per batch
  size_t cap = kWriterCap;      // batches in flight before the connection pauses
  // What a settle does to a table: rib::Table::Settle when empty.
  std::function<void(rib::Table&)> settle{};
};

class TableWriter {
 public:
  static constexpr size_t kBatch = kWriterBatch;
  static constexpr size_t kCap = kWriterCap;

  using SettleFn = std::function<void(rib::Table&)>;

  // `pool` null: no threads, every path applied as it is added.
  TableWriter(LanePool* pool, WriterOptions opts);
  explicit TableWriter(LanePool& pool, size_t batch = kBatch, size_t cap = kCap,
                       SettleFn settle = nullptr);
  ~TableWriter();
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // Queues `path` as it is.
  void Add(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix, const rib::Path& path);
  // Queues `path` with its three texts to be made from `texts` (its serial
  // tells one attribute set from the next).
  void Add(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix, const rib::Path& path,
           const WireAttrs& texts);
  // Settles `t` once every write queued so far is in, without waiting.
  void Settle(const std::shared_ptr<rib::Table>& t);
  void Push();
  // Returns once every queued write is in the store.
  void Sync();
  // Sync, and every settle asked for so far has run.
  void Drain();
  // The writes in flight are at their cap (see ConnectionSinks::Full).
  bool Full() const { return flying_.load(std::memory_order_relaxed) >= cap_; }
  // See ConnectionSinks::WhenNotFull; `ready` is called without mu_ held.
  bool WhenNotFull(std::function<void()> ready);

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
  // Without a pool: the path with its texts, in its table at once.
  void addNow(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix, const rib::Path& path,
              const WireAttrs& texts);
  void handOff();
  void done(std::unique_ptr<Batch> b);
  bool idle() const;

  // All three null without a pool.
  std::shared_ptr<LanePool::Lane> texts_lane_;
  std::shared_ptr<LanePool::Lane> lane_;
  std::shared_ptr<LanePool::Lane> settle_lane_;
  const size_t batch_;
  const size_t cap_;
  const SettleFn settle_;
  std::unique_ptr<Batch> cur_;  // the connection task's, not yet handed off
  // The texts of the sets made so far (see the header's locks).
  TextCache cache_;
  // Without a pool: the set whose texts addNow made last, and those texts.
  uint64_t now_set_ = 0;
  std::array<rib::IStr, kTextKinds> now_texts_;

  mutable Mutex mu_;
  CondVar cv_;  // waits on mu_
  size_t in_flight_ VIZO_GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Batch>> free_ VIZO_GUARDED_BY(mu_);  // emptied, capacity kept
  std::function<void()> ready_ VIZO_GUARDED_BY(mu_);               // WhenNotFull's waiter
  size_t settling_ VIZO_GUARDED_BY(mu_) = 0;                       // settles asked for, not yet run
  std::atomic<size_t> flying_{0};  // in_flight_, for Full() without the lock
};

}  // namespace vizo::bmp
