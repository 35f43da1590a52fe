// Receiver: the BMP side of the daemon. Owns the listener (the BMP receiver
// library, listener.h) and the sink factory (factory.h).
//
// Run registers every configured source address as a router that may
// connect, listens, serves connections and runs the session watcher
// (watcher.h) once a tick (1 s) until its stop token fires.
// A message the listener cannot use whole is counted and logged per vantage
// (internal/decode_errors.h).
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
#include "base/thread_annotations.h"
#include "base/time.h"
#include "ingest/bmp/factory.h"
#include "ingest/bmp/listener.h"
#include "ingest/bmp/refusals.h"
#include "rib/store.h"

namespace vizo::bmp {

class decodeErrors;

// Source address → vantage id, for every source of every vantage.
using Sources = std::unordered_map<IPAddr, std::string>;

// Finds the vantage of a router address. The address is unmapped first; a
// source written in IPv4-mapped form is found as well, so such a router is
// not refused after the listener accepted it.
std::optional<std::string> LookupSource(const Sources& sources, const IPAddr& addr);

// The watcher's clock; tests shorten the tick and move "now".
struct WatchTiming {
  Duration tick = Duration::Seconds(1);
  Duration quiet = Duration::Seconds(10);
  std::function<Timestamp()> now;  // Timestamp::Now when empty
};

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
                                               WatchTiming, Duration);
  Receiver(std::string listen, Sources sources, rib::Store* store, Logger log, WatchTiming timing,
           Duration hold_after_disconnect);
  void reportMalformed(const MalformedMessage& m);

  std::string listen_;
  Sources sources_;  // read-only after construction
  rib::Store* store_;
  Logger log_;
  WatchTiming timing_;

  std::unique_ptr<Factory> factory_;
  std::shared_ptr<RefusalLog> refusals_;
  std::unique_ptr<decodeErrors> malformed_;  // before recv_: its connections report here
  std::unique_ptr<Listener> recv_;

  mutable Mutex mu_;
  std::string addr_ VIZO_GUARDED_BY(mu_);
};

// Builds the factory and the listener (the listener's keep-alive
// timings, registered routers only); nothing is opened or started. `hold_after_disconnect` above 0:
// when a router's connection ends, its paths stay (stale) for that long, so that a router back in
// time replaces them with its new dump (Factory).
std::unique_ptr<Receiver> NewReceiver(std::string listen, Sources sources, rib::Store* store,
                                      Logger log, WatchTiming timing = {},
                                      Duration hold_after_disconnect = {});

}  // namespace vizo::bmp
