// The id form of interned texts, for compact storage inside tables.
//
// Every stored text's record lies in one region of address space reserved at
// the first Intern, 8-byte aligned, and its id is its offset there in 8-byte
// units (nothing lies at offset 0, so 0 is the empty text). ByID and ID are
// then arithmetic: reading a stored path's texts back touches no memory,
// where an index from ids to records would cost a cache miss per text on
// every read of a cold path. A table keeps ids instead of IStr pointers,
// which halves the size of a stored path's text fields. Ids stay below 2^31
// (the region holds at most 16 GiB of texts), so a stored path can pack a
// flag beside one. Neither call takes a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "rib/intern.h"

namespace vizo::rib::detail {

struct InternSet;

class TextTable {
 public:
  static uint32_t ID(IStr s) {
    return s.empty() ? 0 : static_cast<uint32_t>((reinterpret_cast<uintptr_t>(s.p_) - Base()) >> 3);
  }
  // The text of an id that ID gave for a text that Intern handed out.
  static IStr ByID(uint32_t id) {
    return id == 0 ? IStr() : IStr(reinterpret_cast<const TextRec*>(Base() + (uintptr_t{id} << 3)));
  }

 private:
  friend IStr vizo::rib::Intern(std::string_view);
  friend void vizo::rib::InternAll(const std::string_view*, IStr*, size_t);
  friend struct InternSet;  // intern.cpp's insert path
  static IStr Make(const TextRec* t) { return IStr(t); }
  // Set once, before the first text is stored; every id reaches a reader
  // after that (an id comes from a text that Intern returned).
  static uintptr_t Base() { return base_.load(std::memory_order_relaxed); }
  static void SetBase(uintptr_t base) { base_.store(base, std::memory_order_relaxed); }

  static inline std::atomic<uintptr_t> base_{0};
};

}  // namespace vizo::rib::detail
