// Client: the daemon's RTR client (RFC 8210, falling back to RFC 6810),
// built on RTRlib's connection manager over plain TCP.
//
//   auto c = rpki::Client::Start(cfg.RPKI.value(), log);
//   std::shared_ptr<const VRPSet> set = (*c)->Current();  // validate freely
//
// Caches of equal preference form one group; RTRlib connects the group with
// the lowest preference and falls over to the next while it is down, coming
// back when it returns.
//
// Promises on top of RTRlib:
//   - Queries see only complete updates. RTRlib changes its table record by
//     record; once a cache's transfer (up to End of Data) has been applied,
//     our watcher copies the table into a new immutable VRPSet, checking that
//     no record changed during the copy, and swaps it in under a short lock:
//     a reader holds either the old set or the new one, never half a serial.
//   - When no cache has delivered a current set for the expire interval the
//     cache gave (RFC 8210 §6), the set in use is dropped: every route is
//     "not-found" and a WARN record says so. The next complete update lifts
//     it.
//   - Memory stays bounded by `max_vrps`. RTRlib buffers a whole transfer
//     before applying it, so the cap is enforced below it: our transport
//     sits between RTRlib and its TCP one, frames the PDUs (StreamGuard) and
//     fails the read at the record that takes the cache's set (what RTRlib
//     holds from it, plus what the transfer announces) over the cap. RTRlib
//     then drops the session with its partial transfer; the cache is
//     "failed" with reason "too_many_vrps", and the previous set stays in
//     use until expire. A set over the cap across caches is refused too.
//   - A cache that stalls inside a transfer or a PDU is cut after `timeout`
//     (RTRlib alone would wait a minute per read); between transfers the
//     wait for a Serial Notify is not a stall.
//   - A cache's failures are logged once per change of its state, not once
//     per retry.
//   - The destructor never waits for a cache: RTRlib's threads are stopped
//     and joined on a detached thread, which keeps what their callbacks use
//     alive until they are gone.
//
// Threads: RTRlib runs one thread per socket of the active group (and, while
// a group takes over, of the next). We add one watcher thread, waking every
// 100 ms, that copies completed transfers (RTRlib's table reader lock, one
// pass over the records, then the build without any lock) and enforces the
// expire interval. RTRlib calls our callbacks on its own threads: the state
// callback takes our mutex to record failures, the record callback bumps
// atomics; neither blocks on anything else. The transport's guard runs on
// the socket's thread alone. Current() and Snapshot() take the
// same mutex only to copy a pointer or the small per-cache status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "rpki/vrp_set.h"

namespace vizo::rpki {

struct CacheStatus {
  std::string address;
  int64_t preference = 0;
  std::string state = "connecting";  // "connected", "connecting", "failed"
  unsigned version = 0;              // RTR version of the last session; 0 also before any
  bool in_sync = false;              // a complete set has arrived on this session
  uint32_t session_id = 0;
  uint32_t serial = 0;
  Timestamp last_update;   // zero: never
  std::string last_error;  // empty: none yet
};

struct Overview {
  std::vector<CacheStatus> caches;  // in configuration order
  size_t vrps4 = 0;
  size_t vrps6 = 0;
  bool expired = false;
};

class Client {
 public:
  // Starts the connection manager and the watcher. Errors only when RTRlib
  // refuses the configuration (it does not wait for any cache).
  static Result<std::unique_ptr<Client>> Start(const config::RPKIConfig& cfg, Logger log);
  ~Client();

  // The set in use: empty before the first complete update and after expire.
  std::shared_ptr<const VRPSet> Current() const;
  Overview Snapshot() const;

  struct Shared;

 private:
  explicit Client(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace vizo::rpki
