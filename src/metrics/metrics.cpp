#include "metrics/metrics.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "metrics/procfs.h"
#include "metrics/registry.h"

namespace vizo::metrics {

namespace {

// The daemon's one registry. Built on first use and never destroyed, so
// cells cached by threads still running at exit stay valid.
struct Global {
  Registry registry;
  Collectors collectors;

  Global() : collectors(build(registry)) {}

  static Collectors build(Registry& r) {
    auto c = RegisterCollectors(r);
    if (!c) {
      // A fixed list that fails to register is a build fault: stop before
      // anything is served.
      std::fprintf(stderr, "%s\n", c.error().Text().c_str());
      std::abort();
    }
    AddRuntimeCollector(r);
    AddProcessCollector(r);
    return *c;
  }
};

Global& global() {
  static Global* g = new Global;
  return *g;
}

}  // namespace

namespace detail {
namespace {

// The owned counter slots; the mutex also orders the last adds of a slot's
// old thread before those of the thread that takes it next.
struct SlotPool {
  Mutex mu;
  uint32_t taken VIZO_GUARDED_BY(mu) = 0;  // bit i: slot i has a thread
};

SlotPool& slotPool() {
  static SlotPool* p = new SlotPool;  // never destroyed: threads end after exit begins
  return *p;
}

struct SlotLease {
  unsigned slot = kSharedCounterSlot;
  SlotLease() {
    SlotPool& p = slotPool();
    MutexLock lock(p.mu);
    for (unsigned i = 0; i < kOwnCounterSlots; i++) {
      if ((p.taken >> i & 1) == 0) {
        p.taken |= uint32_t{1} << i;
        slot = i;
        break;
      }
    }
  }
  ~SlotLease() {
    if (slot == kSharedCounterSlot) return;
    SlotPool& p = slotPool();
    MutexLock lock(p.mu);
    p.taken &= ~(uint32_t{1} << slot);
  }
};

}  // namespace

unsigned CounterSlot() {
  thread_local SlotLease lease;
  return lease.slot;
}

}  // namespace detail

Collectors& Vizo() {
  return global().collectors;
}

namespace {
std::mutex scrape_hook_mu;
std::function<void()> scrape_hook;  // guarded by scrape_hook_mu
}  // namespace

void SetScrapeHook(std::function<void()> hook) {
  std::lock_guard lock(scrape_hook_mu);
  scrape_hook = std::move(hook);
}

std::string Expose() {
  std::function<void()> hook;
  {
    std::lock_guard lock(scrape_hook_mu);
    hook = scrape_hook;
  }
  if (hook) hook();
  return global().registry.Expose();
}

}  // namespace vizo::metrics
