// Receiver: the BMP side of the daemon. Owns the listener (the BMP receiver
// library, listener.h) and the sink factory (factory.h).
//
// Run registers every configured source address as a router that may
// connect, listens, serves connections and runs the session watcher
// (watcher.h) once a tick (1 s) until its stop token fires.
//
// Threading: Run blocks its caller; it starts the watcher thread and a serve
// thread and joins both before it returns. Addr may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ip.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/time.h"
#include "ingest/bmp/factory.h"
#include "ingest/bmp/listener.h"
#include "ingest/bmp/watcher.h"
#include "rib/store.h"

namespace vizo::bmp {

class Receiver {
 public:
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Registers the routers, listens, logs "bmp listening", starts the watcher
  // and serves until `stop` is requested (then Ok) or the listener fails
  // (then the listener's error, unwrapped). Errors before serving:
  // "bmp: add router %s: %w", "bmp: listen %s: %w".
  Status Run(std::stop_token stop);
  // The bound listen address (host:port), empty until Run has listened.
  std::string Addr() const;
  // The watcher loop: one tick per period, the first one period after the start.
  void watch(std::stop_token stop);

  Factory& factory() { return *factory_; }

 private:
  friend std::unique_ptr<Receiver> NewReceiver(std::string, Sources, rib::Store*, Logger,
                                               WatchTiming);
  Receiver(std::string listen, Sources sources, rib::Store* store, Logger log, WatchTiming timing);

  std::string listen_;
  Sources sources_;  // read-only after construction
  rib::Store* store_;
  Logger log_;
  WatchTiming timing_;
  std::unique_ptr<Factory> factory_;
  std::unique_ptr<Listener> recv_;

  mutable std::mutex mu_;
  std::string addr_;  // guarded by mu_
};

// Builds the factory and the listener (keepalive 60 s, registered routers
// only); nothing is opened or started.
std::unique_ptr<Receiver> NewReceiver(std::string listen, Sources sources, rib::Store* store,
                                      Logger log, WatchTiming timing = {});

}  // namespace vizo::bmp
