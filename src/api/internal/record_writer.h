// The records of a page (paths, rows, search hits, differences), written in
// one piece with exactly JSONWriter's bytes.
//
// A page of a thousand records is tens of thousands of short parts, and an
// append to the answer for each cost more than the bytes themselves.
// RecordWriter gathers them in a buffer on the stack and appends it to the
// answer when it fills and when the writer goes. On the way:
//   - keys with their separator and indentation are made once per depth
//     (RecordLayout) and copied as whole fixed-size pieces;
//   - an interned text is looked up in a per-thread table of the texts it
//     has seen, so the scan for bytes to escape is paid once per distinct AS
//     path or community list, not once per path;
//   - IPv4 addresses are written in place, others and the whole seconds of
//     time stamps come from per-thread caches (checked against the local
//     zone, so a tzset() is noticed).
//
// Texts that need escaping go through AppendJSONString with the API's
// options, as JSONWriter's do.
//
// Not thread-safe: one writer per record, on the stack. The caches belong
// to the calling thread and are made on its first record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "base/time.h"
#include "rib/intern.h"

namespace vizo::api {

// A fixed part of a record, padded so that it is copied as a whole.
struct Piece {
  static constexpr size_t kSize = 48;
  char bytes[kSize] = {};
  uint8_t len = 0;
  // `s` longer than kSize is cut (no caller makes one).
  static Piece of(std::string_view s);
};

// Records nest no deeper than this in any answer (a path of a difference
// sits at depth 4); the depth of a record is where its opening brace sits.
inline constexpr size_t kRecordDepths = 16;

// The keys of one kind of record, each with what goes before it (the
// opening brace or the comma, the newline and the indentation) and the
// closing brace, for a record whose opening brace sits at `depth`.
template <size_t N>
class RecordLayout {
 public:
  // Keys are our own literals (lower snake case, at most 26 bytes): written
  // unescaped.
  explicit RecordLayout(const std::array<std::string_view, N>& keys) {
    for (size_t d = 0; d < kRecordDepths; d++) {
      for (size_t k = 0; k < N; k++) {
        std::string s(k == 0 ? "{\n" : ",\n");
        s.append(d + 1, ' ').append("\"").append(keys[k]).append("\": ");
        keys_[d][k] = Piece::of(s);
      }
      std::string close = "\n";
      close.append(d, ' ').push_back('}');
      close_[d] = Piece::of(close);
    }
  }
  // depth < kRecordDepths.
  const Piece& key(size_t depth, size_t k) const { return keys_[depth][k]; }
  const Piece& close(size_t depth) const { return close_[depth]; }

 private:
  std::array<std::array<Piece, N>, kRecordDepths> keys_;
  std::array<Piece, kRecordDepths> close_;
};

class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}
  ~RecordWriter() { flush(); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Bytes as they are.
  void put(const char* p, size_t n) {
    if (n > kShort) return putLong(p, n);
    room(kShort);
    copyShort(p_, p, n);
    p_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  void piece(const Piece& piece) {
    room(Piece::kSize);
    std::memcpy(p_, piece.bytes, Piece::kSize);
    p_ += piece.len;
  }
  // The parts of a list whose opening bracket sits at `depth`, as JSONWriter
  // lays it out: before each element "[" or ",", a newline and the
  // element's indentation; after the last, a newline, indentation and "]".
  // An empty list is "[]", written by the caller.
  void listItem(size_t depth, bool first);
  void listEnd(size_t depth);

  // JSON string literals, escaped where needed.
  void text(std::string_view s);
  void text(rib::IStr s) {
    if (s.empty()) return put("\"\"", 2);
    const std::string_view v = s.view();
    if (!plainInterned(s)) return escaped(v);
    quoted(v.data(), v.size());
  }
  // One of our own texts (names of kinds, changes, fields): nothing to escape.
  void literal(std::string_view s) { quoted(s.data(), s.size()); }
  void uint(uint64_t v);
  void boolean(bool v) { v ? put("true", 4) : put("false", 5); }
  // Quoted text forms.
  void addr(const IPAddr& a);
  void prefix(const IPPrefix& p);
  void time(Timestamp t);

  // The answer with everything written so far, for a part written by
  // another writer; this one continues after it.
  std::string& flushed() {
    flush();
    return out_;
  }

 private:
  static constexpr size_t kShort = 64;
  static constexpr size_t kBuf = 4096;

  void room(size_t n) {
    if (static_cast<size_t>(buf_ + kBuf - p_) < n) flush();
  }
  void flush() {
    out_.append(buf_, static_cast<size_t>(p_ - buf_));
    p_ = buf_;
  }
  void putLong(const char* p, size_t n);
  void spaces(size_t n);
  void quoted(const char* p, size_t n) {
    if (n > kShort) return quotedLong(p, n);
    room(kShort + 2);
    *p_++ = '"';
    copyShort(p_, p, n);
    p_ += n;
    *p_++ = '"';
  }
  void quotedLong(const char* p, size_t n);
  void escaped(std::string_view s);
  // Whether a non-empty interned text is its own literal.
  static bool plainInterned(rib::IStr s);
  // Up to kShort bytes, without a call into the library: most parts are a
  // few bytes, and the call cost more than the copy.
  static void copyShort(char* dst, const char* src, size_t n) {
    if (n >= 16) {
      for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(dst + i, src + i, 16);
      std::memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(dst, src, 8);
      std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(dst, src, 4);
      std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0) {
      dst[0] = src[0];
      dst[n / 2] = src[n / 2];
      dst[n - 1] = src[n - 1];
    }
  }

  std::string& out_;
  char buf_[kBuf];
  char* p_ = buf_;
};

}  // namespace vizo::api
