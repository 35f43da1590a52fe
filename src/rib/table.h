// Table: the routes of one vantage for one RIB kind and one address family.
//
// A map from prefix to Entry (the paths known for that prefix) held in a
// prefix trie, with the time of the last change and two flags: stale (the
// feed behind the table may be out of date) and eor (the table is complete).
//
// Thread safety: every method may be called from any thread. Each table has
// its own reader-writer lock that does not starve writers; methods take it on
// entry and release it on return and never call out while holding it. Reads
// hand out copies made under the lock. Stale, EOR and Updated read values
// that writers set under the write lock, without taking it themselves.
//
// Costs: Upsert, Remove, Get and Lookup touch a handful of cache lines (see
// prefix_trie.cpp); Subnets walks only the range, from its cursor on; Sweep holds
// the write lock for one pass over every entry; Replace holds it for a swap
// and frees the old contents after releasing it.
//
// Writers: BMP sinks change tables path by path (Upsert, Remove, Sweep); the
// poller builds a whole Trie without any lock and installs it with Replace.
// Lookups are fastest after Settle (see there), which writers leave to their
// owner so that no write pays for the index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "rib/trie.h"
#include "rib/types.h"

namespace vizo::rib {

namespace detail {
struct Slot;
}

// One stored prefix as Table::Scan shows it: the fields a filter reads,
// without decoding the paths; Decode makes the copies a read hands out.
// Valid only inside the visit.
class ScanEntry {
 public:
  struct Fields {
    IStr ASPath, Communities, LargeCommunities;  // equal texts are the same handle
    // The texts' ids: equal for equal texts, 0 for the empty text, below
    // 2^31 (see text_table.h); a key as small as a text's handle is wide.
    uint32_t ASPathID, CommunitiesID, LargeCommunitiesID;
  };
  uint32_t Count() const;
  Fields At(uint32_t i) const;
  void Decode(uint32_t i, Path* out) const;
  void DecodeAll(PathList* out) const;
  // The entry's place in the table's storage, the same in Scan and
  // ScanStorage while it is stored (a removed entry's place is reused).
  uint32_t Place() const { return id_; }

 private:
  friend class Table;
  ScanEntry(const Trie::Impl& im, const detail::Slot& slot, uint32_t id)
      : im_(im), slot_(slot), id_(id) {}
  const Trie::Impl& im_;
  const detail::Slot& slot_;
  uint32_t id_;
};

struct LookupResult {
  IPPrefix Matched;
  PathList Paths;
};

struct SubnetsPage {
  std::vector<Row> Rows;
  IPPrefix Next;  // the first prefix not returned; invalid when none
  bool More = false;
};

// One item of Table::UpsertBatch.
struct PathUpsert {
  IPPrefix Prefix;
  Path P;
};

// One change a table reports to its ChangeSink: a path that appeared or
// whose attributes changed (the new path), or a path that went (Peer and
// PathID set, nothing else).
struct PathChange {
  IPPrefix Prefix;
  bool Withdrawn = false;
  Path P;
};

// Where a table reports its changes (the change journal). Called on the
// writer's thread after the table's lock is released, once per write call
// with that call's changes in order; a re-upsert with the attributes already
// stored (whatever its receive time and session generation) is no change and
// only counted. Replace reports the difference between the old and the new
// contents once they are installed (see there).
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  virtual void Changed(std::span<const PathChange> changes) = 0;
  virtual void Unchanged(int64_t n) = 0;
};

class Table {
 public:
  Table();
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Replace the path with the same Peer (family, bits and zone) and PathID in
  // place, or append it; sets updated to now (also for an invalid prefix,
  // which is stored nowhere).
  void Upsert(const IPPrefix& prefix, const Path& path);
  // Upserts each in order, as Upsert would, under one write-lock
  // acquisition; sets updated once. Same results as calling Upsert for
  // each; an empty batch changes nothing.
  void UpsertBatch(std::span<const PathUpsert> batch);
  // Removes the first path of this peer and path id; false when none.
  bool Remove(const IPPrefix& prefix, const IPAddr& peer, uint32_t path_id);
  // Installs `contents` whole: updated = now, stale = false, eor = true.
  // Every entry in it must hold at least one path. With a sink, it then
  // reports the difference to it, path by path as Upsert keys them (a
  // path of the new contents that is new or whose attributes differ is an
  // announce, one that is gone a withdrawal; equal ones are not counted as
  // re-announcements), on the caller's thread after the install: readers
  // see the new contents at once and wait for no part of it, writers wait
  // at most one step of a few thousand prefixes. Costs about one read of
  // both contents (a second or so per million prefixes).
  void Replace(Trie&& contents);

  std::optional<PathList> Get(const IPPrefix& prefix) const;
  // Longest-prefix match of the host prefix of `addr` (zone dropped).
  std::optional<LookupResult> Lookup(const IPAddr& addr) const;
  // Lookup of one address in n tables at once, into the answers of a
  // fan-out: where tables[i] matches, *out[i] gets Found, Matched and the
  // paths (appended to its Paths, which the caller leaves empty); where it
  // does not, or tables[i] is null, *out[i] is left as it is. Decoding
  // straight into the answers spares a copy of every path. The tables'
  // cache misses overlap instead
  // of adding up, so a handful of tables cost little more than one. Holds
  // the read locks of up to 16 tables together, taken in address order (no
  // other reader holds more than one table lock, and a writer only ever one).
  static void LookupEach(const Table* const* tables, size_t n, const IPAddr& addr,
                         Answer* const* out);
  // One page of the prefixes within `range` in walk order (address, then
  // shorter first), starting at `cursor` (invalid = from the start). A
  // negative limit returns everything.
  SubnetsPage Subnets(const IPPrefix& range, const IPPrefix& cursor, int limit) const;
  // Removes this peer's paths with Gen < gen; returns how many.
  int64_t Sweep(const IPAddr& peer, uint64_t gen);
  // Brings the table's lookup index up to date with its contents. Lookups
  // answer the same either way: a change only marks the index's part for
  // the addresses it covers stale (the trie answers there, more slowly)
  // and Settle rebuilds those parts. The owner of the writes calls it when
  // a burst of them is over (End-of-RIB, after Replace) and a periodic task
  // about once a second. Costs one read-lock acquisition when nothing
  // changed; otherwise it builds under the read lock and installs under the
  // write lock, each step a few dozen /16s (tens of microseconds), so
  // writers and readers go on between steps; a full IPv4 table settles in
  // tens of milliseconds. Calls on one table run one at a time.
  void Settle();

  // Reports every later change to `sink` (null: none). Set before the table
  // is written or shared; a table without a sink does no work for it.
  void SetChangeSink(std::shared_ptr<ChangeSink> sink);

  // out[i] = the number of prefixes holding at least one path from
  // peers[i] (address, zone included), under one read lock. Kept as counts
  // by the writes (Upsert, Remove, Sweep, Replace), so the cost is a hash
  // lookup per peer, whatever the table's size.
  void PeerPrefixes(std::span<const IPAddr> peers, int64_t* out) const;
  int64_t Size() const;  // prefixes, not paths
  // Bytes the contents hold in 2 MiB regions taken from the system. Only
  // Replace gives them back; a Sweep that empties the table keeps them for
  // the next contents.
  size_t RegionBytes() const;
  Timestamp Updated() const;
  bool Stale() const;
  void SetStale(bool v);
  bool EOR() const;
  void SetEOR(bool v);

  // Visits, in listing order, the stored prefixes within `range` that are
  // not before `from` (invalid: from the start of the range), at most
  // `budget` of them, under one read-lock acquisition: a reader that walks a
  // whole table calls it again from the returned prefix, so writers wait at
  // most one step. visit(prefix, entry) returns false to stop at that
  // prefix. Returns the prefix to go on from (the one whose visit returned
  // false, or the first one not visited), invalid when the range is done.
  // A `from` of the other address family than the range's visits nothing.
  // The visitor must not call into this table. With `only` given, an entry
  // whose Place() is below only.size() and marked 0 there is passed over
  // without being read (it counts to the budget).
  IPPrefix Scan(const IPPrefix& range, const IPPrefix& from, size_t budget,
                const std::function<bool(const IPPrefix&, const ScanEntry&)>& visit,
                std::span<const uint8_t> only = {}) const;
  // Visits the entries in storage order (no prefix order) from storage
  // place `from`, at most `budget` places per call under one read-lock
  // acquisition: a pass that needs to know which entries hold what, not
  // where, reads the table's memory in sequence. visit returns false to
  // stop before that entry. Returns the place to go on from; nullopt when
  // the storage is done.
  std::optional<uint32_t> ScanStorage(uint32_t from, size_t budget,
                                      const std::function<bool(const ScanEntry&)>& visit) const;

 private:
  struct State;
  // The work under the write lock; the public calls report to the sink.
  bool removeLocked(const IPPrefix& prefix, const IPAddr& peer, uint32_t path_id);
  int64_t sweepLocked(const IPAddr& peer, uint64_t gen, std::vector<PathChange>* gone);
  // Replace's report, given the contents it took out (replace_diff.cpp).
  void reportReplaced(Trie& old, ChangeSink& sink) const;
  std::unique_ptr<State> s_;
};

std::shared_ptr<Table> NewTable();

}  // namespace vizo::rib
