// PageBuffer: a growable byte buffer in an anonymous mapping of its own, for
// the one large buffer of a poll (the answer body of a full table).
//
// Why not std::string: a string that outgrows its capacity copies itself, so
// for a moment it exists twice, and freeing it is all or nothing. Here growth
// moves page tables (mremap) instead of bytes, untouched capacity costs
// address space only, and the pages of text already parsed can be given back
// one stretch at a time while the rest is still in use, so a poll never holds
// a full table's text beside the table it builds from it.
//
// Released bytes are gone: their pages are freed and made inaccessible, so a
// stray read faults at once instead of seeing stale or zeroed text. A buffer that has released
// pages no longer grows.
//
// Thread safety: none; one owner at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace vizo::rpcapi::detail {

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& o) noexcept;
  PageBuffer& operator=(PageBuffer&& o) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Makes room for `n` bytes in all (capacity, not size). False when the
  // memory cannot be mapped, or after Release.
  [[nodiscard]] bool Reserve(size_t n);
  // Appends, growing as needed. False as Reserve.
  [[nodiscard]] bool Append(std::string_view bytes);

  char* data() { return p_; }
  const char* data() const { return p_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {p_, size_}; }

  // Frees the whole pages inside `done`, which must lie within the buffer
  // and never be read again; the partial pages at its ends stay. Releasing
  // the same bytes twice is harmless.
  void Release(std::string_view done);
  // Frees everything; the buffer is empty and can grow again.
  void Clear();

 private:
  char* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  bool released_ = false;
};

}  // namespace vizo::rpcapi::detail
