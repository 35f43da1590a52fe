// Cursor: the one way the BMP/BGP decoder reads bytes.
//
// A Cursor is a bounded, forward-only view of a byte span. Every read says
// whether it succeeded; a read past the end fails and leaves the cursor where
// it was, so a truncated or lying length field becomes a decode error, never
// an out-of-bounds read. take(n) hands out a child cursor of exactly n bytes
// and moves the parent past them: a length-prefixed structure is decoded from
// its child, and whatever the child leaves unread cannot spill into the next
// structure.
//
//   Cursor c(bytes);
//   uint16_t len;
//   Cursor body;
//   if (!c.u16(len) || !c.take(len, body)) return Malformed();
//
// Cursors never own memory; the span they view must outlive them. Numbers are
// read in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vizo::bmp::wire {

class Cursor {
 public:
  constexpr Cursor() = default;
  constexpr explicit Cursor(std::span<const uint8_t> b) : b_(b) {}

  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  // The unread bytes.
  std::span<const uint8_t> rest() const { return b_; }

  [[nodiscard]] bool u8(uint8_t& v) {
    if (b_.empty()) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  [[nodiscard]] bool u16(uint16_t& v) {
    if (b_.size() < 2) return false;
    v = static_cast<uint16_t>(b_[0] << 8 | b_[1]);
    b_ = b_.subspan(2);
    return true;
  }
  [[nodiscard]] bool u32(uint32_t& v) {
    if (b_.size() < 4) return false;
    v = uint32_t{b_[0]} << 24 | uint32_t{b_[1]} << 16 | uint32_t{b_[2]} << 8 | uint32_t{b_[3]};
    b_ = b_.subspan(4);
    return true;
  }
  [[nodiscard]] bool u64(uint64_t& v) {
    uint32_t hi, lo;
    if (b_.size() < 8) return false;
    (void)u32(hi);
    (void)u32(lo);
    v = uint64_t{hi} << 32 | lo;
    return true;
  }
  // A child cursor over the next n bytes; the parent moves past them.
  [[nodiscard]] bool take(size_t n, Cursor& child) {
    if (b_.size() < n) return false;
    child = Cursor(b_.first(n));
    b_ = b_.subspan(n);
    return true;
  }
  // The next n bytes as a span; the parent moves past them.
  [[nodiscard]] bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (b_.size() < n) return false;
    out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  [[nodiscard]] bool skip(size_t n) {
    if (b_.size() < n) return false;
    b_ = b_.subspan(n);
    return true;
  }
  // Copies exactly out.size() bytes.
  [[nodiscard]] bool copy(std::span<uint8_t> out) {
    if (b_.size() < out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) out[i] = b_[i];
    b_ = b_.subspan(out.size());
    return true;
  }
  // The next byte without consuming it.
  [[nodiscard]] bool peek(uint8_t& v) const {
    if (b_.empty()) return false;
    v = b_[0];
    return true;
  }

 private:
  std::span<const uint8_t> b_;
};

}  // namespace vizo::bmp::wire
