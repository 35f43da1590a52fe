// Process-wide string interning for path attribute texts.
//
// Many paths carry the same AS path or community list; Intern keeps one copy
// of each distinct text and hands out IStr handles (one pointer) to it, so a
// Path stays small and equal texts compare by pointer. The set only grows: a
// text once interned lives until the process ends. Safe from any thread.
//
//   IStr a = Intern("65001 65002");
//   std::string_view(a) == "65001 65002";  Intern(std::string("65001 65002")) == a
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vizo::rib {

namespace detail {
class TextTable;  // the id form of interned texts (text_table.h)
}

class IStr {
 public:
  constexpr IStr() = default;  // the empty text
  std::string_view view() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT: a text handle reads as text
  bool empty() const { return p_ == nullptr; }
  // Interned texts are unique, so pointer equality is text equality.
  friend bool operator==(IStr a, IStr b) { return a.p_ == b.p_; }
  const std::string* raw() const { return p_; }

 private:
  friend IStr Intern(std::string_view);
  friend class detail::TextTable;
  explicit IStr(const std::string* p) : p_(p) {}
  const std::string* p_ = nullptr;
};

// The one stored copy of `text`; the empty text is returned at once and not stored.
IStr Intern(std::string_view text);
// Number of distinct texts interned so far (for the run-time metrics).
size_t InternedCount();
// Bytes held by interned texts (approximate, for the run-time metrics).
size_t InternedBytes();

}  // namespace vizo::rib
