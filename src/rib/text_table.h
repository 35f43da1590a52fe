// The id form of interned texts, for compact storage inside tables.
//
// Every interned text gets a 32-bit id when it is first stored (ids count up
// from 1; 0 is the empty text). A table keeps ids instead of IStr pointers,
// which halves the size of a stored path's text fields. The id index lives in
// chunks of 65536 record pointers, so ByID is one load from a chunk found by
// arithmetic, and the record it gives holds the text inline (no further
// pointer to chase); ID reads the id stored in the record's header. Chunks
// are published once and never move or go; neither call takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "rib/intern.h"

namespace vizo::rib::detail {

struct InternSet;

class TextTable {
 public:
  static constexpr uint32_t kChunkBits = 16;
  static constexpr uint32_t kChunkSize = 1u << kChunkBits;
  // Ids stay below 2^31, so a stored path can pack a flag beside one.
  static constexpr uint32_t kMaxChunks = 1u << (31 - kChunkBits);

  static uint32_t ID(IStr s) { return s.empty() ? 0 : s.p_->id; }
  // The text of an id that Intern handed out (to this thread, or to another
  // one before a lock or other synchronization passed the id on).
  static IStr ByID(uint32_t id) {
    if (id == 0) return IStr();
    const TextRec* const* chunk = chunks_[id >> kChunkBits].load(std::memory_order_acquire);
    return IStr(chunk[id & (kChunkSize - 1)]);
  }

 private:
  friend IStr vizo::rib::Intern(std::string_view);
  friend void vizo::rib::InternAll(const std::string_view*, IStr*, size_t);
  friend struct InternSet;  // intern.cpp's insert path
  static IStr Make(const TextRec* t) { return IStr(t); }
  // Records `rec` as the text of `id`, allocating the id's chunk when needed.
  static void Place(uint32_t id, const TextRec* rec);

  static inline std::atomic<const TextRec**> chunks_[kMaxChunks];
};

}  // namespace vizo::rib::detail
