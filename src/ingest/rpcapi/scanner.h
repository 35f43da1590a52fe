// The one pass over a JSON value that the answer decoder is built on, with
// the rules and error texts of Go's encoding/json scanner (see answer.h for
// what the decoder makes of them).
//
// A Scanner reads one value over a bounded view: every read checks the end,
// no length in the body is trusted, nesting is bounded by kMaxDepth without
// recursion in skipValue. The first syntax error stops it (syntaxErr, or eof
// for a value cut short); the first type error is only recorded (typeErr) and
// the value is still checked to its end, since a syntax error wins. Not
// thread-safe; a Scanner lives for one decoding call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace vizo::rpcapi::detail {

inline constexpr size_t kMaxDepth = 10000;

inline bool isWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // Strings read into string_views are unescaped in place in `s`; those
  // that outgrow their literal go to `spill`, which must outlive the views.
  Scanner(char* s, size_t n, std::deque<std::string>& spill) : s_(s, n), mut_(s), spill_(&spill) {}

  bool eof() const { return eof_; }
  const std::string& syntaxErr() const { return syntax_; }
  const std::string& typeErr() const { return type_; }
  size_t pos() const { return i_; }
  std::string_view text(size_t from, size_t to) const { return s_.substr(from, to - from); }
  void advance() { i_++; }

  void ws() {
    while (i_ < s_.size() && isWS(s_[i_])) i_++;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  bool failEOF() {
    eof_ = true;
    return false;
  }
  bool failSyntax(std::string msg) {
    syntax_ = std::move(msg);
    return false;
  }
  // A syntax error at the current byte, in Go's words.
  bool failChar(const char* context);
  void typeError(char found, std::string_view into, std::string_view type,
                 std::string_view literal = {});

  // A string at s_[i_] == '"'; decoded into *out unless out is null.
  bool readString(std::string* out);

  // The rest of a string literal from s_[j] on, appended to *out.
  bool readStringFrom(size_t j, std::string* out);

  // A string at s_[i_] == '"', unescaped over its own literal in the
  // writable body: writing never overtakes reading, since every escape is
  // longer than what it stands for. Only an invalid UTF-8 byte grows (to
  // U+FFFD); when there is no room for that, the string is finished in a copy
  // of its own in `spill`.
  bool readStringInPlace(std::string_view& out, std::deque<std::string>& spill);

  // The end of the run of bytes from j on that stand for themselves.
  size_t plainRun(size_t j) const {
    while (j < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      j++;
    }
    return j;
  }

  // The escape at s_[k] == '\\': the rune it stands for, and in `next` the
  // index after it.
  bool unescape(size_t k, size_t& next, char32_t& r);

  // UTF-8 of a rune that is not a surrogate; its length.
  static size_t encodeRune(char* p, char32_t r);

  // Bytes from `from` to the closing quote of a string (or to the end).
  size_t literalLength(size_t from) const;

  bool peekHex4(size_t at, char32_t& r) const;

  bool hex4(size_t at, char32_t& r);

  // -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)? ; the literal is returned.
  bool readNumber(std::string_view* lit);

  bool readLiteral();

  // Any value, checked and skipped, without recursion. `depth` counts the
  // containers around it.
  bool skipValue(size_t depth);

  // A string, number or literal; the string is decoded into *str and the
  // number's literal returned in *lit when asked for.
  bool scalar(std::string* str, std::string_view* lit);

  // An object at s_[i_] == '{'; `member` reads each member's value.
  bool object(size_t depth, const std::function<bool(const std::string&, size_t)>& member);

  // An array at s_[i_] == '['; `element` reads each element, at its first
  // byte, given the element's depth.
  bool array(size_t depth, const std::function<bool(size_t)>& element);

  // One value, at its first byte, into a text field.
  bool stringField(std::string& dst, std::string_view into, size_t depth);

  // The same into a text that stays in the body (in-place decoders only).
  bool stringField(std::string_view& dst, std::string_view into, size_t depth);

  // One value, at its first byte, into an integer field.
  bool intField(int64_t& dst, std::string_view into, size_t depth);

  // Skips one value inside a container (its end is judged by the container).
  bool skipInner(size_t depth);

 private:
  std::string_view s_;
  char* mut_ = nullptr;
  std::deque<std::string>* spill_ = nullptr;
  size_t i_ = 0;
  bool eof_ = false;
  std::string syntax_;
  std::string type_;
};

// Watches a body arrive and says when the first JSON value is complete, so
// the transfer can stop there (a switch that streams garbage after a valid
// answer, or never closes, must not hold a poll). It only tracks strings and
// brackets; the Scanner judges the syntax.
class valueEnd {
 public:
  // Feeds the next bytes; true once the value ended within what was fed.
  bool Feed(std::string_view chunk);
  bool Done() const { return done_; }

 private:
  enum class St : uint8_t { kStart, kContainer, kString, kEscape, kScalar };
  St st_ = St::kStart;
  St inner_ = St::kContainer;  // where a string returns to
  uint64_t depth_ = 0;
  bool done_ = false;
};

}  // namespace vizo::rpcapi::detail
