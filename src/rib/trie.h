// Trie: the contents of one table, prefix → Entry, for both address families.
//
// A poller builds one privately and hands it to Table::Replace whole:
//
//   Trie t;
//   t.Append(IPPrefix::MustParse("10.0.0.0/8"), path);  // or t.Insert(prefix, entry)
//   table->Replace(std::move(t));
//
// Prefixes are stored canonical (host bits cleared, zone dropped); an invalid
// prefix is ignored by Insert, Append and Delete and found by nothing. IPv4
// and IPv6 prefixes are held apart; an IPv4-mapped IPv6 prefix is IPv6.
//
// Paths are kept in a compact form (interned texts and addresses as small
// ids), so the getters hand out copies, never references. Not thread-safe:
// a Trie belongs to one thread until a Table takes it over. The design of the
// underlying multibit trie is described in prefix_trie.h.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/ip.h"
#include "rib/types.h"

namespace vizo::rib {

class Trie {
 public:
  Trie();
  ~Trie();
  Trie(Trie&&) noexcept;
  Trie& operator=(Trie&&) noexcept;

  // Adds or overwrites the entry of p. An entry without paths stores nothing
  // (and removes p), since a stored entry always holds a path.
  void Insert(const IPPrefix& p, Entry e);
  // Appends a path to the entry of p, creating the entry.
  void Append(const IPPrefix& p, const Path& path);
  // A copy of the entry stored for exactly p.
  std::optional<Entry> Get(const IPPrefix& p) const;
  // The number of paths stored for exactly p (0 when none), without copying.
  size_t PathCount(const IPPrefix& p) const;
  bool Delete(const IPPrefix& p);
  // The longest stored prefix containing p (copied to *matched) and a copy of
  // its entry.
  std::optional<Entry> LongestMatch(const IPPrefix& p, IPPrefix* matched) const;
  // Every stored prefix within p (p included), ascending address then shorter
  // first; the visitor returns false to stop.
  void WalkSubnets(const IPPrefix& p,
                   const std::function<bool(const IPPrefix&, const Entry&)>& visit) const;
  // Every stored prefix, IPv4 first, each family in walk order.
  void WalkAll(const std::function<bool(const IPPrefix&, const Entry&)>& visit) const;
  size_t Count4() const;
  size_t Count6() const;

  struct Impl;  // entries.h

 private:
  friend class Table;
  Impl& impl();
  std::unique_ptr<Impl> impl_;  // null only after a move
};

}  // namespace vizo::rib
