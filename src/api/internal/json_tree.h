// Another member's JSON answer, read into a tree with limits and written
// back in this daemon's own layout.
//
// Bodies from other members come off the network: ReadTree refuses more
// than `max_bytes`, nesting deeper than `max_depth`, more than `max_values`
// values in all, duplicate keys and anything after the value, so that a
// broken or hostile member costs a bounded amount of memory and time and
// never a crash. Scanning follows the switch client's JSON rules (invalid
// UTF-8 becomes U+FFFD), so every string written back is valid.
//
// WriteTree renders a tree with JSONWriter: objects keep their keys in the
// order read, numbers their literal, strings are escaped as the writer
// escapes ours. A tree read from this daemon's own answer is written back
// byte for byte.
//
// Trees are plain values; nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/internal/json.h"
#include "base/result.h"

namespace vizo::api {

struct Tree {
  struct Member;
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a string's value, or a number's literal
  std::vector<Tree> items;
  std::vector<Member> members;  // in the order read

  bool Is(Kind k) const { return kind == k; }
  // The member `key` of an object; null when absent or not an object.
  const Tree* Find(std::string_view key) const;
  Tree* Find(std::string_view key);
};

struct Tree::Member {
  std::string first;  // the key
  Tree second;
};

struct TreeLimits {
  size_t max_bytes = 32 << 20;
  size_t max_depth = 16;
  size_t max_values = 1 << 20;
};

Result<Tree> ReadTree(std::string_view body, const TreeLimits& limits = {});
void WriteTree(JSONWriter& w, const Tree& t);

}  // namespace vizo::api
