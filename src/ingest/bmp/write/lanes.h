// LanePool: a few threads that run serial lanes of jobs. The jobs of one lane
// run one at a time, in the order they were posted; different lanes run in
// parallel. A lane that still has jobs after running one goes to the back of
// the pool's queue, so a busy lane never starves the others.
//
// The listener keeps one pool for all its connections; each connection's
// TableWriter takes three lanes of it (table_writer.h).
//
// Threading: Post may be called from any thread. A lane stays valid while
// its owner or a worker holds it. The destructor runs every job already
// posted, then joins the threads. Locks: a lane's mu_ and the pool's mu_ are
// never held together, and jobs run with neither held.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "ingest/bmp/write/cond_var.h"

namespace vizo::bmp {

class LanePool {
 public:
  class Lane;

  // `threads` < 1 starts one thread per CPU the process may use (base/cpus.h).
  explicit LanePool(int threads);
  ~LanePool();
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  std::shared_ptr<Lane> NewLane();
  size_t Threads() const { return threads_.size(); }

 private:
  void schedule(std::shared_ptr<Lane> l);
  void work();

  Mutex mu_;
  CondVar cv_;                                                    // waits on mu_
  std::deque<std::shared_ptr<Lane>> ready_ VIZO_GUARDED_BY(mu_);  // lanes with jobs, none twice
  bool stop_ VIZO_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

class LanePool::Lane : public std::enable_shared_from_this<Lane> {
 public:
  explicit Lane(LanePool* pool) : pool_(pool) {}
  // Runs `job` on a pool thread after every job posted to this lane before it.
  void Post(std::function<void()> job);

 private:
  friend class LanePool;
  LanePool* pool_;
  Mutex mu_;
  std::deque<std::function<void()>> jobs_ VIZO_GUARDED_BY(mu_);
  bool scheduled_ VIZO_GUARDED_BY(mu_) = false;  // in the pool's queue or running
};

}  // namespace vizo::bmp
