// Package-private: the session watcher, apart from the clock so that tests
// can drive it tick by tick. Only the receiver and tests include this header.
//
// Once a tick the watcher turns the factory's live count into each BMP
// vantage's session state and decides when a dump is complete.
//
//   - The factory's live count > 0 means the vantage's session is up; a
//     change is written to the store and logged ("bmp session"); going down
//     marks every table of the vantage stale, coming up counts a reconnect.
//   - Per AFI, a dump is complete when the vantage's live routers report
//     End-of-RIB readiness for VRF 0 or when the vantage has gone quiet; then
//     the factory's resync sweep runs and "dump complete" is logged.
//   - A vantage may have several BMP sources (routers). Readiness comes from
//     the routers that have monitored peers, all of which must be ready;
//     "sysname" is that of a live router, else of the one seen connected last.
//
// Quiet: the vantage stored a path of the AFI during the current session and
// stored no path of any AFI for more than the quiet period, counted from no
// earlier than the moment the session was seen up. A router streams its dump
// as one sequence of families (gobgpd sends its IPv6 Loc-RIB before twelve
// seconds of IPv4 and only then its IPv6 adj-RIB-in), so one family's silence
// says nothing while another family is still arriving; and the previous
// session's last path says nothing about this one.
//
// Reopening: a completed family whose table has its end-of-RIB flag cleared
// again (a sink's re-arm after a peer came back, or a table made by a late
// path) is reopened and closed again by the same rule, with its own sweep.
// The close waits at least for the next tick, so that the readiness it reads
// was taken after the re-arm.
//
// Not thread-safe: the watcher's state belongs to the one task that ticks it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/logger.h"
#include "base/time.h"
#include "ingest/bmp/factory.h"
#include "ingest/bmp/listener.h"
#include "ingest/bmp/receiver.h"
#include "rib/store.h"

namespace vizo::bmp {

// The watcher's state and its once-a-tick step, apart from the clock so that
// tests can drive it tick by tick.
class watcher {
 public:
  using RouterList = std::function<std::vector<RouterInfo>()>;
  watcher(const Sources& sources, rib::Store* store, Factory* factory, Logger log,
          RouterList routers, WatchTiming timing);

  void tick();
  // Whether the dump of (vantage, afi) is complete: closed since the session
  // last changed state and not reopened since.
  bool done(const std::string& vantage, int afi) const;
  const std::unordered_set<std::string>& watched() const { return watched_; }

 private:
  // What the watcher remembers of one vantage between ticks.
  struct vantageState {
    Timestamp up_since;                   // when the session was last seen coming up
    std::array<Timestamp, 2> base{};      // last adds per AFI as of the last tick seen down
    std::array<Timestamp, 2> reopened{};  // when a completed dump was last reopened
    std::optional<std::string> sys_name;  // of the router seen connected last
  };
  using routerSet = std::vector<const RouterInfo*>;

  std::string sysNameOf(vantageState& st, const routerSet& routers) const;
  static bool readyFor(const routerSet& routers, int afi);
  // Reopens each completed AFI of `v` that has a table no longer complete;
  // returns the reopened AFIs as bits (1 = IPv4, 2 = IPv6).
  unsigned reopen(const std::string& v, vantageState& st);
  // Closes each open AFI of `v` that is ready or quiet, except those in `skip`.
  void closeDumps(const std::string& v, vantageState& st, const routerSet& routers,
                  const std::array<Timestamp, 2>& last, unsigned skip);

  const Sources& sources_;
  rib::Store* store_;
  Factory* factory_;
  Logger log_;
  RouterList routers_;
  WatchTiming timing_;
  std::unordered_set<std::string> watched_;
  std::unordered_set<std::string> done_;  // "<vantage>/<afi>"
  std::unordered_map<std::string, vantageState> state_;
};

}  // namespace vizo::bmp
