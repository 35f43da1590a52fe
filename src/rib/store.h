// Store: the one in-memory route store of the process.
//
// Holds every Table under its Key (vantage, RIB kind, AFI), the metadata of
// every registered vantage, and each vantage's BGP peer list. Fanout answers
// one address for all vantages at once and says whether they disagree.
//
// Locks: one reader-writer lock for the store's own maps and records; every
// table has its own. The store's lock and a table's are never held together
// (Table releases the read lock before taking the write lock; Fanout
// releases the store lock before it consults any table). Fanout reads its
// tables together through Table::LookupEach, which takes their read locks
// in one global order. Every result is a copy or a
// new container, except the shared Table objects themselves. The store
// updates no metrics and writes no logs.
#pragma once

#include <boost/container/small_vector.hpp>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ip.h"
#include "rib/table.h"
#include "rib/types.h"

namespace vizo::rib {

// The answers of a fan-out, inline for the usual handful of vantages: ten
// answers are a 2 KB block, past the C heap's per-thread cache, whose
// allocation and free took the slow paths on every query.
using AnswerList = boost::container::small_vector<Answer, 16>;

struct FanoutResult {
  AnswerList Answers;  // one per registered vantage, registration order
  bool Disagree = false;
};

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Registers vantage `id` of `kind` ("bmp" or "rpcapi"). A new vantage
  // goes to the end of the registration order and gets an empty peer list;
  // its tables made before (by Table) join its fan-out. Registering an id
  // again keeps its place, tables and peers but resets its metadata: kind
  // as given, session down with no time, no error.
  void Register(const std::string& id, const std::string& kind);
  bool Has(const std::string& id) const;
  // The table of `key`, created when missing (never null), registered
  // vantage or not; a table is never removed.
  std::shared_ptr<rib::Table> Table(const Key& key);
  // Every table made from now on gets the sink `make` returns for its key
  // (null: none); called once, before the first table is made.
  void SetChangeSinks(std::function<std::shared_ptr<ChangeSink>(const Key&)> make);
  // The existing table of `key`, or null; never creates. (BMP sinks and the
  // fan-out use it where a lookup must not create a table.)
  std::shared_ptr<rib::Table> FindTable(const Key& key) const;
  // Every table of vantage `id`, by key.
  std::unordered_map<Key, std::shared_ptr<rib::Table>, KeyHash> Tables(const std::string& id) const;
  // The metadata of every registered vantage, in registration order.
  std::vector<VantageMeta> Vantages() const;
  // Records the vantage's session as up or down. SessionSince is set to
  // now only when the state changes: a repeated report keeps the time of
  // the change. Ignored for an unregistered id.
  void SetSession(const std::string& id, bool up);
  // Sets the vantage's last error text (empty clears it); ignored for an
  // unregistered id.
  void SetError(const std::string& id, const std::string& text);
  // Records peer (state.AFI, state.Peer) as up, with Up set and State
  // "Established" when empty. A peer already up is left as it is (its
  // Since and counts are kept); one down or unknown is replaced by
  // `state`. Ignored for an id that has no peer list (neither registered
  // nor given one by SetPeers).
  void PeerUp(const std::string& id, PeerState state);
  // Records the peer as down: State "Down", Since now, PfxRcvd 0, other
  // fields kept; a peer not seen before is added so. Ignored, as PeerUp,
  // for an id that has no peer list.
  void PeerDown(const std::string& id, const IPAddr& peer, int afi);
  // Replaces the vantage's whole peer list (a poll's view), as given; of
  // two entries for one (AFI, peer) the later wins. Unlike the others this
  // also makes a list for an id not registered (yet).
  void SetPeers(const std::string& id, const std::vector<PeerState>& peers);
  // AFI ascending, then address ascending (zone after no zone). For a
  // "bmp" vantage, PfxRcvd is what its tables hold of each peer: the
  // prefixes with a path from it in the family's adj-in-pre table, else
  // (no pre-policy view of it) adj-in-post, else loc-rib (the Loc-RIB
  // instance). Other vantages' records are as their writers left them.
  std::vector<PeerState> Peers(const std::string& id) const;
  // The longest-prefix match of `addr` in the (rib, afi) table of every
  // registered vantage: one answer per vantage in registration order,
  // Found false where the vantage has no such table or no match, Stale as
  // its table says, Best the first best path (else the first path).
  // Disagree is set when two vantages' answers differ in matched prefix
  // length or the best path's next hop.
  FanoutResult Fanout(RibKind rib, int afi, const IPAddr& addr) const;
  // Table::Settle for every table: the daemon calls it about once a second.
  // The list of tables is copied under the store lock, and each is settled
  // after it is released.
  void Settle() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

std::unique_ptr<Store> NewStore();

}  // namespace vizo::rib
