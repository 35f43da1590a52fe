// The text the scraper sees: the exact bytes of the vizo_ families, the
// ordering and omission rules, escaping, number forms, and the whole scrape
// as promtool judges it.
#include "metrics/exposition.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace vizo::metrics {
namespace {

// Each test registers into a registry of its own, so its expected text is not affected by what
// other tests set through the shared Vizo().
Collectors mustRegister(Registry& r) {
  auto c = RegisterCollectors(r);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return *c;
}

TEST(Exposition, GoldenVizoFamilies) {
  Registry r;
  Collectors c = mustRegister(r);
  // Created out of order on purpose: output order must not depend on it.
  c.routes.Set({"edge2", "loc-rib", "6"}, 237000);
  // Values are given in the order the family declares its labels, here vantage, rib, afi. The
  // output orders labels by name instead, so this series prints as afi, rib, vantage.
  c.routes.Set({"edge1", "loc-rib", "4"}, 1040000);
  c.routes.Set({"edge1", "adj-in-pre", "4"}, 10);
  c.rib_updated_seconds.Set({"edge1", "loc-rib", "4"}, 1734567890);
  c.rib_stale.Set({"sw1"}, 1);
  // Buckets are cumulative, each counting the observations up to its le. 0.3 lies above 0.25 and
  // is first counted at 0.5; 1.5 is first counted at 2.5, which therefore shows 2, as do all later
  // ones. The sum is 1.8 and the count 2.
  c.poll_duration_seconds.Observe({"sw1"}, 0.3);
  c.poll_duration_seconds.Observe({"sw1"}, 1.5);
  c.poll_errors_total.Inc({"sw1", "transport"});
  c.poll_errors_total.Inc({"sw1", "transport"});
  c.peer_up.Set({"sw1", "2001:db8::1", "6"}, 0);
  c.peer_up.Set({"sw1", "192.0.2.1", "4"}, 1);
  c.bmp_reconnects_total.Inc({"edge1"});
  // The three types are created as add, withdraw, peer_up, while the expected text has them sorted
  // by value: add, peer_up, withdraw.
  for (int i = 0; i < 3; i++) c.bmp_messages_total.Inc({"edge1", "add"});
  c.bmp_messages_total.Inc({"edge1", "withdraw"});
  c.bmp_messages_total.Inc({"edge1", "peer_up"});
  c.parse_heuristic_rows_total.Inc();
  // vizo_bmp_session_up is never set and must not appear.

  const std::string want =
      R"(# HELP vizo_bmp_messages_total BMP adapter events
# TYPE vizo_bmp_messages_total counter
vizo_bmp_messages_total{type="add",vantage="edge1"} 3
vizo_bmp_messages_total{type="peer_up",vantage="edge1"} 1
vizo_bmp_messages_total{type="withdraw",vantage="edge1"} 1
# HELP vizo_bmp_reconnects_total BMP session (re)establishments
# TYPE vizo_bmp_reconnects_total counter
vizo_bmp_reconnects_total{vantage="edge1"} 1
# HELP vizo_bmp_refused_connections_total BMP connections closed because no vantage lists their source
# TYPE vizo_bmp_refused_connections_total counter
vizo_bmp_refused_connections_total 0
# HELP vizo_parse_heuristic_rows_total bgp table rows parsed by token heuristic (unaligned)
# TYPE vizo_parse_heuristic_rows_total counter
vizo_parse_heuristic_rows_total 1
# HELP vizo_peer_up BGP session state as seen by the vantage
# TYPE vizo_peer_up gauge
vizo_peer_up{afi="4",peer="192.0.2.1",vantage="sw1"} 1
vizo_peer_up{afi="6",peer="2001:db8::1",vantage="sw1"} 0
# HELP vizo_poll_duration_seconds rpc-api poll duration
# TYPE vizo_poll_duration_seconds histogram
vizo_poll_duration_seconds_bucket{vantage="sw1",le="0.005"} 0
vizo_poll_duration_seconds_bucket{vantage="sw1",le="0.01"} 0
vizo_poll_duration_seconds_bucket{vantage="sw1",le="0.025"} 0
vizo_poll_duration_seconds_bucket{vantage="sw1",le="0.05"} 0
vizo_poll_duration_seconds_bucket{vantage="sw1",le="0.1"} 0
vizo_poll_duration_seconds_bucket{vantage="sw1",le="0.25"} 0
vizo_poll_duration_seconds_bucket{vantage="sw1",le="0.5"} 1
vizo_poll_duration_seconds_bucket{vantage="sw1",le="1"} 1
vizo_poll_duration_seconds_bucket{vantage="sw1",le="2.5"} 2
vizo_poll_duration_seconds_bucket{vantage="sw1",le="5"} 2
vizo_poll_duration_seconds_bucket{vantage="sw1",le="10"} 2
vizo_poll_duration_seconds_bucket{vantage="sw1",le="+Inf"} 2
vizo_poll_duration_seconds_sum{vantage="sw1"} 1.8
vizo_poll_duration_seconds_count{vantage="sw1"} 2
# HELP vizo_poll_errors_total rpc-api poll failures
# TYPE vizo_poll_errors_total counter
vizo_poll_errors_total{reason="transport",vantage="sw1"} 2
# HELP vizo_rib_stale 1 when the vantage's data is stale
# TYPE vizo_rib_stale gauge
vizo_rib_stale{vantage="sw1"} 1
# HELP vizo_rib_updated_seconds last table update, unix
# TYPE vizo_rib_updated_seconds gauge
vizo_rib_updated_seconds{afi="4",rib="loc-rib",vantage="edge1"} 1734567890
# HELP vizo_routes prefixes per table
# TYPE vizo_routes gauge
vizo_routes{afi="4",rib="adj-in-pre",vantage="edge1"} 10
vizo_routes{afi="4",rib="loc-rib",vantage="edge1"} 1040000
vizo_routes{afi="6",rib="loc-rib",vantage="edge2"} 237000
)";
  // The comparison covers the whole text, including the newline after the last series. It also
  // fixes le as the last label of a bucket, although it sorts before vantage by name.
  EXPECT_EQ(r.Expose(), want);
}

TEST(Exposition, BeforeAnyEventOnlyTheUnlabelledCountersShow) {
  Registry r;
  mustRegister(r);
  // A counter without labels has a single series, known at registration, so it starts at 0. A
  // labelled family has no series until a set of values is first used, and until then its HELP and
  // TYPE lines are left out as well.
  EXPECT_EQ(r.Expose(),
            "# HELP vizo_bmp_refused_connections_total BMP connections closed because no "
            "vantage lists their source\n"
            "# TYPE vizo_bmp_refused_connections_total counter\n"
            "vizo_bmp_refused_connections_total 0\n"
            "# HELP vizo_parse_heuristic_rows_total bgp table rows parsed by token heuristic "
            "(unaligned)\n"
            "# TYPE vizo_parse_heuristic_rows_total counter\n"
            "vizo_parse_heuristic_rows_total 0\n");
}

TEST(Exposition, EscapesHelpAndLabelValues) {
  // The byte \xff and the word after it are separate literals because a hex escape takes as many
  // hex digits as follow, and the b of "byte" is one.
  struct Case {
    const char* value;
    const char* printed;
  } cases[] = {
      {"plain", "plain"},
      {"back\\slash", "back\\\\slash"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tkept", "tab\tkept"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff"
       "byte",
       "bad\xef\xbf\xbd"
       "byte"},  // U+FFFD keeps the scrape valid UTF-8
      {"", ""},
  };
  for (const Case& c : cases) {
    // A new registry for each case lets the same family name be registered again and keeps earlier
    // series out of the text.
    Registry r;
    auto g = r.AddGaugeVec("x", "help with \\ and \"quotes\"\nand a second line", {"v"});
    ASSERT_TRUE(g);
    g->Set({c.value}, 1);
    // HELP text escapes backslash and newline but keeps its quotes. Label values escape quotes
    // too, since they are printed between quotes.
    EXPECT_EQ(r.Expose(),
              "# HELP x help with \\\\ and \"quotes\"\\nand a second line\n"
              "# TYPE x gauge\n"
              "x{v=\"" +
                  std::string(c.printed) + "\"} 1\n")
        << c.value;
  }
}

TEST(Exposition, FormatsNumbersLikeTheGoClient) {
  // Whole numbers print plainly up to 9007199254740991, which is 2^53 - 1, and take an exponent
  // from 2^53 on. Fractions change earlier: 123456.7 is plain and 1234567.5 is not. At the small
  // end 0.0001 is plain and 0.00001 becomes 1e-05, with at least two exponent digits. Digits are
  // the fewest that read back as the same double, which is why 0.1 + 0.2 shows its rounding error.
  // Negative zero loses its sign.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-3, "-3"},
      {1040000, "1040000"},
      {1734567890, "1734567890"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {0.005, "0.005"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5, "2.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.7e-5, "1.7e-05"},
      {123456.7, "123456.7"},
      {1234567.5, "1.2345675e+06"},
      {1797319070.31, "1.79731907031e+09"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  // Comparing text rather than numbers also lets the NaN case work, as NaN is not equal to itself.
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(Exposition, SortsFamiliesAcrossCollectorsAndDropsEmptyOnes) {
  Registry r;
  ASSERT_TRUE(r.AddGaugeVec("m_unused", "never set", {"a"}));
  // The labels are declared as z, a but sorted as a, z, both in the printed line and when series
  // are ordered. Values compare as text, so z="10" comes before z="2", and a="y" comes last
  // although it was created first.
  auto b = r.AddCounterVec("b_total", "b", {"z", "a"});
  ASSERT_TRUE(b);
  b->Inc({"1", "y"});
  b->Inc({"2", "x"});
  b->Inc({"10", "x"});
  // Families from a collector are merged and sorted with the registered ones: a_first is printed
  // before b_total although it comes from a callback.
  r.AddCollector([](std::vector<FamilySnapshot>& out) {
    out.push_back({"a_first", "from a collector", Type::kGauge, {}, {}, {{{}, 0.5, {}}}});
    out.push_back({"z_empty", "no series", Type::kGauge, {}, {}, {}});
    // A malformed series (values do not match the label names) is left out.
    out.push_back({"c_bad", "bad", Type::kGauge, {"l"}, {}, {{{}, 1, {}}}});
  });
  EXPECT_EQ(r.Expose(),
            "# HELP a_first from a collector\n# TYPE a_first gauge\na_first 0.5\n"
            "# HELP b_total b\n# TYPE b_total counter\n"
            "b_total{a=\"x\",z=\"10\"} 1\n"
            "b_total{a=\"x\",z=\"2\"} 1\n"
            "b_total{a=\"y\",z=\"1\"} 1\n");
}

// The daemon's own scrape: every standard process_ family, the run-time
// families, and a text promtool accepts.
TEST(Exposition, FullScrapeIsValidAndComplete) {
  // A quote and a newline in the label value give promtool escaped text to read, not just plain
  // names.
  Vizo().rib_stale.Set({"edge \"1\"\n"}, 1);
  Vizo().poll_duration_seconds.Observe({"sw1"}, 0.3);
  SetInternProbe([] { return InternFigures{42, 4096}; });
  // The build and request families as a running daemon shows them, for
  // promtool below.
  Vizo().build_info.Set({"0.1.0"}, 1);
  Vizo().http_requests_total.Inc({"/v1/vantages/{v}/lpm", "200"});
  Vizo().http_request_duration_seconds.Observe({"/v1/vantages/{v}/lpm"}, 0.002);
  // The text is taken while the probe is set, and all checks but one read this copy. The later
  // Expose call shows that without a probe the family disappears instead of staying at its last
  // value.
  const std::string text = Expose();
  SetInternProbe(nullptr);

  std::set<std::string> families;
  // The name starts after the seven characters of "# TYPE " and runs to the next space, so "# TYPE
  // vizo_rib_stale gauge" gives vizo_rib_stale. The p++ moves off the match so that the next
  // search finds a later one.
  for (size_t p = 0; (p = text.find("# TYPE ", p)) != std::string::npos; p++) {
    size_t b = p + 7;
    families.insert(text.substr(b, text.find(' ', b) - b));
  }
  // Only the presence of these families is checked, as many of their values depend on the process
  // and the machine.
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds",
        "process_network_receive_bytes_total", "process_network_transmit_bytes_total",
        "runtime_threads", "runtime_heap_inuse_bytes", "runtime_interned_texts",
        "runtime_interned_bytes", "vizo_parse_heuristic_rows_total", "vizo_rib_stale",
        "vizo_poll_duration_seconds"}) {
    EXPECT_TRUE(families.count(name)) << name;
  }
  EXPECT_NE(text.find("runtime_interned_texts 42\n"), std::string::npos);
  EXPECT_EQ(Expose().find("runtime_interned_texts"), std::string::npos) << "probe removed";

  const char* promtool = "/usr/bin/promtool";
  // The skip comes after the checks above, so they run on machines without promtool too. Only the
  // check by the external tool is left out.
  if (access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  std::string path = testing::TempDir() + "metrics_scrape.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(path) << text;
  // popen gives one pipe for standard output, so standard error is joined to it; otherwise
  // promtool's complaints would be missing from the report.
  std::string cmd = std::string(promtool) + " check metrics < " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string report;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) report.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << report << "\n---\n" << text;
  // The report must be empty as well, so a remark printed alongside a zero status still fails the
  // test.
  EXPECT_EQ(report, "");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vizo::metrics
