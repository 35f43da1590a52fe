// Journal: a bounded, in-memory record of route changes, newest last.
//
// Every change of a stored path is an event: "announce" (the path appeared
// or its attributes changed; the event carries the new path) or "withdraw"
// (the path went). Events get one sequence number per journal, increasing
// by one per event, and are held in a ring bounded by a count and an age:
// the oldest go first. A re-announcement with identical attributes is not
// an event; its writer counts it with CountUnchanged.
//
// Memory: 48 bytes per event. Texts are kept as the ids of their interned
// copies (rib/text_table.h), never copied; peers and next hops as ids into a
// small address dictionary of the journal. On top come the chains: one
// record per (table, prefix) with events still held, which points at that
// prefix's newest event, each event pointing at the one before it, so one
// prefix's history is read without scanning the ring. A chain is dropped
// with its last event. A chain costs 48 bytes and about 10 more in the
// index that finds it (which holds chain ids only, 4 bytes a slot) and its
// bucket (below): at 10M events of churn over a million prefixes of four
// tables, 71 bytes an event in all (bench/history).
//
// The chains of a prefix and its more-specifics (Match::kLonger) are found
// through buckets of chain ids by table and the high bits of the address
// (the /16 of IPv4 prefixes, the /32 of IPv6 ones; about 4 bytes a chain
// plus 40 a bucket). The writer only lists a new chain; the next such
// question files the chains listed since the last one (O(1) each, so the
// first one after a full table takes tens of milliseconds), then looks at
// the buckets its prefix spans (one for a /16 or longer IPv4 prefix, 256
// for a /8), or at every bucket when there would be more of those than
// there are buckets, and filters their chains.
//
//   history::Journal j({.max_events = 1000000, .max_age = Duration::Seconds(3600)});
//   uint32_t t = j.TableID({"r1", rib::RibKind::kLocRib, 4});
//   j.Record({{t, prefix, history::Kind::kAnnounce, path}}, Timestamp::Now());
//   auto page = j.History({.tables = {t}, .prefix = prefix, .limit = 100});
//
// Thread safety: every method may be called from any thread; one mutex,
// a leaf, guards the whole journal. Record takes it once per batch, so a
// writer hands over a batch's changes at once; queries hold it while they
// decode at most `limit` events. Writers call Record after releasing their
// table's lock, so the journal never lengthens a table's critical section;
// the events of one table are in the order its single writer made them.
//
// Refuses: max_events 0 (Enabled() is false and Record drops everything);
// a ring beyond 2^32 - 1 events (the limit is clamped there, so that the
// distance between events of a chain fits its 32-bit field); more than
// 2^24 distinct peer or next-hop addresses (later ones are recorded as no
// address) or 255 distinct origin texts (later ones are recorded as empty).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "rib/table.h"
#include "rib/types.h"

namespace vizo::history {

enum class Kind : uint8_t { kAnnounce, kWithdraw };
// "announce" or "withdraw".
std::string_view KindName(Kind k);

struct Options {
  int64_t max_events = 10'000'000;              // 0: off
  Duration max_age = Duration::Seconds(86400);  // zero or negative: no age limit
};

// What a writer hands over: the path's Peer and PathID always, its
// attributes for an announce.
struct Change {
  uint32_t table = 0;  // from TableID
  IPPrefix prefix;
  Kind kind = Kind::kAnnounce;
  rib::Path path;
};

// One event as read back.
struct Event {
  uint64_t seq = 0;
  Timestamp time;
  rib::Key table;
  IPPrefix prefix;
  Kind kind = Kind::kAnnounce;
  // Peer and PathID always; the attributes for an announce (Received is
  // the event's time, Gen 0).
  rib::Path path;
};

enum class Match : uint8_t { kExact, kLonger };

struct Query {
  std::vector<uint32_t> tables;  // the tables to read, any order
  IPPrefix prefix{};             // host bits are ignored
  Match match = Match::kExact;   // kLonger: prefix and its more-specifics
  Timestamp since{};             // zero: no lower bound (inclusive)
  Timestamp until{};             // zero: no upper bound (inclusive)
  uint64_t before = UINT64_MAX;  // only events with seq < before (a cursor)
  size_t limit = 100;
};

// The chains a kLonger question reads at most; more is refused (too_wide).
inline constexpr size_t kMaxLongerPrefixes = 10'000;

struct Page {
  std::vector<Event> events;  // newest first
  bool more = false;          // an older event matches
  uint64_t next_before = 0;   // when more: the `before` of the next page
  // A kLonger question found more than kMaxLongerPrefixes prefixes with
  // events under its prefix in its tables, and read none of them.
  bool too_wide = false;
  Timestamp oldest;  // of the oldest event held; zero when none
};

// Events in sequence order, for followers of the whole journal (the change
// stream, the export): read with Since.
struct EventRun {
  std::vector<Event> events;  // oldest first, consecutive sequences
  uint64_t first_seq = 0;     // of the oldest event held when read
  uint64_t next_seq = 1;      // the next event's sequence when read
};

struct Stats {
  int64_t events = 0;      // held
  int64_t bytes = 0;       // ring, chains, dictionaries
  uint64_t first_seq = 0;  // of the oldest held (next_seq when none)
  uint64_t next_seq = 1;   // the next event's
  Timestamp oldest;        // zero when none held
  int64_t recorded = 0;    // events ever recorded
  int64_t unchanged = 0;   // re-announcements counted by CountUnchanged
};

class Journal {
 public:
  explicit Journal(Options opts);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  bool Enabled() const { return max_events_ > 0; }

  // The id of a table's events; the same key gets the same id.
  uint32_t TableID(const rib::Key& key);
  // The ids given so far to the keys `want` accepts, in the order given.
  std::vector<uint32_t> FindTables(const std::function<bool(const rib::Key&)>& want) const;
  // Records the changes in order, all stamped `now`, and drops what the
  // limits no longer allow.
  void Record(std::span<const Change> changes, Timestamp now);
  // The same for the changes of one table as the table reports them,
  // without a copy of each path.
  void Record(uint32_t table, std::span<const rib::PathChange> changes, Timestamp now);
  void CountUnchanged(int64_t n);
  // Drops events older than max_age before `now` (a periodic task calls it,
  // so an idle journal ages too).
  void Expire(Timestamp now);

  // The events of `q.prefix` (or, kLonger, of the prefixes within it) in
  // `q.tables`, newest first. Costs O(events read + events skipped by the
  // bounds) per chain, plus, for kLonger, the buckets looked at and the
  // chains in them (at most one pass over every bucket).
  Page History(const Query& q) const;
  // Up to `limit` events from sequence `from` on (from the oldest held
  // when `from` is older: compare with the run's first_seq to see a gap).
  // Holds the lock while it decodes them, so callers read in pages of a
  // few thousand at most.
  EventRun Since(uint64_t from, size_t limit) const;

  // `wake` is called after every Record that added events, on the writer's
  // thread, without the journal's lock: it must not block or call back into
  // the journal (it should signal a thread of its own, which then reads
  // with Since). At most kMaxListeners; false beyond. The journal must not
  // be destroyed while a Record may call them.
  static constexpr size_t kMaxListeners = 8;
  bool AddListener(std::function<void()> wake);
  Stats Snapshot() const;

 private:
  struct State;
  template <class C, class F>
  void record(std::span<const C> changes, Timestamp now, F&& split);
  void wakeListeners() const;
  const int64_t max_events_;
  const Duration max_age_;
  std::unique_ptr<State> s_;
  // Written once each before their count is published; read without a
  // lock by writers.
  std::function<void()> listeners_[kMaxListeners];
  std::atomic<size_t> listener_count_{0};
};

}  // namespace vizo::history
