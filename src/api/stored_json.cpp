/*
 * Copies a stored event line into a JSONWriter by parsing it, checking the whole tree and only
 * then writing. Because the check comes first, a refused line returns false with nothing written
 * to the writer.
 */
#include "api/internal/stored_json.h"

#include <boost/json.hpp>

namespace vizo::api {
namespace {

namespace json = boost::json;

// Recurses without a depth check and turns unlisted kinds, doubles included, into null, so call it
// only on a value writableJSON has accepted.
void Write(JSONWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object:
      w.BeginObject();
      for (const auto& kv : v.get_object()) {
        w.Key(std::string_view(kv.key().data(), kv.key().size()));
        Write(w, kv.value());
      }
      w.EndObject();
      break;
    case json::kind::array:
      w.BeginArray();
      for (const json::value& el : v.get_array()) Write(w, el);
      w.EndArray();
      break;
    case json::kind::string:
      w.String(std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case json::kind::int64:
      w.Int(v.get_int64());
      break;
    // The parser picks this kind only for integers above the int64 range, such as
    // 9223372036854775808.
    case json::kind::uint64:
      w.Uint(v.get_uint64());
      break;
    case json::kind::bool_:
      w.Bool(v.get_bool());
      break;
    default:
      w.Null();
      break;
  }
}

}  // namespace

bool writableJSON(const json::value& v, int depth) {
  if (depth > kMaxStoredDepth) return false;
  switch (v.kind()) {
    case json::kind::object:
      for (const auto& kv : v.get_object()) {
        // Keys are written unescaped: ours are lower snake case.
        if (kv.key().empty()) return false;
        for (char c : kv.key()) {
          // "as_path2" passes; "Peer" or "a-b" refuses the whole line.
          if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
        }
        if (!writableJSON(kv.value(), depth + 1)) return false;
      }
      return true;
    case json::kind::array:
      for (const json::value& el : v.get_array()) {
        if (!writableJSON(el, depth + 1)) return false;
      }
      return true;
    case json::kind::double_:
      return false;  // no event form holds one
    default:
      return true;
  }
}

bool storedEventJSON(JSONWriter& w, std::string_view line) {
  json::parse_options opt;
  // Stops the parser on deep nesting, before the recursive functions see the value.
  opt.max_depth = kMaxStoredDepth + 1;
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(line.data(), line.size()), ec, {}, opt);
  // Text after the object is a parse error too.
  if (ec || !v.is_object() || !writableJSON(v)) return false;
  Write(w, v);
  return true;
}

}  // namespace vizo::api
