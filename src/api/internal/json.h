// JSON bodies of the query API.
//
// JSONWriter is a streaming writer with the exact layout clients and tests
// compare byte for byte: one space of indentation per level, every member or
// element on its own line, ": " after a key, "[]" and "{}" for empty
// containers. Strings are escaped by AppendJSONString (base/json_string.h)
// with its defaults, HTML escaping on. Keys are written in the order the
// caller gives them; callers that render key-value maps emit them in
// ascending byte order.
//
//   std::string out;
//   JSONWriter w(out);
//   w.BeginObject(); w.Key("status"); w.String("ok"); w.EndObject();
//   // out == "{\n \"status\": \"ok\"\n}"
//
// The writer does not validate nesting; callers are our own code.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/ip.h"
#include "base/json_string.h"
#include "base/time.h"
#include "rib/types.h"

namespace vizo::api {

class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // `k` is one of our own key literals (lower snake case): written unescaped.
  void Key(std::string_view k);
  // A key that is data (another member's answer, a map's key): escaped.
  void EscapedKey(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // RFC 3339 with up to nine fractional digits; the zero timestamp as
  // 0001-01-01T00:00:00Z.
  void Time(Timestamp t);
  // Text forms of an address and a prefix, as strings.
  void Addr(const IPAddr& a);
  void Prefix(const IPPrefix& p);
  // For a record written in one piece: places the next value's separator
  // and indentation and returns the output and, in *depth, the value's
  // nesting depth (its members go one deeper). The caller appends exactly
  // one value.
  std::string& Raw(size_t* depth);
  size_t Depth() const { return stack_.size(); }

 private:
  void beforeValue();
  void open(char c);
  void close(char c);

  std::string& out_;
  struct Level {
    int count = 0;
  };
  // Answers nest a handful of levels: no allocation per answer for them.
  boost::container::small_vector<Level, 8> stack_;
  bool after_key_ = false;
};

// Sets Content-Type to application/json, writes the status and `body`
// (already rendered, without the trailing newline) plus one newline, in one
// write.
void writeJSON(Response& w, int status, std::string&& body);
// {"error": {"code": ..., "message": ...}} with this status.
void writeError(Response& w, int status, std::string_view code, std::string_view message);
void badRequest(Response& w, std::string_view message);
void notFound(Response& w, std::string_view message);

// A one-key object {"status": text}: the liveness and readiness answers.
std::string statusBody(std::string_view text);

class RecordWriter;
class PathStates;

// The JSON forms of the store's records. A non-empty `rpki` (the route's
// validation state, when validation is configured) is the path's last key.
void toPathJSON(JSONWriter& w, const rib::Path& p, std::string_view rpki = {});
// The same record appended as text at nesting depth `depth`, for answers
// that write their own records in one piece (see JSONWriter::Raw and
// record_writer.h).
void appendPathRecord(std::string& out, size_t depth, const rib::Path& p,
                      std::string_view rpki = {});
void appendPathRecord(RecordWriter& b, size_t depth, const rib::Path& p,
                      std::string_view rpki = {});
// A list of path records as JSONWriter lays it out with its opening bracket
// at `depth`: "[]" when empty. With `states`, each path is judged as a
// route to `prefix` (path_states.h).
void appendPathList(RecordWriter& b, size_t depth, const rib::PathList& paths,
                    PathStates* states = nullptr, const IPPrefix& prefix = {});
// A row of a listing: {"prefix": ..., "paths": [...]}.
void toRowJSON(JSONWriter& w, const rib::Row& r, PathStates* states = nullptr);
void peerJSON(JSONWriter& w, const rib::PeerState& p);

}  // namespace vizo::api
