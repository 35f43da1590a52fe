#include "rib/intern.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

#include "rib/text_table.h"

namespace vizo::rib {
namespace {

using detail::InternedText;
using detail::TextTable;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  size_t operator()(const InternedText* t) const { return (*this)(std::string_view(t->text)); }
};
struct TextEq {
  using is_transparent = void;
  static std::string_view V(std::string_view s) { return s; }
  static std::string_view V(const InternedText* t) { return t->text; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return V(a) == V(b);
  }
};

// Sharded so that writers of different texts rarely meet on one mutex.
constexpr size_t kShards = 64;
struct alignas(64) Shard {
  std::mutex mu;
  std::unordered_set<const InternedText*, TextHash, TextEq> set;  // guarded by mu
};

std::array<Shard, kShards>& Shards() {
  // Never destroyed: IStr handles stay valid through static destruction.
  static auto* shards = new std::array<Shard, kShards>();
  return *shards;
}

std::atomic<uint32_t> g_next_id{1};
std::atomic<size_t> g_count{0};
std::atomic<size_t> g_bytes{0};
std::mutex g_chunk_mu;

}  // namespace

detail::InternedText* detail::TextTable::Place(uint32_t id) {
  const uint32_t c = id >> kChunkBits;
  InternedText* chunk = chunks_[c].load(std::memory_order_acquire);
  if (chunk == nullptr) {
    std::lock_guard lock(g_chunk_mu);
    chunk = chunks_[c].load(std::memory_order_acquire);
    if (chunk == nullptr) {
      // Raw storage; records are constructed one by one as ids are handed
      // out. Pages are touched only as they fill.
      chunk = static_cast<InternedText*>(::operator new(kChunkSize * sizeof(InternedText)));
      chunks_[c].store(chunk, std::memory_order_release);
    }
  }
  return &chunk[id & (kChunkSize - 1)];
}

IStr Intern(std::string_view text) {
  if (text.empty()) return IStr();
  const size_t h = TextHash()(text);
  Shard& sh = Shards()[(h >> 20) % kShards];
  std::lock_guard lock(sh.mu);
  if (auto it = sh.set.find(text); it != sh.set.end()) return TextTable::Make(*it);
  const uint32_t id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  // 2^31 distinct texts would take far more memory than any host has.
  if (id >= TextTable::kMaxChunks * TextTable::kChunkSize) std::abort();
  auto* t = new (TextTable::Place(id)) InternedText{std::string(text), id};
  sh.set.insert(t);
  g_count.fetch_add(1, std::memory_order_relaxed);
  // The record, the text's heap buffer when it does not fit inline, and the
  // set's node and bucket.
  size_t bytes = sizeof(InternedText) + 32;
  if (t->text.capacity() > 15) bytes += t->text.capacity() + 1;
  g_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return TextTable::Make(t);
}

size_t InternedCount() {
  return g_count.load(std::memory_order_relaxed);
}
size_t InternedBytes() {
  return g_bytes.load(std::memory_order_relaxed);
}

}  // namespace vizo::rib
