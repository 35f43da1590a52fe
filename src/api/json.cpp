/*
 * Renders API answers as indented JSON, one space per level, and sends them with their status.
 * JSONWriter appends to the caller's string: a stack of open containers with element counts
 * decides the separators, and after_key_ tells the next value that its key has already placed one.
 * Path and row records take a faster road, where Raw hands over the string and depth and a
 * RecordWriter copies prepared key pieces. Records at kRecordDepths or deeper go through
 * JSONWriter instead, so both roads must keep the same keys in the same order.
 */
#include "api/internal/json.h"

#include <charconv>
#include <cstring>

#include "api/internal/path_states.h"
#include "api/internal/record_writer.h"

namespace vizo::api {

namespace {

template <typename T>
void appendInt(std::string& out, T v) {
  // The longest results, the smallest int64_t and the largest uint64_t, take 20 characters, so
  // to_chars cannot run out of room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

namespace {
// Read from the start this gives comma, newline and indentation; read from offset 1, the same
// without the comma, as a container's first element needs.
constexpr std::string_view kIndent =
    ",\n                                                                ";
}

// Must run exactly once per value, since it also counts the element. A value after its key or at
// top level gets no separator; at depth 2 the first element gets a newline and two spaces, later
// ones a comma before that.
void JSONWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  size_t depth = std::min(stack_.size(), kIndent.size() - 2);
  if (stack_.back().count++ > 0) {
    out_.append(kIndent.data(), depth + 2);
  } else {
    out_.append(kIndent.data() + 1, depth + 1);
  }
  if (depth < stack_.size()) out_.append(stack_.size() - depth, ' ');
}

void JSONWriter::open(char c) {
  beforeValue();
  out_.push_back(c);
  stack_.push_back({});
}

void JSONWriter::close(char c) {
  // An empty container closes on the spot, as {} or []. Otherwise the pop comes first, so that the
  // closing bracket is indented like the line that opened it.
  bool any = !stack_.empty() && stack_.back().count > 0;
  if (!stack_.empty()) stack_.pop_back();
  if (any) {
    out_.push_back('\n');
    out_.append(stack_.size(), ' ');
  }
  out_.push_back(c);
}

void JSONWriter::BeginObject() {
  open('{');
}
void JSONWriter::EndObject() {
  close('}');
}
void JSONWriter::BeginArray() {
  open('[');
}
void JSONWriter::EndArray() {
  close(']');
}

void JSONWriter::Key(std::string_view k) {
  // Separator, indentation and key in one append: answers hold thousands of keys.
  char buf[kIndent.size() + 32];
  const size_t depth = stack_.size();
  // The short way bumps the open container's count itself, in place of beforeValue. Its limits
  // keep buf large enough: at most kIndent.size() bytes of separator, then 1 + 28 + 3 for the
  // quote, the key and the closing part, which are the 32 extra bytes.
  if (after_key_ || depth == 0 || depth > kIndent.size() - 2 || k.size() > 28) {
    beforeValue();
    out_.push_back('"');
    out_.append(k);  // our own literals: nothing to escape
    out_ += "\": ";
  } else {
    const bool first = stack_.back().count++ == 0;
    size_t n = depth + (first ? 1 : 2);
    std::memcpy(buf, kIndent.data() + (first ? 1 : 0), n);
    buf[n++] = '"';
    std::memcpy(buf + n, k.data(), k.size());
    n += k.size();
    std::memcpy(buf + n, "\": ", 3);
    out_.append(buf, n + 3);
  }
  after_key_ = true;
}

void JSONWriter::EscapedKey(std::string_view k) {
  beforeValue();
  AppendJSONString(out_, k);
  out_ += ": ";
  after_key_ = true;
}

void JSONWriter::String(std::string_view s) {
  beforeValue();
  AppendJSONString(out_, s);
}

void JSONWriter::Int(int64_t v) {
  beforeValue();
  appendInt(out_, v);
}

void JSONWriter::Uint(uint64_t v) {
  beforeValue();
  appendInt(out_, v);
}

void JSONWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JSONWriter::Null() {
  beforeValue();
  out_ += "null";
}

void JSONWriter::Time(Timestamp t) {
  beforeValue();
  out_.push_back('"');
  AppendRFC3339(out_, t);
  out_.push_back('"');
}

void JSONWriter::Addr(const IPAddr& a) {
  if (a.HasZone()) {  // zones are interface names: escape like any text
    // String calls beforeValue itself, so this branch must return before the call below, or the
    // separator would appear twice.
    String(a.String());
    return;
  }
  beforeValue();
  out_.push_back('"');
  a.AppendTo(out_);
  out_.push_back('"');
}

void JSONWriter::Prefix(const IPPrefix& p) {
  beforeValue();
  out_.push_back('"');
  p.AppendTo(out_);  // prefixes never carry a zone
  out_.push_back('"');
}

// The separator is written and the element counted here, so the caller must append exactly one
// value, laid out for the returned depth, before using the writer again.
std::string& JSONWriter::Raw(size_t* depth) {
  beforeValue();
  *depth = stack_.size();
  return out_;
}

void writeJSON(Response& w, int status, std::string&& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  body.push_back('\n');
  w.WriteBody(std::move(body));
}

void writeError(Response& w, int status, std::string_view code, std::string_view message) {
  std::string out;
  JSONWriter j(out);
  j.BeginObject();
  j.Key("error");
  j.BeginObject();
  j.Key("code");
  j.String(code);
  j.Key("message");
  j.String(message);
  j.EndObject();
  j.EndObject();
  writeJSON(w, status, std::move(out));
}

void badRequest(Response& w, std::string_view message) {
  writeError(w, 400, "bad_request", message);
}

void notFound(Response& w, std::string_view message) {
  writeError(w, 404, "not_found", message);
}

std::string statusBody(std::string_view text) {
  std::string out;
  JSONWriter j(out);
  j.BeginObject();
  j.Key("status");
  j.String(text);
  j.EndObject();
  return out;
}

namespace {

// A page of a thousand paths writes eleven thousand keys. The last, "rpki",
// only where validation is configured.
const RecordLayout<12>& pathRecord() {
  // Built once, on first use. writePath addresses these keys by position, so the two must change
  // together. The longest key at the greatest depth, 15, takes 2 + 16 + 1 + 17 + 3 = 39 of a
  // Piece's 48 bytes.
  static const RecordLayout<12> layout({"peer", "next_hop", "as_path", "communities",
                                        "large_communities", "local_pref", "med", "origin", "best",
                                        "path_id", "received", "rpki"});
  return layout;
}

// The same record through the general writer, for depths past the layouts
// made in advance (no answer nests a path that deep).
void pathThroughWriter(JSONWriter& w, const rib::Path& p, std::string_view rpki) {
  w.BeginObject();
  w.Key("peer");
  if (p.Peer.IsValid()) {
    w.Addr(p.Peer);
  } else {
    w.String("");
  }
  w.Key("next_hop");
  w.Addr(p.NextHop);
  w.Key("as_path");
  w.String(p.ASPath);
  w.Key("communities");
  w.String(p.Communities);
  w.Key("large_communities");
  w.String(p.LargeCommunities);
  w.Key("local_pref");
  w.Uint(p.LocalPref);
  w.Key("med");
  w.Uint(p.MED);
  w.Key("origin");
  w.String(p.Origin);
  w.Key("best");
  w.Bool(p.Best);
  w.Key("path_id");
  w.Uint(p.PathID);
  w.Key("received");
  w.Time(p.Received);
  if (!rpki.empty()) {
    w.Key("rpki");
    w.String(rpki);
  }
  w.EndObject();
}

// The one-piece form, for depths below kRecordDepths.
void writePath(RecordWriter& b, size_t depth, const rib::Path& p, std::string_view rpki) {
  const RecordLayout<12>& l = pathRecord();
  b.piece(l.key(depth, 0));
  if (p.Peer.IsValid()) {
    b.addr(p.Peer);
  } else {
    b.put("\"\"", 2);
  }
  b.piece(l.key(depth, 1));
  b.addr(p.NextHop);  // an absent next hop reads "invalid IP"
  b.piece(l.key(depth, 2));
  b.text(p.ASPath);
  b.piece(l.key(depth, 3));
  b.text(p.Communities);
  b.piece(l.key(depth, 4));
  b.text(p.LargeCommunities);
  b.piece(l.key(depth, 5));
  b.uint(p.LocalPref);
  b.piece(l.key(depth, 6));
  b.uint(p.MED);
  b.piece(l.key(depth, 7));
  b.text(p.Origin);
  b.piece(l.key(depth, 8));
  b.boolean(p.Best);
  b.piece(l.key(depth, 9));
  b.uint(p.PathID);
  b.piece(l.key(depth, 10));
  b.time(p.Received);
  // An empty state leaves the key out altogether. literal does not escape, so a state must be
  // plain text.
  if (!rpki.empty()) {
    b.piece(l.key(depth, 11));
    b.literal(rpki);
  }
  b.piece(l.close(depth));
}

}  // namespace

void toPathJSON(JSONWriter& w, const rib::Path& p, std::string_view rpki) {
  // Decided before Raw, which already writes the separator; pathThroughWriter would add a second.
  if (w.Depth() >= kRecordDepths) {
    pathThroughWriter(w, p, rpki);
    return;
  }
  size_t depth;
  std::string& out = w.Raw(&depth);
  appendPathRecord(out, depth, p, rpki);
}

void appendPathRecord(std::string& out, size_t depth, const rib::Path& p, std::string_view rpki) {
  if (depth < kRecordDepths) {
    RecordWriter b(out);
    writePath(b, depth, p, rpki);
    return;
  }
  // Deeper than any answer nests a path: through the general writer, whose
  // lines are then indented to this depth.
  std::string text;
  JSONWriter w(text);
  pathThroughWriter(w, p, rpki);
  // Newlines inside texts are escaped, so each raw one belongs to the layout. At depth 16, a key
  // line indented by one space ends up with 17.
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(depth, ' ');
  }
}

void appendPathRecord(RecordWriter& b, size_t depth, const rib::Path& p, std::string_view rpki) {
  if (depth < kRecordDepths) return writePath(b, depth, p, rpki);
  // flushed() empties b's buffer first, so the record lands after everything b has written so far.
  appendPathRecord(b.flushed(), depth, p, rpki);
}

void appendPathList(RecordWriter& b, size_t depth, const rib::PathList& paths, PathStates* states,
                    const IPPrefix& prefix) {
  if (paths.empty()) return b.put("[]", 2);
  for (size_t i = 0; i < paths.size(); i++) {
    b.listItem(depth, i == 0);
    appendPathRecord(b, depth + 1, paths[i], states ? (*states)(prefix, paths[i]) : "");
  }
  b.listEnd(depth);
}

void toRowJSON(JSONWriter& w, const rib::Row& r, PathStates* states) {
  if (w.Depth() >= kRecordDepths) {
    w.BeginObject();
    w.Key("prefix");
    w.Prefix(r.Prefix);
    w.Key("paths");
    w.BeginArray();
    for (const auto& p : r.Paths) toPathJSON(w, p, states ? (*states)(r.Prefix, p) : "");
    w.EndArray();
    w.EndObject();
    return;
  }
  static const RecordLayout<2> kRowRecord({"prefix", "paths"});
  size_t depth;
  // For a row at depth 2 the list sits at 3 and each path at 4. A row at depth 15 still uses the
  // layout, while its paths, at 17, take the general writer. Buffered bytes reach the answer at
  // the latest when b is destroyed, so w must stay untouched until then.
  RecordWriter b(w.Raw(&depth));
  b.piece(kRowRecord.key(depth, 0));
  b.prefix(r.Prefix);
  b.piece(kRowRecord.key(depth, 1));
  appendPathList(b, depth + 1, r.Paths, states, r.Prefix);
  b.piece(kRowRecord.close(depth));
}

void peerJSON(JSONWriter& w, const rib::PeerState& p) {
  w.BeginObject();
  w.Key("peer");
  if (p.Peer.IsValid()) {
    w.Addr(p.Peer);
  } else {
    w.String("");
  }
  w.Key("asn");
  w.Uint(p.ASN);
  w.Key("afi");
  w.Int(p.AFI);
  w.Key("up");
  w.Bool(p.Up);
  w.Key("since");
  w.Time(p.Since);
  w.Key("pfx_rcvd");
  w.Int(p.PfxRcvd);
  w.Key("state");
  w.String(p.State);
  w.EndObject();
}

}  // namespace vizo::api
