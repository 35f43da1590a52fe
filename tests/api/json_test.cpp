// The JSON writer's exact bytes: layout, string escaping and record forms.
#include "api/internal/json.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/internal/event_json.h"

namespace vizo::api {
namespace {

// Pins the process to UTC before the first test runs, so that a local time zone on the machine
// cannot influence the expected timestamps.
class UTCEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// The initializer of this namespace-scope constant registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kUTC = ::testing::AddGlobalTestEnvironment(new UTCEnv);

TEST(JSONWriter, Layout) {
  std::string out;
  JSONWriter w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  // An object inside an array inside an object: each level indents by one more space, so "x" ends
  // up three spaces deep.
  w.BeginObject();
  w.Key("x");
  w.Null();
  w.EndObject();
  // Containers closed without content stay on one line as [] and {}, while filled ones put each
  // item on its own line.
  w.BeginArray();
  w.EndArray();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("b");
  w.Bool(true);
  w.Key("c");
  // The largest 32-bit unsigned value; going through a signed 32-bit integer would print -1
  // instead.
  w.Uint(4294967295u);
  w.Key("t");
  // A default Timestamp renders as the first day of year 1, not as the 1970 epoch.
  w.Time(Timestamp());
  w.EndObject();
  EXPECT_EQ(out,
            "{\n"
            " \"a\": [\n"
            "  -1,\n"
            "  {\n"
            "   \"x\": null\n"
            "  },\n"
            "  [],\n"
            "  {}\n"
            " ],\n"
            " \"b\": true,\n"
            " \"c\": 4294967295,\n"
            " \"t\": \"0001-01-01T00:00:00Z\"\n"
            "}");
}

TEST(JSONWriter, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text", "\"plain text\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x08\x0c\x1f\x7f", 5), "\"\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\u2028|\u2029", R"("\u2028|\u2029")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xff"
       "b",
       R"("a\ufffdb")"},                            // stray byte
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // one replacement per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // UTF-16 surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

TEST(JSONBodies, ErrorAndStatusBodies) {
  Response res;
  // Set beforehand to show that writeError replaces an existing content type instead of keeping it
  // or adding a second one.
  res.Header().Set("Content-Type", "text/html");
  writeError(res, 429, "rate_limited", "slow <down>");
  EXPECT_EQ(res.Status(), 429);
  EXPECT_EQ(res.Header().Get("content-type"), "application/json");
  EXPECT_EQ(res.Body(),
            "{\n"
            " \"error\": {\n"
            "  \"code\": \"rate_limited\",\n"
            "  \"message\": \"slow \\u003cdown\\u003e\"\n"
            " }\n"
            "}\n");

  Response r2;
  writeJSON(r2, 503, statusBody("no table has end-of-rib yet"));
  EXPECT_EQ(r2.Status(), 503);
  EXPECT_EQ(r2.Body(), "{\n \"status\": \"no table has end-of-rib yet\"\n}\n");
}

TEST(JSONBodies, PathAndPeerRecords) {
  rib::Path p;
  p.Peer = IPAddr::MustParse("2001:db8::1");
  // A mapped address keeps its IPv6 spelling in the output and is not shortened to 192.0.2.1.
  p.NextHop = IPAddr::MustParse("::ffff:192.0.2.1");
  p.ASPath = rib::Intern("65001 {65002,65003}");
  p.Communities = rib::Intern("65001:1 65001:2");
  p.LargeCommunities = rib::Intern("65001:1:2");
  p.LocalPref = 100;
  p.MED = 4294967295u;
  p.Origin = rib::Intern("i");
  p.Best = true;
  p.PathID = 7;
  // The fraction is .123450000; the expected text drops its trailing zeros and shows .12345.
  p.Received = Timestamp::FromUnixNanos(1'700'000'000'123'450'000);
  p.Gen = 99;  // never rendered
  std::string out;
  JSONWriter w(out);
  toPathJSON(w, p);
  EXPECT_EQ(out,
            "{\n"
            " \"peer\": \"2001:db8::1\",\n"
            " \"next_hop\": \"::ffff:192.0.2.1\",\n"
            " \"as_path\": \"65001 {65002,65003}\",\n"
            " \"communities\": \"65001:1 65001:2\",\n"
            " \"large_communities\": \"65001:1:2\",\n"
            " \"local_pref\": 100,\n"
            " \"med\": 4294967295,\n"
            " \"origin\": \"i\",\n"
            " \"best\": true,\n"
            " \"path_id\": 7,\n"
            " \"received\": \"2023-11-14T22:13:20.12345Z\"\n"
            "}");

  // A polled path has no peer and may lack a next hop.
  out.clear();
  JSONWriter w2(out);
  toPathJSON(w2, rib::Path{});
  // Both addresses are invalid here, yet they render differently: the peer as empty text, the next
  // hop as "invalid IP". Searching for both keys in one string also pins their order.
  EXPECT_NE(out.find("\"peer\": \"\",\n \"next_hop\": \"invalid IP\""), std::string::npos) << out;

  rib::PeerState ps;
  ps.Peer = IPAddr::MustParse("192.0.2.9");
  ps.ASN = 65009;
  ps.AFI = 4;
  ps.Up = true;
  // Second 0 is a real time, 1970, and must not be confused with the unset Timestamp of year 1.
  ps.Since = Timestamp::FromUnixSeconds(0);
  ps.PfxRcvd = 12;
  ps.State = "Established";
  out.clear();
  JSONWriter w3(out);
  peerJSON(w3, ps);
  EXPECT_EQ(out,
            "{\n"
            " \"peer\": \"192.0.2.9\",\n"
            " \"asn\": 65009,\n"
            " \"afi\": 4,\n"
            " \"up\": true,\n"
            " \"since\": \"1970-01-01T00:00:00Z\",\n"
            " \"pfx_rcvd\": 12,\n"
            " \"state\": \"Established\"\n"
            "}");
}

// Each line without its indentation: what the depth must not change.
std::string flatLines(const std::string& s) {
  std::string out;
  bool start = true;
  for (char c : s) {
    if (start && c == ' ') continue;
    start = c == '\n';
    out.push_back(c);
  }
  return out;
}

// What `write` writes inside one array and inside twenty nested ones (past
// the depths records are laid out for in advance), each flattened; the
// second without the nineteen outer brackets either side.
template <class Write>
std::pair<std::string, std::string> shallowAndDeep(Write write) {
  std::string shallow, deep;
  JSONWriter a(shallow), b(deep);
  a.BeginArray();
  write(a);
  a.EndArray();
  for (int i = 0; i < 20; i++) b.BeginArray();
  write(b);
  for (int i = 0; i < 20; i++) b.EndArray();
  const std::string d = flatLines(deep);
  return {flatLines(shallow), d.substr(38, d.size() - 76)};
}

}  // namespace
// Paths are written as one piece at the depths answers use and through the
// general writer deeper down; both must give the same bytes, whatever the
// addresses, texts and times (and the zone those are shown in).
TEST(JSONBodies, PathRecordsAreTheSameAtEveryDepth) {
  auto path = [](const char* peer, const char* nh, const char* as_path, int64_t ns) {
    rib::Path p;
    if (*peer) p.Peer = IPAddr::MustParse(peer);
    if (*nh) p.NextHop = IPAddr::MustParse(nh);
    p.ASPath = rib::Intern(as_path);
    p.Communities = rib::Intern("4259840100");
    p.Origin = rib::Intern("?");
    p.MED = 7;
    p.Received = Timestamp::FromUnixNanos(ns);
    return p;
  };
  const rib::Path paths[] = {
      path("192.0.2.1", "192.0.2.1", "65001", 1'700'000'000'000'000'000),
      path("fe80::1%eth<0>", "fe80::2%eth0", "<&>", 1'700'000'000'000'000'001),
      path("", "", "", 1'700'000'256'500'000'000),  // the same cache line as the first
      path("2001:db8::1", "::ffff:10.0.0.1",
           "a\xff"
           "b\n",
           -1'500'000'000),
  };
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  for (const char* tz : {"UTC", "America/St_Johns", "Europe/Berlin"}) {
    setenv("TZ", tz, 1);
    tzset();
    for (const auto& p : paths) {
      const auto [shallow, deep] = shallowAndDeep([&](JSONWriter& w) {
        toPathJSON(w, p);
        toPathJSON(w, p);  // from the caches
      });
      EXPECT_EQ(shallow, deep) << tz;
      // Written as text at a depth past the laid-out ones.
      std::string alone, text;
      JSONWriter c(alone);
      toPathJSON(c, p);
      appendPathRecord(text, 20, p);
      EXPECT_EQ(flatLines(text), flatLines(alone));
      EXPECT_NE(text.find("\n                     \"peer\""), std::string::npos) << text;
      std::string t;
      AppendRFC3339(t, p.Received);
      EXPECT_NE(shallow.find("\"received\": \"" + t + "\""), std::string::npos) << shallow;
    }
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace vizo::api

namespace vizo::api {
namespace {

// Rows are written in one piece at the depths answers use, through a
// buffer on the stack that fills and empties, and through the general
// writer deeper down: texts around each size where the copying changes (a
// word, a vector, the short and the long copies, half the buffer), with and
// without a byte to escape, in rows of one path and of enough paths to fill
// the buffer several times (each with its own IPv6 next hop, more than the
// address cache holds).
TEST(JSONBodies, RowsAreTheSameInOnePieceAndThroughTheWriter) {
  for (size_t len : {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 66, 2047, 2049, 5000}) {
    for (const char* tail : {"", "<", "\xff"}) {
      std::string text(len, '7');
      if (len > 0 && *tail) text.replace(len - 1, 1, tail);
      for (size_t paths : {1, 300}) {
        rib::Row row;
        row.Prefix = IPPrefix::MustParse("2001:db8::/32");
        for (size_t i = 0; i < paths; i++) {
          rib::Path p;
          p.Peer = IPAddr::MustParse("192.0.2.1");
          p.NextHop = IPAddr::MustParse("2001:db8::" + std::to_string(i + 1));
          p.ASPath = rib::Intern(text);
          p.Communities = rib::Intern(text + " 65000:1");
          p.Origin = rib::Intern("i");
          p.LocalPref = static_cast<uint32_t>(i * 1000);
          p.MED = static_cast<uint32_t>(i % 11);
          p.PathID = 4294967295u;
          p.Received = Timestamp::FromUnixNanos(1'700'000'000'000'000'000 + i * 1'000'100);
          row.Paths.push_back(p);
        }
        const auto [shallow, deep] = shallowAndDeep([&](JSONWriter& w) { toRowJSON(w, row); });
        ASSERT_EQ(shallow, deep) << len << " " << paths << " " << tail;
      }
    }
  }
}

// One event per line for the stream and the export: the same members as
// the answers' form, in byte order, the path only for an announce, and no
// newline left even when a text needs escaping.
TEST(JSONBodies, EventLines) {
  history::Event e;
  e.seq = 42;
  e.time = Timestamp::FromUnixSeconds(1'800'000'000);
  e.table = {"r\n1", rib::RibKind::kAdjInPost, 6};
  e.prefix = IPPrefix::MustParse("2001:db8::/32");
  e.kind = history::Kind::kWithdraw;
  e.path.Peer = IPAddr::MustParse("2001:db8::1");
  e.path.PathID = 5;
  EXPECT_EQ(eventLine(e),
            "{\"afi\": 6,\"kind\": \"withdraw\",\"path_id\": 5,\"peer\": \"2001:db8::1\","
            "\"prefix\": \"2001:db8::/32\",\"rib\": \"adj-in-post\",\"seq\": 42,"
            "\"time\": \"2027-01-15T08:00:00Z\",\"vantage\": \"r\\n1\"}");

  e.kind = history::Kind::kAnnounce;
  e.path.ASPath = rib::Intern("65001 65002");
  e.path.Received = e.time;
  const std::string line = eventLine(e);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("\"kind\": \"announce\",\"path\": {\"peer\": \"2001:db8::1\","),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"as_path\": \"65001 65002\""), std::string::npos) << line;
}

}  // namespace
}  // namespace vizo::api
