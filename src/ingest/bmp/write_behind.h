// TableWriter: the factory's WriteBehind (sink.h). The sinks of one
// connection queue their upserts here, in stream order; every `batch` paths
// the queue goes to the connection's lane of the listener's writer pool,
// which applies it with one UpsertBatch per run of paths of one table. Because one connection's
// batches run one after the other on one lane, every table sees the connection's writes in the
// order they arrived, and the paths of one prefix keep their arrival order.
//
// Memory: at most `cap` batches are in flight before Full() asks the
// connection to stop reading; a single large message may push past that,
// but Add never lets more than twice `cap` be in flight: it waits instead.
//
// Threading: Add, Push, Sync, Full and WhenNotFull are called from the
// connection's task only; the batches run on the pool's threads. The
// destructor syncs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/ip.h"
#include "ingest/bmp/lanes.h"
#include "ingest/bmp/sink.h"
#include "rib/table.h"
#include "rib/types.h"

namespace vizo::bmp {

class TableWriter final : public WriteBehind {
 public:
  static constexpr size_t kBatch = 512;
  static constexpr size_t kCap = 4;

  explicit TableWriter(LanePool& pool, size_t batch = kBatch, size_t cap = kCap);
  ~TableWriter() override;

  void Add(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix, const rib::Path& path);
  void Push() override;
  void Sync() override;
  bool Full() const override;
  bool WhenNotFull(std::function<void()> ready) override;

 private:
  struct Run {
    std::shared_ptr<rib::Table> table;
    size_t end;  // one past its last item
  };
  struct Batch {
    std::vector<rib::PathUpsert> items;
    std::vector<Run> runs;
  };

  static void apply(const Batch& b);
  void handOff();
  void done(std::unique_ptr<Batch> b);

  std::shared_ptr<LanePool::Lane> lane_;
  const size_t batch_;
  const size_t cap_;
  std::unique_ptr<Batch> cur_;  // the connection task's, not yet handed off

  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t in_flight_ = 0;                      // guarded by mu_
  std::vector<std::unique_ptr<Batch>> free_;  // guarded by mu_: emptied, capacity kept
  std::function<void()> ready_;               // guarded by mu_: WhenNotFull's waiter
  std::atomic<size_t> flying_{0};             // in_flight_, for Full() without the lock
};

}  // namespace vizo::bmp
