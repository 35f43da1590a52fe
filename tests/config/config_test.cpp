// Configuration: decoding and defaults, every validation failure with its
// exact text, the fabric map, the source index, and hostile input.
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/read.h"

namespace vizo::config {
namespace {

namespace fs = std::filesystem;

// Runs the configuration code against real files in a temporary directory. ConfigTest prepares the
// directory, this fabric map and a few environment variables, and LoadText writes a YAML body to a
// file and passes it to Load. Load reports what cannot be read or decoded; Validate then takes a
// loaded Config and checks its vantages against the fabric map and the environment, followed by
// the log and api values. Error texts are mostly compared whole, so a change in wording, line
// numbers or the order of checks shows up here. The fabric map reader and the source index also
// have tests of their own.
constexpr const char* kFabric = R"({
  "nodes": {
    "node-e1": {"host": "edge1", "role": "edge"},
    "node-e2": {"host": "edge2"},
    "node-l1": {"host": "leaf1"},
    "node-l2": {"host": "leaf2"},
    "node-x": {"role": "spare"},
    "node-y": {"host": null}
  }
})";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vizo-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fabric_ = Write("fabric.json", kFabric);
    setenv("VIZO_TEST_AUTH", "admin:s3cret-pass", 1);
    setenv("VIZO_TEST_EMPTY", "", 1);
    setenv("VIZO_TEST_NATS", "s3cret-token", 1);
    unsetenv("VIZO_TEST_UNSET");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes as given, which the junk and invalid UTF-8 inputs need. The stream
  // is a temporary and closes at the end of its statement, so the file is complete before anyone
  // loads it. Writing to the same name again replaces the old text, as the case loops rely on.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A configuration body that points at the test's fabric map.
  Result<Config> LoadText(const std::string& yaml) {
    return Load(Write("config.yaml", "fabric_map: " + fabric_ + "\n" + yaml));
  }

  std::string dir_;
  std::string fabric_;
};

TEST_F(ConfigTest, EmptyFileIsAllDefaults) {
  for (const char* text : {"", "~\n", "# only a comment\n", "listen:\nlog: ~\napi:\n"}) {
    auto c = Load(Write("empty.yaml", text));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->Listen.API, ":8080");
    EXPECT_EQ(c->Listen.BMP, ":5000");
    EXPECT_EQ(c->Log.Level, "info");
    EXPECT_EQ(c->Log.Format, "json");
    EXPECT_EQ(c->API.RateLimit, 50);
    EXPECT_EQ(c->API.RateBurst, 100);
    EXPECT_EQ(c->API.MaxConnections, 4096);
    EXPECT_EQ(c->API.StreamBuffer, 10000);
    EXPECT_EQ(c->API.MaxStreams, 64);
    EXPECT_EQ(c->FabricMap, "/usr/share/orvalis/corvio-fabric-map.json");
    EXPECT_TRUE(c->Vantages.empty());
    EXPECT_FALSE(c->RPKI);
  }
}

TEST_F(ConfigTest, DecodesTheRPKISection) {
  auto c = LoadText(R"(
rpki:
  caches:
    - {address: "127.0.0.1:3323", preference: 2, tls: no}
    - ~
    - address: "[::1]:8282"
)");
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(c->RPKI);
  ASSERT_EQ(c->RPKI->Caches.size(), 2u);
  EXPECT_EQ(c->RPKI->Caches[0].Address, "127.0.0.1:3323");
  EXPECT_EQ(c->RPKI->Caches[0].Preference, 2);
  EXPECT_EQ(c->RPKI->Caches[1].Preference, 0);
  EXPECT_EQ(c->RPKI->Timeout, Duration::Seconds(30));
  EXPECT_EQ(c->RPKI->MaxVRPs, 10'000'000);

  auto bad = LoadText("rpki: {caches: [{address: a:1}], timeout: 30}\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "parse config: yaml: line 2: cannot unmarshal !!int `30` into duration");
}

TEST_F(ConfigTest, HoldAfterDisconnect) {
  struct Case {
    std::string yaml;
    Duration want;
  };
  for (const Case& c : {Case{"log: {}\n", Duration{}},
                        Case{"bmp: {hold_after_disconnect: 90s}\n", Duration::Seconds(90)},
                        Case{"bmp: {hold_after_disconnect: 0s}\n", Duration{}}}) {
    auto cfg = LoadText(c.yaml);
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().Text();
    EXPECT_EQ(cfg->BMP.HoldAfterDisconnect, c.want) << c.yaml;
  }
}

TEST_F(ConfigTest, HistoryLimits) {
  auto def = LoadText("log: {}\n");
  ASSERT_TRUE(def) << def.error().Text();
  EXPECT_EQ(def->History.MaxEvents, 10'000'000);
  EXPECT_EQ(def->History.MaxAge, Duration::Seconds(86400));
  auto set = LoadText("history: {max_events: 5000, max_age: 90m}\n");
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->History.MaxEvents, 5000);
  EXPECT_EQ(set->History.MaxAge, Duration::Seconds(5400));
  EXPECT_FALSE(LoadText("history: {max_age: 30}\n"));  // a duration needs its unit
}

TEST_F(ConfigTest, DecodesEveryKeyNonStrictly) {
  auto c = LoadText(R"(
extra_section: {anything: [1, 2, {deep: true}]}
listen: {api: "127.0.0.1:0", bmp: "[::1]:0", tls: off}
log: {level: debug, format: text, color: true}
api: {rate_limit: 12.5, rate_burst: 7, max_connections: 300, stream_buffer: 50, max_streams: 3}
vantages:
  - id: edge1
    kind: bmp
    sources: [10.0.0.1, "2001:db8::1", "::ffff:10.0.0.2", ~]
    url: ignored
    interval: 1s
    vendor: acme
  - ~
  - id: leaf1
    kind: rpcapi
    url: https://leaf1/command-api
    auth_env: VIZO_TEST_AUTH
  - id: leaf2
    kind: rpcapi
    interval: 0s
  - id: 12345
    kind: rpcapi
    interval: "0"
  - id: edge2
    kind: bmp
)");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Listen.API, "127.0.0.1:0");
  EXPECT_EQ(c->Listen.BMP, "[::1]:0");
  EXPECT_EQ(c->Log.Level, "debug");
  EXPECT_EQ(c->Log.Format, "text");
  EXPECT_EQ(c->API.RateLimit, 12.5);
  EXPECT_EQ(c->API.RateBurst, 7);
  EXPECT_EQ(c->API.MaxConnections, 300);
  EXPECT_EQ(c->API.StreamBuffer, 50);
  EXPECT_EQ(c->API.MaxStreams, 3);
  ASSERT_EQ(c->Vantages.size(), 5u);  // the null entry is skipped

  const Vantage& e1 = c->Vantages[0];
  EXPECT_EQ(e1.ID, "edge1");
  EXPECT_EQ(e1.Kind, "bmp");
  // Null entries are skipped; the mapped form is stored as plain IPv4.
  std::vector<IPAddr> want = {IPAddr::MustParse("10.0.0.1"), IPAddr::MustParse("2001:db8::1"),
                              IPAddr::MustParse("10.0.0.2")};
  EXPECT_EQ(e1.Sources, want);
  EXPECT_TRUE(e1.Sources[2].Is4());
  EXPECT_EQ(e1.URL, "ignored");
  EXPECT_EQ(e1.Interval, Duration::Seconds(1));  // bmp keeps what was written

  EXPECT_EQ(c->Vantages[1].URL, "https://leaf1/command-api");
  EXPECT_EQ(c->Vantages[1].AuthEnv, "VIZO_TEST_AUTH");
  // rpcapi without an interval, or with zero, polls every minute.
  EXPECT_EQ(c->Vantages[1].Interval, Duration::Seconds(60));
  EXPECT_EQ(c->Vantages[2].Interval, Duration::Seconds(60));
  EXPECT_EQ(c->Vantages[3].Interval, Duration::Seconds(60));
  EXPECT_EQ(c->Vantages[3].ID, "12345");           // any scalar is text
  EXPECT_EQ(c->Vantages[4].Interval, Duration{});  // bmp gets no default
}

TEST_F(ConfigTest, LoadFailures) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;  // exact text, or a prefix when `prefix` is set
    bool prefix = false;
  };
  const std::string deep_flow(5000, '[');
  std::string deep_block;
  // Every round indents its key by two more spaces than the last, which makes 100 nested mappings,
  // well past the limit of 64.
  for (int i = 0; i < 100; i++) deep_block += std::string(2 * i, ' ') + "k:\n";
  const std::vector<Case> cases = {
      {"bare number for a duration", "vantages:\n  - id: leaf1\n    interval: 30\n",
       "parse config: yaml: line 4: cannot unmarshal !!int `30` into duration"},
      {"float for a duration", "vantages:\n  - interval: 1.5\n",
       "parse config: yaml: line 3: cannot unmarshal !!float `1.5` into duration"},
      {"bad duration text", "vantages:\n  - interval: fortnight\n",
       "parse config: yaml: line 3: cannot unmarshal !!str `fortnight` into duration"},
      {"long value is cut", "vantages:\n  - interval: 10-seconds-please\n",
       "parse config: yaml: line 3: cannot unmarshal !!str `10-seco...` into duration"},
      {"section is a list", "listen: [a]\n",
       "parse config: yaml: line 2: cannot unmarshal !!seq into listen section"},
      {"text is a mapping", "log: {level: {x: 1}}\n",
       "parse config: yaml: line 2: cannot unmarshal !!map into string"},
      {"vantages is a mapping", "vantages: {id: a}\n",
       "parse config: yaml: line 2: cannot unmarshal !!map into list of vantages"},
      {"vantage is a scalar", "vantages: [edge1]\n",
       "parse config: yaml: line 2: cannot unmarshal !!str `edge1` into vantage"},
      {"sources is a scalar", "vantages:\n  - sources: 10.0.0.1\n",
       "parse config: yaml: line 3: cannot unmarshal !!str `10.0.0.1` into list of IP addresses"},
      {"bad source", "vantages:\n  - sources:\n    - 10.0.0.256\n",
       R"(parse config: yaml: line 4: ParseAddr("10.0.0.256"): IPv4 field has value >255)"},
      {"quoted number for rate_limit", "api: {rate_limit: '5'}\n",
       "parse config: yaml: line 2: cannot unmarshal !!str `5` into float"},
      {"fraction for rate_burst", "api: {rate_burst: 1.5}\n",
       "parse config: yaml: line 2: cannot unmarshal !!float `1.5` into integer"},
      {"rate_burst beyond 64 bits", "api: {rate_burst: 99999999999999999999}\n",
       "parse config: yaml: line 2: cannot unmarshal !!int `9999999...` into integer"},
      {"key twice", "log:\n  level: info\n  level: debug\n",
       R"(parse config: yaml: line 4: mapping key "level" already defined at line 3)"},
      {"malformed", "vantages: [\n", "parse config: yaml: line ", true},
      {"tab indentation", "log:\n\tlevel: x\n", "parse config: yaml: line ", true},
      {"deep flow nesting", "x: " + deep_flow + "\n",
       "parse config: yaml: document nested deeper than 64 levels"},
      {"deep block nesting", deep_block,
       "parse config: yaml: document nested deeper than 64 levels"},
      // A quote inside plain text ("a 'b") passes for the start of a quoted
      // text with the first check, hiding the brackets; the parser's own
      // limit still stops them.
      {"deep nesting after a stray quote",
       "k: a 'b\nm: " + deep_flow + std::string(deep_flow.size(), ']') + "\n",
       "parse config: yaml: line 3: document nested too deeply"},
  };
  for (const auto& c : cases) {
    auto r = LoadText(c.yaml);
    ASSERT_FALSE(r) << c.name;
    if (c.prefix) {
      // rfind with start position 0 can match only at the front, so this tests for a prefix. The
      // rest of the message is left open and printed on failure.
      EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
}

TEST_F(ConfigTest, UnreadableFiles) {
  const std::string missing = dir_ + "/missing.yaml";
  EXPECT_EQ(Load(missing).error().Text(),
            "read config " + missing + ": open " + missing + ": no such file or directory");
  // A directory passes the open step and fails in the read, hence "read" in the text where the
  // missing file has "open".
  EXPECT_EQ(Load(dir_).error().Text(),
            "read config " + dir_ + ": read " + dir_ + ": is a directory");
  // One byte over the limit of 4 * 1024 * 1024 = 4194304. The content is one long comment, which
  // would be valid YAML, so the size is the only thing that can make this load fail.
  const std::string huge = Write("huge.yaml", std::string(kMaxConfigBytes + 1, '#'));
  EXPECT_EQ(Load(huge).error().Text(),
            "read config " + huge + ": read " + huge + ": file is larger than 4194304 bytes");
  EXPECT_EQ(Load(Write("scalar.yaml", "just text\n")).error().Text(),
            "parse config: yaml: line 1: cannot unmarshal !!str `just text` into configuration");
  // Binary garbage is a parse error, never a crash.
  std::string junk;
  // 7919 is odd, so the products run through all 256 byte values before repeating, and 4096 bytes
  // hold each value 16 times, control characters and invalid UTF-8 included.
  for (int i = 0; i < 4096; i++) junk.push_back(static_cast<char>((i * 7919) % 256));
  auto r = Load(Write("junk.yaml", junk));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("parse config: ", 0), 0u) << r.error().Text();
}

TEST_F(ConfigTest, ValidateFailures) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;  // empty: valid
  };
  const std::string fm = fabric_;
  const std::string ca = Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  const std::vector<Case> cases = {
      {"no vantages", "", ""},
      {"without id", "vantages: [{kind: bmp, sources: [10.0.0.1]}]", "vantage without id"},
      {"id is a node name, not a host", "vantages: [{id: node-e1, kind: bmp}]",
       R"(vantage "node-e1": id not in fabric map )" + fm},
      {"duplicate id",
       "vantages: [{id: edge1, kind: bmp, sources: [10.0.0.1]}, {id: edge1, kind: rpcapi}]",
       R"(vantage "edge1": duplicate id)"},
      {"bmp without sources", "vantages: [{id: edge1, kind: bmp}]",
       R"(vantage "edge1": bmp needs at least one entry in sources)"},
      {"bmp with an empty list", "vantages: [{id: edge1, kind: bmp, sources: []}]",
       R"(vantage "edge1": bmp needs at least one entry in sources)"},
      {"source claimed by an earlier bmp vantage",
       "vantages: [{id: edge1, kind: bmp, sources: [10.0.0.1]},"
       " {id: edge2, kind: bmp, sources: [10.0.0.9, 10.0.0.1]}]",
       R"(vantage "edge2": duplicate source 10.0.0.1 (also edge1))"},
      {"source listed twice by one vantage",
       "vantages: [{id: edge1, kind: bmp, sources: [10.0.0.1, 10.0.0.1]}]",
       R"(vantage "edge1": duplicate source 10.0.0.1 (also edge1))"},
      {"mapped form of a claimed source",
       "vantages: [{id: edge1, kind: bmp, sources: [10.0.0.1, '::ffff:10.0.0.1']}]",
       R"(vantage "edge1": duplicate source 10.0.0.1 (also edge1))"},
      {"IPv6 source twice in two spellings",
       "vantages: [{id: edge1, kind: bmp, sources: ['2001:db8::1', '2001:DB8:0::1']}]",
       R"(vantage "edge1": duplicate source 2001:db8::1 (also edge1))"},
      {"rpcapi and bmp share a source",
       "vantages: [{id: leaf1, kind: rpcapi, url: 'https://leaf1/command-api', auth_env: "
       "VIZO_TEST_AUTH,"
       " sources: [10.0.0.1]}, {id: edge1, kind: bmp, sources: [10.0.0.1]}]",
       ""},
      {"rpcapi without url", "vantages: [{id: leaf1, kind: rpcapi, auth_env: VIZO_TEST_AUTH}]",
       R"(vantage "leaf1": rpcapi needs url)"},
      {"rpcapi without auth_env",
       "vantages: [{id: leaf1, kind: rpcapi, url: 'https://leaf1/command-api'}]",
       R"(vantage "leaf1": rpcapi needs auth_env)"},
      {"auth_env unset",
       "vantages: [{id: leaf1, kind: rpcapi, url: 'https://leaf1/command-api', auth_env: "
       "VIZO_TEST_UNSET}]",
       R"(vantage "leaf1": environment variable VIZO_TEST_UNSET is empty)"},
      {"auth_env empty",
       "vantages: [{id: leaf1, kind: rpcapi, url: 'https://leaf1/command-api', auth_env: "
       "VIZO_TEST_EMPTY}]",
       R"(vantage "leaf1": environment variable VIZO_TEST_EMPTY is empty)"},
      {"interval 4s",
       "vantages: [{id: leaf1, kind: rpcapi, url: 'https://leaf1/command-api', auth_env: "
       "VIZO_TEST_AUTH, interval: 4s}]",
       R"(vantage "leaf1": interval 4s too short (min 5s))"},
      {"interval 4.5s",
       "vantages: [{id: leaf1, kind: rpcapi, url: 'https://leaf1/command-api', auth_env: "
       "VIZO_TEST_AUTH, interval: 4500ms}]",
       R"(vantage "leaf1": interval 4.5s too short (min 5s))"},
      {"negative interval",
       "vantages: [{id: leaf1, kind: rpcapi, url: 'https://leaf1/command-api', auth_env: "
       "VIZO_TEST_AUTH, interval: -10s}]",
       R"(vantage "leaf1": interval -10s too short (min 5s))"},
      {"interval 5s",
       "vantages: [{id: leaf1, kind: rpcapi, url: 'https://leaf1/command-api', auth_env: "
       "VIZO_TEST_AUTH, interval: 5s}]",
       ""},
      {"bmp ignores rpcapi fields",
       "vantages: [{id: edge1, kind: bmp, sources: [10.0.0.1], url: '', auth_env: VIZO_TEST_UNSET,"
       " interval: 1s}]",
       ""},
      {"kind in capitals", "vantages: [{id: edge1, kind: BMP, sources: [10.0.0.1]}]",
       R"(vantage "edge1": unknown kind "BMP" (bmp|rpcapi))"},
      {"no kind", "vantages: [{id: edge1}]", R"(vantage "edge1": unknown kind "" (bmp|rpcapi))"},
      {"level warning", "log: {level: warning}", R"(log.level "warning" invalid)"},
      {"level in capitals", "log: {level: INFO}", R"(log.level "INFO" invalid)"},
      {"bad vantage is reported before a bad level",
       "log: {level: loud}\nvantages: [{id: edge1, kind: bgp}]",
       R"(vantage "edge1": unknown kind "bgp" (bmp|rpcapi))"},
      {"any format", "log: {format: xml}", ""},
      {"negative rate_limit", "api: {rate_limit: -1}", "api.rate_limit -1 invalid (must be >= 0)"},
      {"rate_limit not a number", "api: {rate_limit: .nan}",
       "api.rate_limit NaN invalid (must be a finite number)"},
      {"negative rate_burst", "api: {rate_burst: -5}", "api.rate_burst -5 invalid (must be >= 0)"},
      {"empty bucket", "api: {rate_burst: 0}",
       "api.rate_burst 0 invalid (must be >= 1 while api.rate_limit is above 0)"},
      {"limiter off", "api: {rate_limit: 0, rate_burst: 0}", ""},
      {"no connections", "api: {max_connections: 0}",
       "api.max_connections 0 invalid (must be >= 1)"},
      {"no stream buffer", "api: {stream_buffer: 0}", "api.stream_buffer 0 invalid (must be >= 1)"},
      {"no streams", "api: {max_streams: 0}", "api.max_streams 0 invalid (must be >= 1)"},
      {"level is checked before the api section", "log: {level: x}\napi: {rate_limit: -1}",
       R"(log.level "x" invalid)"},
      {"negative hold after disconnect", "bmp: {hold_after_disconnect: -1m}",
       "bmp.hold_after_disconnect -1m0s invalid (must be >= 0)"},
      {"hold after disconnect", "bmp: {hold_after_disconnect: 15m}", ""},
      {"negative history size", "history: {max_events: -1}",
       "history.max_events -1 invalid (must be >= 0)"},
      {"history off", "history: {max_events: 0}", ""},
      {"zero history age", "history: {max_age: 0s}", "history.max_age 0s invalid (must be > 0)"},
      {"rpki section without caches", "rpki:", "rpki.caches needs at least one cache"},
      {"rpki with an empty list", "rpki: {caches: []}", "rpki.caches needs at least one cache"},
      {"rpki cache without address", "rpki: {caches: [{preference: 1}]}",
       "rpki.caches[0] needs address"},
      {"rpki cache without port", "rpki: {caches: [{address: 10.0.0.1}]}",
       R"(rpki.caches[0] address "10.0.0.1" invalid (want host:port))"},
      {"rpki cache port 0", "rpki: {caches: [{address: 'rpki.example:0'}]}",
       R"(rpki.caches[0] address "rpki.example:0" invalid (want host:port))"},
      {"rpki IPv6 without brackets", "rpki: {caches: [{address: '2001:db8::1:323'}]}",
       R"(rpki.caches[0] address "2001:db8::1:323" invalid (want host:port))"},
      {"rpki cache twice",
       "rpki: {caches: [{address: 'a:323'}, {address: '[2001:db8::1]:323'}, {address: 'a:323'}]}",
       "rpki.caches[2] duplicate address a:323"},
      {"rpki preference out of range", "rpki: {caches: [{address: 'a:323', preference: 256}]}",
       "rpki.caches[0] preference 256 invalid (must be 0..255)"},
      {"rpki timeout too short", "rpki: {caches: [{address: 'a:323'}], timeout: 500ms}",
       "rpki.timeout 500ms too short (min 1s)"},
      {"rpki cap of zero", "rpki: {caches: [{address: 'a:323'}], max_vrps: 0}",
       "rpki.max_vrps 0 invalid (must be >= 1)"},
      {"rpki valid",
       "rpki: {caches: [{address: 'a:323', preference: 2}, {address: '[::1]:8282'}], timeout: 5s}",
       ""},
      {"all keys",
       "cluster: {servers: ['tls://a:4222', 'tls://b:4222'], name: col-1.ams, credentials_env: "
       "VIZO_TEST_NATS, tls: " +
           ca + ", stream: ROUTES_1, max_age: 48h, replicas: 3, query_timeout: 500ms}",
       ""},
      {"section alone", "cluster:", "cluster.servers needs at least one NATS URL"},
      {"no servers", "cluster: {servers: []}", "cluster.servers needs at least one NATS URL"},
      {"http URL", "cluster: {servers: ['nats://a:4222', 'http://b:4222']}",
       R"(cluster.servers[1] "http://b:4222" invalid (want nats://host:port or tls://host:port))"},
      {"bare host", "cluster: {servers: [a]}",
       R"(cluster.servers[0] "a" invalid (want nats://host:port or tls://host:port))"},
      {"two URLs in one", "cluster: {servers: ['nats://a:1,nats://b:2']}",
       R"(cluster.servers[0] "nats://a:1,nats://b:2" invalid (want nats://host:port or )"
       R"(tls://host:port))"},
      {"password in URL", "cluster: {servers: ['nats://u:s3cret@a:4222']}",
       "cluster.servers[0]: put credentials in credentials_env, not in the URL"},
      {"name with a space", "cluster: {servers: ['nats://a:1'], name: 'col 1'}",
       R"(cluster.name "col 1" invalid (1 to 64 letters, digits, '-', '_' or '.'))"},
      {"name with a wildcard", "cluster: {servers: ['nats://a:1'], name: 'col*'}",
       R"(cluster.name "col*" invalid (1 to 64 letters, digits, '-', '_' or '.'))"},
      {"secret pasted as the name",
       "cluster: {servers: ['nats://a:1'], credentials_env: 's3cret token'}",
       "cluster.credentials_env must name an environment variable"},
      {"credentials unset", "cluster: {servers: ['nats://a:1'], credentials_env: VIZO_TEST_UNSET}",
       "cluster: environment variable VIZO_TEST_UNSET is empty"},
      {"unreadable CA", "cluster: {servers: ['tls://a:1'], tls: " + dir_ + "/none.pem}",
       "cluster.tls " + dir_ + "/none.pem: open " + dir_ + "/none.pem: no such file or directory"},
      {"stream with a dot", "cluster: {servers: ['nats://a:1'], stream: vizo.events}",
       R"(cluster.stream "vizo.events" invalid (1 to 64 letters, digits, '-' or '_'))"},
      {"zero max age", "cluster: {servers: ['nats://a:1'], max_age: 0s}",
       "cluster.max_age 0s invalid (must be > 0)"},
      {"no replica", "cluster: {servers: ['nats://a:1'], replicas: 0}",
       "cluster.replicas 0 invalid (must be 1..5)"},
      {"too many replicas", "cluster: {servers: ['nats://a:1'], replicas: 6}",
       "cluster.replicas 6 invalid (must be 1..5)"},
      {"zero query timeout", "cluster: {servers: ['nats://a:1'], query_timeout: 0s}",
       "cluster.query_timeout 0s invalid (must be > 0 and at most 30s)"},
      {"query timeout beyond the request deadline",
       "cluster: {servers: ['nats://a:1'], query_timeout: 31s}",
       "cluster.query_timeout 31s invalid (must be > 0 and at most 30s)"},
      {"journal off", "history: {max_events: 0}\ncluster: {servers: ['nats://a:1']}",
       "cluster needs history.max_events above 0 (the export reads the journal)"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(c.yaml + "\n");
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Text();
    Status st = cfg->Validate(cfg->FabricMap);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    EXPECT_EQ(st.error().Text().find("s3cret"), std::string::npos) << "credential leaked";
  }
}

TEST_F(ConfigTest, ClusterSection) {
  auto none = LoadText("log: {}\n");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->Cluster);

  auto def = LoadText("cluster: {servers: ['nats://127.0.0.1:4222']}\n");
  ASSERT_TRUE(def) << def.error().Text();
  ASSERT_TRUE(def->Cluster);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(def->Cluster->Name, host);
  EXPECT_EQ(def->Cluster->Stream, "VIZO_EVENTS");
  EXPECT_EQ(def->Cluster->MaxAge, Duration::Seconds(7 * 86400));
  EXPECT_EQ(def->Cluster->Replicas, 1);
  EXPECT_EQ(def->Cluster->QueryTimeout, Duration::Seconds(2));
  EXPECT_TRUE(def->Cluster->CredentialsEnv.empty());

  // Offline checks leave the variable alone; a plain nats:// server with
  // credentials is allowed but named as a risk.
  auto offline = LoadText("cluster: {servers: ['nats://a:1'], credentials_env: VIZO_TEST_UNSET}\n");
  ASSERT_TRUE(offline) << offline.error().Text();
  EXPECT_TRUE(offline->Validate(offline->FabricMap, Credentials::kOffline));
  std::vector<std::string> warnings = offline->Warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0],
            "cluster: credentials_env is sent to nats://a:1 unencrypted; use tls:// or set "
            "cluster.tls");

  auto bad = LoadText("cluster: {servers: nats://a:1}\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "parse config: yaml: line 2: cannot unmarshal !!str `nats://a:1` into list of strings");
}

// A default Config has no vantages to check against the map, and Validate must still fail on a
// missing or truncated one.
TEST_F(ConfigTest, ValidateReadsTheFabricMapEvenWithoutVantages) {
  const std::string missing = dir_ + "/none.json";
  Config c;
  EXPECT_EQ(c.Validate(missing).error().Text(),
            "read fabric map " + missing + ": open " + missing + ": no such file or directory");
  const std::string broken = Write("broken.json", R"({"nodes": {"a": )");
  std::string text = c.Validate(broken).error().Text();
  EXPECT_EQ(text.rfind("parse fabric map: json: ", 0), 0u) << text;
  // A machine that has a map installed at the default path would not give this error, so the check
  // runs only where the file is absent.
  if (!fs::exists(kDefaultFabricMap)) {
    const std::string def(kDefaultFabricMap);
    EXPECT_EQ(c.Validate(c.FabricMap).error().Text(),
              "read fabric map " + def + ": open " + def + ": no such file or directory");
  }
}

TEST_F(ConfigTest, FabricHosts) {
  using Hosts = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string json;
    Hosts hosts = {};
    std::string err = {};  // prefix of the error text; empty: success
  };
  const std::vector<Case> cases = {
      {"hosts, not names", kFabric, {"edge1", "edge2", "leaf1", "leaf2"}},
      {"empty object", "{}", {}},
      {"null document", "null", {}},
      {"null nodes", R"({"nodes": null})", {}},
      {"other members ignored",
       R"({"version": 3, "nodes": {"a": {"host": "h", "x": [1]}}})",
       {"h"}},
      {"names match regardless of case", R"({"Nodes": {"a": {"HOST": "h"}}})", {"h"}},
      {"later member wins",
       R"({"nodes": {"a": {"host": "h1", "host": null}, "b": {"host": "h2"}}})",
       {"h2"}},
      {"node named twice keeps its last definition",
       R"({"nodes": {"a": {"host": "old"}, "a": {"host": "new"}}})",
       {"new"}},
      {"null node", R"({"nodes": {"a": null}})", {}},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"nodes\": {\"a\": {\"host\": \"x\xff\"}}}",
       {"x\xef\xbf\xbd"}},
      {"document is an array",
       "[]",
       {},
       "parse fabric map: json: cannot unmarshal array into fabric map (want object)"},
      {"nodes is an array",
       R"({"nodes": []})",
       {},
       "parse fabric map: json: cannot unmarshal array into nodes (want object)"},
      {"node is a string",
       R"({"nodes": {"a": "h"}})",
       {},
       R"(parse fabric map: json: cannot unmarshal string into nodes."a" (want object))"},
      {"host is a number",
       R"({"nodes": {"a": {"host": 7}}})",
       {},
       R"(parse fabric map: json: cannot unmarshal number into nodes."a".host (want string))"},
      {"empty file", "", {}, "parse fabric map: json: "},
      {"trailing data", "{} {}", {}, "parse fabric map: json: "},
      {"comment", "{} // no", {}, "parse fabric map: json: "},
      {"trailing comma", R"({"nodes": {},})", {}, "parse fabric map: json: "},
      {"deep nesting", std::string(100000, '['), {}, "parse fabric map: json: "},
  };
  for (const auto& c : cases) {
    auto h = detail::fabricHosts(Write("map.json", c.json));
    if (!c.err.empty()) {
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error().Text().rfind(c.err, 0), 0u) << c.name << ": " << h.error().Text();
      continue;
    }
    ASSERT_TRUE(h) << c.name << ": " << h.error().Text();
    Hosts got;
    for (const auto& [host, present] : *h) {
      EXPECT_TRUE(present);
      got.push_back(host);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.hosts) << c.name;
  }
}

TEST_F(ConfigTest, SourceIndexCoversEveryKindAndLaterWins) {
  auto c = LoadText(R"(
vantages:
  - {id: edge1, kind: bmp, sources: [10.0.0.1, "2001:db8::1"]}
  - {id: leaf1, kind: rpcapi, sources: [10.0.0.1, 10.0.0.3]}
  - {id: edge2, kind: bmp, sources: ["::ffff:10.0.0.4"]}
)");
  ASSERT_TRUE(c) << c.error().Text();
  auto idx = c->SourceIndex();
  std::unordered_map<IPAddr, std::string> want = {
      {IPAddr::MustParse("10.0.0.1"), "leaf1"},
      {IPAddr::MustParse("2001:db8::1"), "edge1"},
      {IPAddr::MustParse("10.0.0.3"), "leaf1"},
      {IPAddr::MustParse("10.0.0.4"), "edge2"},  // found under the address routers connect from
  };
  EXPECT_EQ(idx, want);
}

}  // namespace
}  // namespace vizo::config
