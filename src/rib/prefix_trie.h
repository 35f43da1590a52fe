// PrefixTrie<N>: a map from prefixes of N-byte keys (4: IPv4, 16: IPv6) to
// 32-bit values, with exact get, insert, erase, longest-prefix match and the
// ordered subnet walk. The design is described at the top of trie.cpp.
//
// Internal to the route store: Trie and Table build on it, tests and
// benchmarks use it directly. Not thread-safe; the owning table's lock guards
// it. Keys must be canonical for their length (bits past the length clear)
// and lengths lie in [0, 8N]; the callers (trie.h) make them so.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vizo::rib::detail {

// A non-owning reference to a callable, for visitors that must not cost an
// allocation per walk.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit, like std::function
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

template <int N>
class PrefixTrie {
  static_assert(N == 4 || N == 16);

 public:
  using Key = std::array<uint8_t, N>;
  static constexpr int kBits = 8 * N;
  // Visitor of walks: (key, length, value) → false to stop. It must not
  // change the trie.
  using Visit = FunctionRef<bool(const Key&, int, uint32_t)>;

  PrefixTrie();
  ~PrefixTrie();
  PrefixTrie(PrefixTrie&& o) noexcept;
  PrefixTrie& operator=(PrefixTrie&& o) noexcept;
  PrefixTrie(const PrefixTrie&) = delete;
  PrefixTrie& operator=(const PrefixTrie&) = delete;

  // The value of exactly (k, len), or null. Returned pointers stay valid until
  // the next Insert or Erase.
  uint32_t* Find(const Key& k, int len);
  const uint32_t* Find(const Key& k, int len) const;
  // The value slot of (k, len); when absent it is added holding v and
  // *inserted is set.
  uint32_t* Insert(const Key& k, int len, uint32_t v, bool* inserted);
  // Removes (k, len); its value goes to *old. False when absent.
  bool Erase(const Key& k, int len, uint32_t* old);
  // The longest stored prefix of length ≤ maxlen that contains k.
  bool Longest(const Key& k, int maxlen, int* mlen, uint32_t* v) const;
  // Visits, in ascending address and then ascending length, every stored
  // prefix that lies within (range, rlen) (null: everything) and is not
  // before (from, flen) in that order (null: no bound). False when the
  // visitor stopped the walk.
  bool Walk(const Key* range, int rlen, const Key* from, int flen, Visit f) const;

  size_t size() const { return count_; }
  // Bytes held (nodes, leaves, arrays), for benchmarks and metrics.
  size_t MemoryBytes() const;
  // Verifies every structural invariant; for tests.
  bool Check(std::string* why) const;

 private:
  struct Node;
  struct Leaf;

  uint32_t NewNode(const Key& k, int depth);
  void FreeNode(uint32_t ni);
  uint32_t NewLeaf(const Key& k, int len, uint32_t v);
  void FreeLeaf(uint32_t li);
  uint32_t* PutValue(uint32_t ni, unsigned idx, uint32_t v);
  void PutKid(uint32_t ni, unsigned octet, uint32_t ref);
  void DropValue(uint32_t ni, unsigned idx);
  void DropKid(uint32_t ni, unsigned octet);
  void Attach(uint32_t ni, uint32_t ref);
  uint32_t* Place(uint32_t ni, const Key& k, int len, uint32_t v);
  bool WalkRef(uint32_t ref, const Key* rk, int rl, const Key* fk, int fl, const Visit& f) const;
  bool WalkNode(uint32_t ni, const Key* rk, int rl, const Key* fk, int fl, const Visit& f) const;
  bool CheckNode(uint32_t ni, size_t* prefixes, size_t* nodes, size_t* leaves,
                 std::string* why) const;

  std::vector<Node> nodes_;  // [0] is the root
  std::vector<Leaf> leaves_;
  std::vector<uint32_t> free_nodes_;
  std::vector<uint32_t> free_leaves_;
  size_t count_ = 0;
};

extern template class PrefixTrie<4>;
extern template class PrefixTrie<16>;

}  // namespace vizo::rib::detail
