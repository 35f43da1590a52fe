#include "ingest/bmp/write/lanes.h"

#include <pthread.h>

#include <algorithm>

#include "base/cpus.h"

namespace vizo::bmp {

LanePool::LanePool(int threads) {
  if (threads < 1) threads = UsableCPUs().usable;
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // Named so that top -H and profiles tell the writers from the readers.
      pthread_setname_np(pthread_self(), "bmp-writer");
      work();
    });
  }
}

LanePool::~LanePool() {
  {
    MutexLock l(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<LanePool::Lane> LanePool::NewLane() {
  return std::make_shared<Lane>(this);
}

void LanePool::schedule(std::shared_ptr<Lane> l) {
  {
    MutexLock g(mu_);
    ready_.push_back(std::move(l));
  }
  cv_.NotifyOne();
}

void LanePool::work() {
  std::shared_ptr<Lane> l;
  for (;;) {
    if (!l) {
      MutexLock g(mu_);
      while (!stop_ && ready_.empty()) cv_.Wait(mu_);
      if (ready_.empty()) return;  // stopping, and every posted job has run
      l = std::move(ready_.front());
      ready_.pop_front();
    }
    std::function<void()> job;
    {
      MutexLock g(l->mu_);
      job = std::move(l->jobs_.front());
      l->jobs_.pop_front();
    }
    job();
    bool more;
    {
      MutexLock g(l->mu_);
      more = !l->jobs_.empty();
      if (!more) l->scheduled_ = false;
    }
    if (!more) {
      l.reset();
      continue;
    }
    // The lane has more jobs. This thread goes on with it, unless another
    // lane waits, which then goes first; either way nobody needs waking
    // (this thread takes a lane from the queue itself), which saves a
    // wake-up and a hand-over between threads per job of a busy lane.
    MutexLock g(mu_);
    if (!ready_.empty()) {
      ready_.push_back(std::move(l));
      l = std::move(ready_.front());
      ready_.pop_front();
    }
  }
}

void LanePool::Lane::Post(std::function<void()> job) {
  {
    MutexLock g(mu_);
    jobs_.push_back(std::move(job));
    if (scheduled_) return;
    scheduled_ = true;
  }
  pool_->schedule(shared_from_this());
}

}  // namespace vizo::bmp
