// The id form of interned texts, for compact storage inside tables.
//
// Every interned text gets a 32-bit id when it is first stored (ids count up
// from 1; 0 is the empty text). A table keeps ids instead of IStr pointers,
// which halves the size of a stored path's text fields. The interned records
// themselves live in chunks of 65536 indexed by id, so ByID is arithmetic on
// a chunk's address (no load of a per-text pointer, which would miss the
// cache on every decoded path), and ID reads the id stored beside the text.
// Chunks are published once and never move or go; neither call takes a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "rib/intern.h"

namespace vizo::rib::detail {

// How an interned text is held. The text comes first, so the IStr that points
// at it also points at the whole record (the struct is standard-layout).
struct InternedText {
  std::string text;
  uint32_t id;
};

class TextTable {
 public:
  static constexpr uint32_t kChunkBits = 16;
  static constexpr uint32_t kChunkSize = 1u << kChunkBits;
  // Ids stay below 2^31, so a stored path can pack a flag beside one.
  static constexpr uint32_t kMaxChunks = 1u << (31 - kChunkBits);

  static uint32_t ID(IStr s) {
    return s.empty() ? 0 : reinterpret_cast<const InternedText*>(s.raw())->id;
  }
  // The text of an id that Intern handed out (to this thread, or to another
  // one before a lock or other synchronization passed the id on).
  static IStr ByID(uint32_t id) {
    if (id == 0) return IStr();
    const InternedText* chunk = chunks_[id >> kChunkBits].load(std::memory_order_acquire);
    return IStr(&chunk[id & (kChunkSize - 1)].text);
  }

 private:
  friend IStr vizo::rib::Intern(std::string_view);
  static IStr Make(const InternedText* t) { return IStr(&t->text); }
  // The storage of id's record, its chunk allocated when needed; the caller
  // constructs the record in it.
  static InternedText* Place(uint32_t id);

  static inline std::atomic<InternedText*> chunks_[kMaxChunks];
};

}  // namespace vizo::rib::detail
