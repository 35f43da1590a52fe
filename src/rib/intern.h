// Process-wide string interning for path attribute texts.
//
// Many paths carry the same AS path or community list; Intern keeps one copy
// of each distinct text and hands out IStr handles (one pointer) to it, so a
// Path stays small and equal texts compare by pointer. The set only grows: a
// text once interned lives until the process ends. Safe from any thread.
//
//   IStr a = Intern("65001 65002");
//   std::string_view(a) == "65001 65002";  Intern(std::string("65001 65002")) == a
//
// Cost: a text already in the set is found without any lock or atomic
// read-modify-write (one probe of a hash slot, one read of the stored text);
// a new text takes its shard's mutex. Stored texts sit in large arenas, each
// behind an 8-byte header, so a handle reads its length and bytes from one
// place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vizo::rib {

namespace detail {
class TextTable;  // the id form of interned texts (text_table.h)

// The header of a stored text; its bytes follow it directly. Eight bytes, so
// that records stay 8-aligned.
struct TextRec {
  uint64_t len;
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};
}  // namespace detail

class IStr {
 public:
  constexpr IStr() = default;  // the empty text
  std::string_view view() const {
    return p_ ? std::string_view(p_->bytes(), p_->len) : std::string_view();
  }
  operator std::string_view() const { return view(); }  // NOLINT: a text handle reads as text
  bool empty() const { return p_ == nullptr; }
  // Interned texts are unique, so pointer equality is text equality.
  friend bool operator==(IStr a, IStr b) { return a.p_ == b.p_; }
  const void* raw() const { return p_; }

 private:
  friend IStr Intern(std::string_view);
  friend class detail::TextTable;
  explicit IStr(const detail::TextRec* p) : p_(p) {}
  const detail::TextRec* p_ = nullptr;
};

// The one stored copy of `text`; the empty text is returned at once and not stored.
IStr Intern(std::string_view text);
// Intern of each of `n` texts into out[0..n). Equal to n calls of Intern, but
// the lookups of texts already in the set overlap their memory reads: a
// caller with several texts in hand (the AS path, communities and large
// communities of one UPDATE) pays about one cache miss for all of them
// instead of one per text.
void InternAll(const std::string_view* texts, IStr* out, size_t n);
// Number of distinct texts interned so far (for the run-time metrics).
size_t InternedCount();
// Bytes held by the interning set: stored texts with their headers and hash
// slots, including the smaller slot arrays that growth retired (for the
// run-time metrics).
size_t InternedBytes();

}  // namespace vizo::rib
