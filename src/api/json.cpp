#include "api/internal/json.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>

namespace vizo::api {

namespace {

template <typename T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

namespace {
constexpr std::string_view kIndent =
    ",\n                                                                ";
}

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

// The keys of a path record with their separators and indentation, made
// once per depth: a page of a thousand paths writes eleven thousand keys.
constexpr std::string_view kPathKeys[] = {
    "peer", "next_hop", "as_path", "communities", "large_communities", "local_pref",
    "med",  "origin",   "best",    "path_id",     "received"};
constexpr size_t kPathKeyCount = std::size(kPathKeys);
constexpr size_t kFastDepths = 16;

struct PathLayout {
  std::string keys[kPathKeyCount];  // "{\n  \"peer\": ", ",\n  \"next_hop\": ", ...
  std::string close;                // "\n }"
};

const PathLayout& pathLayout(size_t depth) {
  static const auto* layouts = [] {
    auto* out = new std::array<PathLayout, kFastDepths>;
    for (size_t d = 0; d < kFastDepths; d++) {
      PathLayout& l = (*out)[d];
      for (size_t k = 0; k < kPathKeyCount; k++) {
        l.keys[k] = std::string(k == 0 ? "{\n" : ",\n") + std::string(d + 1, ' ') + '"' +
                    std::string(kPathKeys[k]) + "\": ";
      }
      l.close = "\n" + std::string(d, ' ') + "}";
    }
    return out;
  }();
  return (*layouts)[depth];
}

// The bytes of one path record, gathered in a buffer on the stack and
// appended to the answer in one piece: a record is two dozen short parts,
// and an append each cost more than writing them.
class RecordBuf {
 public:
  explicit RecordBuf(std::string& out) : out_(out) {}
  ~RecordBuf() { flush(); }
  void put(const char* p, size_t n) {
    if (n > sizeof buf_ - n_) {
      flush();
      if (n > sizeof buf_) {
        out_.append(p, n);
        return;
      }
    }
    std::memcpy(buf_ + n_, p, n);
    n_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  // A JSON string: texts without a byte to escape (AS paths and community
  // lists always) are copied as they are, the others go through the
  // escaper.
  void text(std::string_view s) {
    bool plain = s.size() <= 256;
    for (size_t i = 0; plain && i < s.size(); i++) {
      const auto c = static_cast<unsigned char>(s[i]);
      plain = c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
    if (!plain) {
      flush();
      AppendJSONString(out_, s);
      return;
    }
    reserve(s.size() + 2);
    buf_[n_++] = '"';
    if (!s.empty()) std::memcpy(buf_ + n_, s.data(), s.size());  // an empty text has no bytes
    n_ += s.size();
    buf_[n_++] = '"';
  }
  void uint(uint32_t v) {
    reserve(10);
    n_ = static_cast<size_t>(std::to_chars(buf_ + n_, buf_ + sizeof buf_, v).ptr - buf_);
  }
  void addr(const IPAddr& a);
  void time(Timestamp t);

 private:
  void reserve(size_t n) {
    if (n > sizeof buf_ - n_) flush();
  }
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }
  std::string& out_;
  char buf_[1024];
  size_t n_ = 0;
};

// A quoted address. The paths of a table share a few next hops and peers,
// so the last renderings are kept per thread.
void RecordBuf::addr(const IPAddr& a) {
  if (a.HasZone()) {  // zones are interface names: escape like any text
    flush();
    AppendJSONString(out_, a.String());
    return;
  }
  struct Cached {
    IPAddr addr;
    uint8_t len = 0;
    char text[48];
  };
  thread_local Cached cache[8];
  thread_local unsigned next = 0;
  for (const Cached& c : cache) {
    if (c.len != 0 && c.addr == a) {
      put(c.text, c.len);
      return;
    }
  }
  std::string text = "\"";
  a.AppendTo(text);
  text.push_back('"');
  Cached& c = cache[next++ % std::size(cache)];
  if (text.size() <= sizeof c.text) {
    c.addr = a;
    c.len = static_cast<uint8_t>(text.size());
    std::memcpy(c.text, text.data(), c.len);
  }
  put(text);
}

// A quoted RFC 3339 time. A table's paths were received over minutes to
// hours, in no order that the last second or two would catch: the texts of
// recent whole seconds are kept per thread (with the zone they were made
// in), and only the fraction is written per path.
void RecordBuf::time(Timestamp t) {
  const int64_t ns = t.UnixNanos();
  auto general = [&] {
    std::string text = "\"";
    AppendRFC3339(text, t);
    text.push_back('"');
    put(text);
  };
  if (t.IsZero() || ns < 0) return general();
  struct Second {
    int64_t sec = -1;
    const char* std_name = nullptr;
    const char* dst_name = nullptr;
    long standard = 0;
    uint8_t zone_len = 0;
    char text[27];  // "YYYY-MM-DDTHH:MM:SS" and the zone
  };
  static constexpr size_t kDate = 19;
  thread_local std::unique_ptr<Second[]> cache(new Second[4096]);
  const int64_t sec = ns / 1'000'000'000;
  auto nanos = static_cast<int32_t>(ns % 1'000'000'000);
  Second& s = cache[static_cast<size_t>(sec) % 4096];
  if (s.sec != sec || s.std_name != tzname[0] || s.dst_name != tzname[1] ||
      s.standard != timezone) {
    std::string whole;
    AppendRFC3339(whole, Timestamp::FromUnixNanos(sec * 1'000'000'000));
    // The fraction goes after the seconds of a four-digit year's text.
    if (whole.size() <= kDate || whole.size() > sizeof s.text || whole[4] != '-' ||
        whole[16] != ':') {
      return general();
    }
    s.sec = sec;
    s.std_name = tzname[0];
    s.dst_name = tzname[1];
    s.standard = timezone;
    s.zone_len = static_cast<uint8_t>(whole.size() - kDate);
    std::memcpy(s.text, whole.data(), whole.size());
  }
  reserve(2 + sizeof s.text + 10);
  char* p = buf_ + n_;
  *p++ = '"';
  std::memcpy(p, s.text, kDate);
  p += kDate;
  if (nanos != 0) {
    p[0] = '.';
    for (int i = 9; i >= 1; i--) {
      p[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    size_t len = 10;
    while (p[len - 1] == '0') len--;
    p += len;
  }
  std::memcpy(p, s.text + kDate, s.zone_len);
  p += s.zone_len;
  *p++ = '"';
  n_ = static_cast<size_t>(p - buf_);
}

}  // namespace

namespace {

// The same record through the general writer, for depths past the layouts
// made in advance (no answer nests a path that deep).
void pathThroughWriter(JSONWriter& w, const rib::Path& p) {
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
  w.EndObject();
}

}  // namespace

void toPathJSON(JSONWriter& w, const rib::Path& p) {
  if (w.Depth() >= kFastDepths) {
    pathThroughWriter(w, p);
    return;
  }
  size_t depth;
  std::string& out = w.Raw(&depth);
  appendPathRecord(out, depth, p);
}

void appendPathRecord(std::string& out, size_t depth, const rib::Path& p) {
  if (depth >= kFastDepths) {
    // Deeper than any answer nests a path: through the general writer,
    // whose lines are then indented to this depth.
    std::string text;
    JSONWriter w(text);
    pathThroughWriter(w, p);
    for (char c : text) {
      out.push_back(c);
      if (c == '\n') out.append(depth, ' ');
    }
    return;
  }
  const PathLayout& l = pathLayout(depth);
  RecordBuf b(out);
  b.put(l.keys[0]);
  if (p.Peer.IsValid()) {
    b.addr(p.Peer);
  } else {
    b.put("\"\"", 2);
  }
  b.put(l.keys[1]);
  b.addr(p.NextHop);  // an absent next hop reads "invalid IP"
  b.put(l.keys[2]);
  b.text(p.ASPath);
  b.put(l.keys[3]);
  b.text(p.Communities);
  b.put(l.keys[4]);
  b.text(p.LargeCommunities);
  b.put(l.keys[5]);
  b.uint(p.LocalPref);
  b.put(l.keys[6]);
  b.uint(p.MED);
  b.put(l.keys[7]);
  b.text(p.Origin);
  b.put(l.keys[8]);
  if (p.Best) {
    b.put("true", 4);
  } else {
    b.put("false", 5);
  }
  b.put(l.keys[9]);
  b.uint(p.PathID);
  b.put(l.keys[10]);
  b.time(p.Received);
  b.put(l.close);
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
