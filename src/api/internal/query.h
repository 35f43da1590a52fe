// Request parsing shared by the endpoints: URL decoding and the lookup
// parameters ip, prefix, rib and afi.
//
// URL rules are those of Go's net/url, which our clients' expectations and the
// router's raw-versus-decoded matching are built on:
//   - a path is percent-decoded with every %XX accepted and '+' kept; a
//     malformed escape is an error;
//   - a query is form-decoded: pairs split at '&', '+' is a space, a pair
//     holding ';' or a malformed escape is dropped;
//   - the standard escaping of a decoded path escapes everything but letters,
//     digits, "-_.~" and "$&+,/:;=@", with upper-case hex.
// Every decoder reads its input through bounds-checked indexing only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "rib/types.h"

namespace vizo::api {

// Percent-decoding of a path (or one segment of it).
std::optional<std::string> unescapePath(std::string_view s);
// Why unescapePath refuses `s`, in the words of Go's net/url: `invalid URL
// escape "%zz"` for its first bad escape (the rest of `s` when shorter than
// three bytes); "" when it does not.
std::string pathEscapeError(std::string_view s);
// Form decoding of one query key or value.
std::optional<std::string> unescapeQuery(std::string_view s);
// The standard escaping of a decoded path.
std::string escapePath(std::string_view path);

// Every decoded pair of a query, in order, repeated keys kept (for the
// parameters that may repeat).
std::vector<std::pair<std::string, std::string>> queryPairs(std::string_view raw_query);

// The decoded query: for each key, the first value only.
class Params {
 public:
  static Params Parse(std::string_view raw_query);
  // The first value of `key`; "" when absent (an empty value counts as absent).
  std::string_view Get(std::string_view key) const;
  void Drop(std::string_view key);

 private:
  std::vector<std::pair<std::string, std::string>> first_;  // in first-seen order
};

struct Query {
  IPAddr addr;                     // the address to look up
  std::optional<IPPrefix> prefix;  // the prefix as written (host bits kept)
  rib::RibKind rib = rib::RibKind::kLocRib;
  int afi = 4;
};

// The lookup parameters, checked in order: ip, then prefix, then rib, then
// afi; the first failure is the error, whose text is the 400 message.
Result<Query> query(const Params& params);

}  // namespace vizo::api
