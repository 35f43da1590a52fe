// Package-private: the session watcher's state and its once-a-tick step
// (receiver.h describes what a tick does), apart from the clock so that
// tests can drive it tick by tick. Only the receiver and tests include this
// header.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/logger.h"
#include "ingest/bmp/factory.h"
#include "ingest/bmp/listener.h"
#include "ingest/bmp/receiver.h"
#include "rib/store.h"

namespace vizo::bmp {

class watcher {
 public:
  using RouterList = std::function<std::vector<RouterInfo>()>;
  watcher(const Sources& sources, rib::Store* store, Factory* factory, Logger log,
          RouterList routers, WatchTiming timing);

  void tick();
  // Whether the dump of (vantage, afi) completed since the session last
  // changed state.
  bool done(const std::string& vantage, int afi) const;
  const std::unordered_set<std::string>& watched() const { return watched_; }

 private:
  const Sources& sources_;
  rib::Store* store_;
  Factory* factory_;
  Logger log_;
  RouterList routers_;
  WatchTiming timing_;
  std::unordered_set<std::string> watched_;
  std::unordered_set<std::string> done_;  // "<vantage>/<afi>"
};

}  // namespace vizo::bmp
