// fabricHosts: the set of node host names of the fabric map.
//
// The map is standard JSON. Member names are matched the way Go's decoder
// matches struct fields (exactly or ignoring ASCII case), later members
// overwrite earlier ones, and null resets what it lands on; every other
// member is ignored, so the map may carry any other node data.
#include <strings.h>

#include <boost/json.hpp>
#include <optional>

#include "base/text.h"
#include "config/config.h"
#include "config/read.h"

namespace vizo::config {
namespace {

namespace json = boost::json;

// Far deeper than any fabric map; shallow enough that destroying the parsed
// tree (which recurses) cannot exhaust the stack.
constexpr size_t kMaxJSONDepth = 512;

bool FieldIs(std::string_view key, std::string_view field) {
  return key.size() == field.size() && strncasecmp(key.data(), field.data(), key.size()) == 0;
}

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

Error TypeError(const json::value& v, const std::string& where, std::string_view want) {
  return Error::New("json: cannot unmarshal " + std::string(KindName(v)) + " into " + where +
                    " (want " + std::string(want) + ")");
}

// Invalid UTF-8 becomes U+FFFD, as Go's decoder does, so a host name
// compares the same way whatever decoder read the map.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.r == 0xFFFD && r.len == 1) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

Error SyntaxError(std::string_view text, size_t consumed, const boost::system::error_code& ec) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < consumed && i < text.size(); i++) {
    if (text[i] == '\n') {
      line++;
      col = 1;
    } else {
      col++;
    }
  }
  return Error::New("json: " + ec.message() + " at line " + std::to_string(line) + ", column " +
                    std::to_string(col));
}

Result<json::value> Parse(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = kMaxJSONDepth;
  opt.allow_invalid_utf8 = true;
  json::stream_parser p({}, opt);
  boost::system::error_code ec;
  size_t n = p.write(text.data(), text.size(), ec);
  if (!ec) p.finish(ec);
  if (ec) return Fail(SyntaxError(text, n, ec));
  return p.release();
}

// Node name → host; a node named twice keeps only its last definition.
using Nodes = std::unordered_map<std::string, std::optional<std::string>>;

Status DecodeNodes(const json::value& v, std::optional<Nodes>& nodes) {
  if (v.is_null()) {
    nodes.reset();
    return Ok();
  }
  if (!v.is_object()) return Fail(TypeError(v, "nodes", "object"));
  if (!nodes) nodes.emplace();
  for (const auto& [name, node] : v.get_object()) {
    std::optional<std::string> host;
    if (node.is_object()) {
      for (const auto& [key, val] : node.get_object()) {
        if (!FieldIs(key, "host")) continue;
        if (val.is_null()) {
          host.reset();
        } else if (val.is_string()) {
          host = ValidUTF8(val.get_string());
        } else {
          return Fail(TypeError(val, "nodes." + Quote(name) + ".host", "string"));
        }
      }
    } else if (!node.is_null()) {
      return Fail(TypeError(node, "nodes." + Quote(name), "object"));
    }
    (*nodes)[std::string(name)] = std::move(host);
  }
  return Ok();
}

}  // namespace

Result<std::unordered_map<std::string, bool>> detail::fabricHosts(const std::string& path) {
  auto text = detail::ReadCapped(path, kMaxFabricMapBytes);
  if (!text) return Fail(Error::Wrap("read fabric map " + path, text.error()));
  std::optional<Nodes> nodes;
  try {
    auto doc = Parse(*text);
    if (!doc) return Fail(Error::Wrap("parse fabric map", doc.error()));
    if (doc->is_object()) {
      for (const auto& [key, val] : doc->get_object()) {
        if (!FieldIs(key, "nodes")) continue;
        if (auto st = DecodeNodes(val, nodes); !st) {
          return Fail(Error::Wrap("parse fabric map", st.error()));
        }
      }
    } else if (!doc->is_null()) {
      return Fail(Error::Wrap("parse fabric map", TypeError(*doc, "fabric map", "object")));
    }
  } catch (const std::exception& e) {
    return Fail(Error::Wrap("parse fabric map", Error::New(e.what())));
  }
  std::unordered_map<std::string, bool> hosts;
  if (nodes) {
    for (const auto& [name, host] : *nodes) {
      if (host) hosts[*host] = true;
    }
  }
  return hosts;
}

}  // namespace vizo::config
