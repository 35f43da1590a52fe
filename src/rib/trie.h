// Trie: prefix → Entry, one binary trie per address family.
// (Placeholder interface; the implementation file documents the design.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/ip.h"
#include "rib/types.h"

namespace vizo::rib {

// Prefixes are stored canonical (host bits cleared, zone dropped); an invalid
// prefix is ignored by Insert/Delete and found by nothing. IPv4-mapped IPv6
// prefixes are IPv6.
class Trie {
 public:
  Trie();
  ~Trie();
  Trie(Trie&&) noexcept;
  Trie& operator=(Trie&&) noexcept;

  void Insert(const IPPrefix& p, Entry e);  // add or overwrite
  const Entry* Get(const IPPrefix& p) const;
  Entry* GetMutable(const IPPrefix& p);
  bool Delete(const IPPrefix& p);
  // Longest stored prefix containing p.
  const Entry* LongestMatch(const IPPrefix& p, IPPrefix* matched) const;
  // Every stored prefix within p (p included), ascending address then shorter
  // first; the visitor returns false to stop.
  void WalkSubnets(const IPPrefix& p,
                   const std::function<bool(const IPPrefix&, const Entry&)>& visit) const;
  // Every stored prefix, IPv4 first.
  void WalkAll(const std::function<bool(const IPPrefix&, Entry&)>& visit);
  size_t Count4() const;
  size_t Count6() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vizo::rib
