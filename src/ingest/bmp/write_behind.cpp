#include "ingest/bmp/write_behind.h"

#include <algorithm>

namespace vizo::bmp {

TableWriter::TableWriter(LanePool& pool, size_t batch, size_t cap)
    : lane_(pool.NewLane()),
      batch_(std::max<size_t>(1, batch)),
      cap_(std::max<size_t>(1, cap)),
      cur_(std::make_unique<Batch>()) {
  cur_->items.reserve(batch_);
}

TableWriter::~TableWriter() {
  Sync();
}

void TableWriter::Add(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix,
                      const rib::Path& path) {
  Batch& b = *cur_;
  if (b.runs.empty() || b.runs.back().table != t) b.runs.push_back(Run{t, 0});
  b.items.push_back(rib::PathUpsert{prefix, path});
  b.runs.back().end = b.items.size();
  if (b.items.size() >= batch_) handOff();
}

void TableWriter::apply(const Batch& b) {
  size_t begin = 0;
  for (const Run& r : b.runs) {
    r.table->UpsertBatch(std::span<const rib::PathUpsert>(b.items).subspan(begin, r.end - begin));
    begin = r.end;
  }
}

void TableWriter::handOff() {
  if (cur_->items.empty()) return;
  std::unique_ptr<Batch> next;
  {
    std::unique_lock l(mu_);
    // Full() has asked the connection to pause at cap_; only one message
    // larger than the slack can get here, and it waits.
    cv_.wait(l, [&] { return in_flight_ < 2 * cap_; });
    ++in_flight_;
    flying_.store(in_flight_, std::memory_order_relaxed);
    if (!free_.empty()) {
      next = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!next) {
    next = std::make_unique<Batch>();
    next->items.reserve(batch_);
  }
  Batch* b = cur_.release();
  cur_ = std::move(next);
  lane_->Post([this, b] {
    apply(*b);
    done(std::unique_ptr<Batch>(b));
  });
}

void TableWriter::done(std::unique_ptr<Batch> b) {
  b->items.clear();
  b->runs.clear();  // lets go of the tables
  std::lock_guard l(mu_);
  --in_flight_;
  flying_.store(in_flight_, std::memory_order_relaxed);
  if (free_.size() < cap_) free_.push_back(std::move(b));
  if (ready_ && in_flight_ < cap_) {
    auto r = std::move(ready_);
    ready_ = nullptr;
    r();
  }
  // Under the lock: a Sync in the destructor must not finish before this.
  cv_.notify_all();
}

void TableWriter::Push() {
  handOff();
}

void TableWriter::Sync() {
  if (!cur_->items.empty()) {
    bool idle;
    {
      std::lock_guard l(mu_);
      idle = in_flight_ == 0;
    }
    if (idle) {
      // Nothing runs on the lane: applying here saves the hand-over.
      apply(*cur_);
      cur_->items.clear();
      cur_->runs.clear();
    } else {
      handOff();
    }
  }
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return in_flight_ == 0; });
}

bool TableWriter::Full() const {
  return flying_.load(std::memory_order_relaxed) >= cap_;
}

bool TableWriter::WhenNotFull(std::function<void()> ready) {
  std::lock_guard l(mu_);
  if (in_flight_ < cap_) return false;
  ready_ = std::move(ready);
  return true;
}

}  // namespace vizo::bmp
