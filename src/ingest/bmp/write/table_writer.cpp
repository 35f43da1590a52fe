#include "ingest/bmp/write/table_writer.h"

#include <algorithm>

namespace vizo::bmp {

TableWriter::TableWriter(LanePool* pool, WriterOptions opts)
    : texts_lane_(pool ? pool->NewLane() : nullptr),
      lane_(pool ? pool->NewLane() : nullptr),
      settle_lane_(pool ? pool->NewLane() : nullptr),
      batch_(std::max<size_t>(1, opts.batch)),
      cap_(std::max<size_t>(1, opts.cap)),
      settle_(opts.settle ? std::move(opts.settle) : SettleFn([](rib::Table& t) { t.Settle(); })),
      cur_(std::make_unique<Batch>()) {
  if (lane_) cur_->items.reserve(batch_);
}

TableWriter::TableWriter(LanePool& pool, size_t batch, size_t cap, SettleFn settle)
    : TableWriter(&pool, WriterOptions{.batch = batch, .cap = cap, .settle = std::move(settle)}) {}

TableWriter::~TableWriter() {
  Drain();
}

void TableWriter::Batch::clear() {
  items.clear();
  runs.clear();  // lets go of the tables
  set_of.clear();
  sets.clear();
  words.clear();
  last_serial = 0;
  pause = false;
}

void TableWriter::Add(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix,
                      const rib::Path& path) {
  if (!lane_) return t->Upsert(prefix, path);
  add(t, prefix, path, kNoTexts);
}

void TableWriter::Add(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix,
                      const rib::Path& path, const WireAttrs& texts) {
  if (!lane_) return addNow(t, prefix, path, texts);
  Batch& b = *cur_;
  // A table dump repeats one attribute set over consecutive UPDATEs, each
  // with a serial of its own: an equal set is queued once. A set the
  // decoder reused is known equal without a look at its numbers.
  const uint64_t set = texts.built != 0 ? texts.built : texts.serial;
  if (b.sets.empty() || set != b.last_serial) {
    const FlatTexts f = Flatten(texts, b.words);
    if (!b.sets.empty() && SameTexts(b.words, b.sets.back(), f)) {
      b.words.resize(f.at);
    } else {
      b.sets.push_back(f);
    }
    b.last_serial = set;
  }
  add(t, prefix, path, static_cast<uint32_t>(b.sets.size() - 1));
}

void TableWriter::add(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix,
                      const rib::Path& path, uint32_t set) {
  Batch& b = *cur_;
  if (b.runs.empty() || b.runs.back().table != t) b.runs.push_back(Run{t, 0});
    // In place: a path is some 100 bytes.
#if defined(__cpp_aggregate_paren_init)
  b.items.emplace_back(prefix, path);
#else
  // Compilers without parenthesised aggregate initialisation (clang 14).
  rib::PathUpsert& u = b.items.emplace_back();
  u.Prefix = prefix;
  u.P = path;
#endif
  b.set_of.push_back(set);
  b.runs.back().end = b.items.size();
  if (b.items.size() >= batch_) handOff();
}

void TableWriter::addNow(const std::shared_ptr<rib::Table>& t, const IPPrefix& prefix,
                         const rib::Path& path, const WireAttrs& texts) {
  // The prefixes of one UPDATE, and the UPDATEs that reuse a decoded set,
  // share its texts: they are made once, as a batch of one set.
  const uint64_t set = texts.built != 0 ? texts.built : texts.serial;
  if (set == 0 || set != now_set_) {
    Batch& b = *cur_;
    b.sets.push_back(Flatten(texts, b.words));
    makeTexts(b);
    for (int k = 0; k < kTextKinds; ++k) now_texts_[static_cast<size_t>(k)] = b.got[k];
    b.clear();
    now_set_ = set;
  }
  rib::Path p = path;
  p.ASPath = now_texts_[kTextASPath];
  p.Communities = now_texts_[kTextCommunities];
  p.LargeCommunities = now_texts_[kTextLarge];
  t->Upsert(prefix, p);
}

void TableWriter::makeTexts(Batch& b) {
  const size_t n = b.sets.size();
  const uint32_t* words = b.words.data();
  // Sets seen in earlier batches take their texts from the cache; the reads
  // of all the batch's sets are started before any is waited for.
  b.hash.resize(n);
  b.cand.resize(n);
  b.hit.assign(n, 0);
  for (size_t s = 0; s < n; ++s) {
    if (!TextCache::Cacheable(b.sets[s])) continue;
    b.hash[s] = TextCache::Hash(words, b.sets[s]);
    cache_.Prefetch(b.hash[s]);
  }
  for (size_t s = 0; s < n; ++s) {
    b.cand[s] = TextCache::Cacheable(b.sets[s]) ? cache_.Candidate(b.hash[s]) : TextCache::kNone;
  }
  // Render the other sets' texts first, then intern the distinct ones in
  // one call: their lookups overlap instead of waiting one after another.
  b.got.assign(n * kTextKinds, rib::IStr());
  b.text.clear();
  b.text_end.assign(n * kTextKinds, 0);
  for (size_t s = 0; s < n; ++s) {
    const bool hit = cache_.Find(b.hash[s], b.cand[s], words, b.sets[s], &b.got[s * kTextKinds]);
    b.hit[s] = hit;
    for (int k = 0; k < kTextKinds; ++k) {
      if (!hit) AppendText(b.text, b.words, b.sets[s], k);
      b.text_end[s * kTextKinds + static_cast<size_t>(k)] = static_cast<uint32_t>(b.text.size());
    }
  }
  b.want.clear();
  b.want_at.clear();
  uint32_t begin = 0;
  for (size_t i = 0; i < n * kTextKinds; ++i) {
    const uint32_t end = b.text_end[i];
    const size_t k = i % kTextKinds;
    // A text equal to the previous set's (or absent) needs no lookup of its own.
    if (end != begin &&
        !(i >= kTextKinds && SameText(b.words, b.sets[i / kTextKinds - 1], b.sets[i / kTextKinds],
                                      static_cast<int>(k)))) {
      b.want.emplace_back(b.text.data() + begin, end - begin);
      b.want_at.push_back(static_cast<uint32_t>(i));
    }
    begin = end;
  }
  b.found.resize(b.want.size());
  rib::InternAll(b.want.data(), b.found.data(), b.want.size());
  for (size_t j = 0; j < b.want.size(); ++j) b.got[b.want_at[j]] = b.found[j];
  for (size_t i = kTextKinds; i < n * kTextKinds; ++i) {
    if (b.got[i].empty() && b.text_end[i] != b.text_end[i - 1]) b.got[i] = b.got[i - kTextKinds];
  }
  for (size_t s = 0; s < n; ++s) {
    if (!b.hit[s] && TextCache::Cacheable(b.sets[s])) {
      cache_.Put(b.hash[s], words, b.sets[s], &b.got[s * kTextKinds]);
    }
  }
  if (b.pause && cache_.Bytes() > TextCache::kKeepBytes) cache_.Release();
  for (size_t i = 0; i < b.items.size(); ++i) {
    const uint32_t s = b.set_of[i];
    if (s == kNoTexts) continue;
    rib::Path& p = b.items[i].P;
    p.ASPath = b.got[s * kTextKinds + kTextASPath];
    p.Communities = b.got[s * kTextKinds + kTextCommunities];
    p.LargeCommunities = b.got[s * kTextKinds + kTextLarge];
  }
}

void TableWriter::apply(Batch& b) {
  if (!b.sets.empty()) makeTexts(b);
  upsert(b);
}

void TableWriter::upsert(const Batch& b) {
  size_t begin = 0;
  for (const Run& r : b.runs) {
    r.table->UpsertBatch(std::span<const rib::PathUpsert>(b.items).subspan(begin, r.end - begin));
    begin = r.end;
  }
}

void TableWriter::handOff() {
  if (cur_->items.empty()) return;
  if (!lane_) {
    apply(*cur_);
    cur_->clear();
    return;
  }
  std::unique_ptr<Batch> next;
  {
    MutexLock l(mu_);
    // Full() has asked the connection to pause at cap_; only one message
    // larger than the slack can get here, and it waits.
    while (in_flight_ >= 2 * cap_) cv_.Wait(mu_);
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
  // A batch's texts need no table, so they are made while the
  // batch before it is still being upserted; the texts job passes the batch
  // on to the upsert lane, which keeps the batches in order.
  texts_lane_->Post([this, b] {
    if (!b->sets.empty()) makeTexts(*b);
    lane_->Post([this, b] {
      upsert(*b);
      done(std::unique_ptr<Batch>(b));
    });
  });
}

void TableWriter::done(std::unique_ptr<Batch> b) {
  b->clear();
  std::function<void()> ready;
  {
    MutexLock l(mu_);
    --in_flight_;
    flying_.store(in_flight_, std::memory_order_relaxed);
    if (free_.size() < cap_) free_.push_back(std::move(b));
    // The connection resumes once half the cap is free, not at the first
    // free place: it then decodes a few batches per wake-up instead of one.
    if (ready_ && in_flight_ <= cap_ / 2) {
      ready = std::move(ready_);
      ready_ = nullptr;
    }
    // Under the lock: a Sync in the destructor must not finish before this.
    cv_.NotifyAll();
  }
  // A waiter exists only while the connection waits for it, so the
  // connection (and this writer) are still there; nothing of the writer is
  // touched from here on.
  if (ready) ready();
}

bool TableWriter::idle() const {
  MutexLock l(mu_);
  return in_flight_ == 0;
}

void TableWriter::Push() {
  // The stream paused: the texts cache has done its work for now.
  if (cur_->items.empty()) {
    // Nothing in flight: no texts job can be using the cache.
    if (idle() && cache_.Bytes() > TextCache::kKeepBytes) cache_.Release();
    return;
  }
  cur_->pause = true;
  handOff();
}

void TableWriter::Sync() {
  if (!cur_->items.empty()) {
    if (idle()) {
      // Nothing runs on the lane: applying here saves the hand-over.
      apply(*cur_);
      cur_->clear();
    } else {
      handOff();
    }
  }
  MutexLock l(mu_);
  while (in_flight_ != 0) cv_.Wait(mu_);
}

void TableWriter::Settle(const std::shared_ptr<rib::Table>& t) {
  if (!lane_) {
    settle_(*t);  // every path is in already
    return;
  }
  {
    MutexLock l(mu_);
    ++settling_;
  }
  // A settle is not coalesced with one still waiting: writes queued between
  // the two would be missed by the first. One that finds nothing stale costs
  // a read lock.
  handOff();
  auto settle = [this, t] {
    settle_(*t);
    MutexLock l(mu_);
    --settling_;
    cv_.NotifyAll();
  };
  // The same way as a batch, so that it runs after every batch before it;
  // from the upsert lane it moves to a lane of its own, and the batches
  // after it do not wait for it.
  texts_lane_->Post([this, settle = std::move(settle)]() mutable {
    lane_->Post(
        [this, settle = std::move(settle)]() mutable { settle_lane_->Post(std::move(settle)); });
  });
}

void TableWriter::Drain() {
  Sync();
  MutexLock l(mu_);
  while (settling_ != 0) cv_.Wait(mu_);
}

bool TableWriter::WhenNotFull(std::function<void()> ready) {
  MutexLock l(mu_);
  if (in_flight_ < cap_) return false;
  ready_ = std::move(ready);
  return true;
}

}  // namespace vizo::bmp
