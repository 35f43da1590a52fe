// Parsers of the switch CLI's BGP table and neighbor summary.
#include "ingest/rpcapi/parse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "ingest/rpcapi/page_buffer.h"
#include "metrics/metrics.h"

namespace vizo::rpcapi {
namespace {

// Reads in binary so that CR bytes reach the parsers as they are in the file. A file that can't be
// opened comes back as an empty string, not as an error. ParseSummary refuses empty text, but
// ParseBGPTable takes it as a table of no rows, so for tables only the comparison of rows reveals
// a missing file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(VIZO_SOURCE_DIR) + "/tests/rpcapi/testdata/" + name);
}

// Puts a CR before each LF without looking at what precedes it, so text that already has CRLF
// would get two CRs. A last line without a newline stays as it is.
std::string CRLF(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The counter runs on across tests and is not reset here, so its value alone means nothing. Tests
// read it before and after one parse and compare the difference.
uint64_t Heuristic() {
  return metrics::Vizo().parse_heuristic_rows_total.Value();
}

// A dash keeps an absent number apart from a real 0: a row with metric 0, no local preference and
// weight 32768 shows as "0 - 32768".
std::string Num(const std::optional<uint32_t>& v) {
  return v ? std::to_string(*v) : "-";
}

// "prefix nexthop metric locprf weight [path] origin flags"
std::string Show(const TableRow& r) {
  // The flags come out in this fixed order, whatever the order in the CLI text. A row with none of
  // them ends in the space after its origin, which is why one expected string in the fixtures ends
  // with a blank.
  std::string flags =
      std::string(r.Valid ? "*" : "") + (r.Best ? ">" : "") + (r.Internal ? "i" : "");
  return r.Prefix.String() + " " + r.NextHop.String() + " " + Num(r.Metric) + " " + Num(r.LocPrf) +
         " " + Num(r.Weight) + " [" + r.ASPath + "] " + r.Origin + " " + flags;
}
// Rows keep the parser's order, so comparing the result with a list of strings also checks the
// order of the rows.
std::vector<std::string> Show(const std::vector<TableRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(Show(r));
  return out;
}

// "peer asn state pfx updown up|down"
std::vector<std::string> Show(const std::vector<SummaryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // The prefix count is printed for down peers too, so the expected strings show that it is 0
    // there. The state may hold a space, as in "Idle (Admin)".
    out.push_back(r.Peer.String() + " " + std::to_string(r.ASN) + " " + r.State + " " +
                  std::to_string(r.PfxRcvd) + " " + r.UpDown + (r.Up ? " up" : " down"));
  }
  return out;
}

// The spacing is part of the test data. "Next Hop" starts at byte 20, and "Metric", "LocPrf" and
// "Weight" end at bytes 46, 53 and 60. Moving a title shifts where rows are cut and turns aligned
// cases into heuristic ones.
constexpr std::string_view kHeader =
    "   Network          Next Hop            Metric LocPrf Weight Path\n";
// Ten titles, hence the "expected 10 columns" in the errors below. Summary rows are split at white
// space, not at offsets, so the test rows need not line up with it. The last column holds either a
// prefix count, which means the peer is up, or the name of a state.
constexpr std::string_view kSumHeader =
    "Neighbor        V           AS MsgRcvd MsgSent   TblVer  InQ OutQ Up/Down  State/PfxRcd\n";

// --- Summary ---------------------------------------------------------------

TEST(ParseSummary, Fixtures) {
  struct Case {
    std::string file;
    std::vector<std::string> want;
  } cases[] = {
      {"show_ip_bgp_summary.txt",
       {"10.255.0.2 65001 Established 2 00:12:31 up", "10.255.0.3 65001 Established 1 00:12:29 up",
        "192.0.2.1 65010 Established 4 1d02h up", "192.0.2.9 65030 Established 1 3w2d up",
        "192.0.2.77 65060 Active 0 never down", "198.51.100.4 4200000001 Idle 0 00:00:12 down",
        "203.0.113.8 65080 Connect 0 00:00:03 down"}},
      {"show_bgp_ipv6_unicast_summary.txt",
       {"fe80::a:1%Ethernet1 65010 Established 3 2d04h up",
        "2001:db8:ffff::2 65030 Established 1 2d04h up",
        "2001:db8:ffff:ffff:ffff::2 65040 Established 1 01:02:03 up",
        "fe80::b:2%Vlan100 65050 Idle 0 never down"}},
      // Shut neighbours, one of them off its columns, one with a trailing space.
      {"show_ip_bgp_summary_admin_shut.txt",
       {"192.0.2.1 65010 Established 42 2w1d up", "192.0.2.2 65020 Established 558720 19w5d up",
        "192.0.2.3 65030 Idle (Admin) 0 never down", "192.0.2.4 65040 Idle (Admin) 0 1y10w down",
        "192.0.2.5 65050 Active 0 never down"}},
  };
  for (const auto& c : cases) {
    const std::string text = Fixture(c.file);
    // The same rows must come out with either line ending. With CRLF, a CR left on the last field
    // would spoil the prefix count or the state.
    for (const std::string& t : {text, CRLF(text)}) {
      auto got = ParseSummary(t);
      ASSERT_TRUE(got) << c.file << ": " << got.error().Text();
      EXPECT_EQ(Show(*got), c.want) << c.file;
    }
  }
}

TEST(ParseSummary, Texts) {
  const std::string h(kSumHeader);
  // Eleven words for ten columns: the parser has to join "Idle" and "(Admin)" into one state
  // before it judges the count.
  const std::string idleAdmin =
      "192.0.2.1       4        65010       0       0        1    0    0 never    Idle (Admin)";
  struct Case {
    std::string name, text, err;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", "no summary header found", {}},
      {"blank", " \n\t\r\n", "no summary header found", {}},
      {"header only", "BGP router identifier 1.1.1.1\n\n" + h, "", {}},
      {"trailer and blank lines skipped",
       h + "\n192.0.2.1 4 65010 1 1 1 0 0 1d 5\n\nTotal number of neighbors 1\n",
       "",
       {"192.0.2.1 65010 Established 5 1d up"}},
      {"signed counts are numbers",
       h + "192.0.2.1 4 1 1 1 1 0 0 1d +5\n192.0.2.2 4 1 1 1 1 0 0 1d -1\n",
       "",
       {"192.0.2.1 1 Established 5 1d up", "192.0.2.2 1 Established -1 1d up"}},
      {"Unicode spaces separate fields",
       h + "192.0.2.1\xc2\xa0"
           "4\xe3\x80\x80"
           "1 1 1 1 0 0 1d\xe2\x80\xaf"
           "5\xc2\x85\n",
       "",
       {"192.0.2.1 1 Established 5 1d up"}},
      // A state with a parenthesised qualifier is one row; any other
      // field count stays an error.
      {"two-word state", h + idleAdmin + "\n", "", {"192.0.2.1 65010 Idle (Admin) 0 never down"}},
      {"qualifier of several words",
       h + "192.0.2.1 4 1 1 1 1 0 0 never Idle (Max \t Prefix)\n",
       "",
       {"192.0.2.1 1 Idle (Max Prefix) 0 never down"}},
      {"count with a qualifier",
       h + "192.0.2.1 4 1 1 1 1 0 0 1d 0 (No Cap)\n",
       "line 2: expected 10 columns, got 12: \"192.0.2.1 4 1 1 1 1 0 0 1d 0 (No Cap)\"",
       {}},
      {"words after the qualifier",
       h + "192.0.2.1 4 1 1 1 1 0 0 1d Idle (Admin) x\n",
       "line 2: expected 10 columns, got 12: \"192.0.2.1 4 1 1 1 1 0 0 1d Idle (Admin) x\"",
       {}},
      {"two words without parentheses",
       h + "192.0.2.1 4 1 1 1 1 0 0 1d Idle Admin\n",
       "line 2: expected 10 columns, got 11: \"192.0.2.1 4 1 1 1 1 0 0 1d Idle Admin\"",
       {}},
      {"two qualifiers",
       h + "192.0.2.1 4 1 1 1 1 0 0 1d Idle (a) (b)\n",
       "line 2: expected 10 columns, got 12: \"192.0.2.1 4 1 1 1 1 0 0 1d Idle (a) (b)\"",
       {}},
      {"empty qualifier",
       h + "192.0.2.1 4 1 1 1 1 0 0 1d Idle ()\n",
       "line 2: expected 10 columns, got 11: \"192.0.2.1 4 1 1 1 1 0 0 1d Idle ()\"",
       {}},
      {"a qualified line is checked like any other",
       h + "192.0.2.300 4 1 1 1 1 0 0 1d Idle (Admin)\n",
       "line 2: neighbor \"192.0.2.300\": ParseAddr(\"192.0.2.300\"): IPv4 field has value >255",
       {}},
      {"indented trailer is data",
       h + " Total number of neighbors 1\n",
       "line 2: expected 10 columns, got 5: \" Total number of neighbors 1\"",
       {}},
      {"repeated header is data",
       h + h,
       "line 2: neighbor \"Neighbor\": ParseAddr(\"Neighbor\"): unable to parse IP",
       {}},
      {"AS too large",
       h + "192.0.2.1 4 4294967296 1 1 1 0 0 1d 5\n",
       "line 2: AS \"4294967296\": strconv.ParseUint: parsing \"4294967296\": value out of range",
       {}},
      {"AS dotted",
       h + "192.0.2.1 4 65000.100 1 1 1 0 0 1d 5\n",
       "line 2: AS \"65000.100\": strconv.ParseUint: parsing \"65000.100\": invalid syntax",
       {}},
      {"line numbers ignore CR",
       CRLF("x\n" + h + "\n192.0.2.1 4 1\n"),
       "line 4: expected 10 columns, got 3: \"192.0.2.1 4 1\"",
       {}},
      {"cli error wins",
       h + "192.0.2.1 4 1 1 1 1 0 0 1d 5\n\t\n% BGP inactive \r\n",
       "cli error: % BGP inactive",
       {}},
      {"cli error at start",
       "%Invalid input detected at '^' marker.",
       "cli error: %Invalid input detected at '^' marker.",
       {}},
      {"percent not at line start", " % not an error\n" + h, "", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseSummary(c.text);
    // Failing cases stop here, because `got` holds no rows to look at. One bad line, or a line
    // that starts with a percent sign, fails the whole text even when good rows came before it.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Show(*got), c.want) << c.name;
  }
}

// --- BGP table -------------------------------------------------------------

TEST(ParseBGPTable, Fixtures) {
  struct Case {
    std::string file;
    std::vector<std::string> want;
    // How many rows of one parse are expected to fail the column cut and go to the heuristic. It
    // pins down the way a row was read, which the row itself does not show.
    uint64_t heuristic;
  } cases[] = {
      {"show_ip_bgp.txt",
       {"10.0.0.0/8 0.0.0.0 0 - 32768 [] i *>", "10.1.0.0/16 192.0.2.1 0 - 0 [65010 65020] i *>",
        "10.2.0.0/16 192.0.2.9 100 - 0 [65030 65020] i *",
        "10.2.0.0/16 192.0.2.1 20 - 0 [65010 65020] i *>",
        "10.3.0.0/16 10.255.0.2 0 100 0 [65040 {65041,65042}] e *>i",
        "10.3.0.0/16 10.255.0.3 0 100 0 [65040] ? *i", "10.4.0.0/24 192.0.2.1 0 - 0 [65010] i >",
        // the long next hop pushes the numbers: read by the heuristic
        "10.5.0.0/16 2001:db8:ffff:ffff::1 0 200 0 [65050] i *>i",
        "10.6.0.0/16 192.0.2.77 0 - 0 [65060] i ",
        "192.168.100.0/24 192.0.2.1 0 - 0 [65010 65070 65070 65070] ? *>"},
       1},
      {"show_bgp_ipv6_unicast.txt",
       {"2001:db8::/32 :: 0 - 32768 [] i *>",
        "2001:db8:100::/48 fe80::a:1 0 - 0 [65010 65020] i *>",
        "2001:db8:100::/48 2001:db8:ffff::2 100 - 0 [65030 65020] i *",
        "2001:db8:4000:1234::/64 2001:db8:ffff:ffff:ffff::2 0 100 0 [65040 {65041}] e *>i",
        "2001:db8:5000::/48 fe80::b:2 10 - 0 [65050] i *",
        "2001:db8:6::/48 fe80::a:1 - - 0 [65010 65060 65060] ? *>"},
       1},
  };
  for (const auto& c : cases) {
    const std::string text = Fixture(c.file);
    for (const std::string& t : {text, CRLF(text)}) {
      // Taken right before the first parse and compared before ParseBGPTableEach runs, so the
      // second pass over the same text can't add to the difference.
      const uint64_t before = Heuristic();
      auto got = ParseBGPTable(t);
      ASSERT_TRUE(got) << c.file << ": " << got.error().Text();
      EXPECT_EQ(Show(*got), c.want) << c.file;
      EXPECT_EQ(Heuristic() - before, c.heuristic) << c.file;
      // Row by row, the same rows (the row handed over is reused in between).
      std::vector<TableRow> each;
      // The callback has to copy the row. A kept pointer or reference would see later rows written
      // over it.
      auto n = ParseBGPTableEach(t, [&](const TableRow& r) { each.push_back(r); });
      ASSERT_TRUE(n) << c.file;
      EXPECT_EQ(*n, got->size()) << c.file;
      // Compares the rows themselves, not their printed form, so a field that Show leaves out of
      // its string would count too if the rows' equality covers it.
      EXPECT_EQ(each, *got) << c.file;
    }
  }
}

TEST(ParseBGPTable, Texts) {
  const std::string h(kHeader);
  // Cut by the header's offsets: the metric 0 ends at byte 46, the bytes up to 53 are blank, and
  // the weight 0 ends at byte 60. The blank cell makes the local preference absent, not 0.
  const std::string row10 =
      "*> 10.0.0.0/8       192.0.2.1                0             0 65010 i\n";
  const std::string cont = "*>                  192.0.2.9                0             0 65020 i\n";
  // A prefix alone on its line is joined with the next line and keeps its own status: "*>
  // 2001:db8:100::/48" followed by "   fe80::1 0 i" is one row, valid and best, with weight 0. If
  // the second line is bad, the error names that line's number, not the prefix's.
  struct Case {
    std::string name, text, err;
    std::vector<std::string> want;
    uint64_t heuristic = 0;
  } cases[] = {
      {"empty", "", "", {}},
      {"blank", " \r\n\n\t", "", {}},
      {"no BGP message", "No BGP prefixes displayed\n", "", {}},
      {"preamble only", "BGP table version is 5, local router ID is 10.0.0.1\n", "", {}},
      {"no header", "hello\n", "no BGP table header found", {}},
      {"cli error",
       "BGP table version is 5\n" + h + row10 + "% Invalid input\r\n",
       "cli error: % Invalid input",
       {}},
      {"trailers skipped",
       h + row10 + "\nTotal number of prefixes 1\nDisplayed 1 routes\n",
       "",
       {"10.0.0.0/8 192.0.2.1 0 - 0 [65010] i *>"}},
      {"continuation row",
       h + row10 + cont,
       "",
       {"10.0.0.0/8 192.0.2.1 0 - 0 [65010] i *>", "10.0.0.0/8 192.0.2.9 0 - 0 [65020] i *>"}},
      {"too short", h + "*>\n", "line 2: too short: \"*>\"", {}},
      {"empty row", h + "*> \t\n", "line 2: empty row: \"*> \\t\"", {}},
      {"continuation before any prefix",
       h + cont,
       "line 2: cannot parse prefix column \"192.0.2.9\"",
       {}},
      {"second header", h + row10 + h, "line 3: cannot parse prefix column \"Network\"", {}},
      {"wrapped prefix not a prefix",
       h + "*> foo\n",
       "line 2: wrapped prefix \"foo\": netip.ParsePrefix(\"foo\"): no '/'",
       {}},
      {"wrapped prefix on the last line",
       h + "*> 2001:db8:100::/48",
       "line 2: wrapped prefix without continuation",
       {}},
      {"wrapped prefix, blank next line",
       h + "*> 2001:db8:100::/48\n",
       "line 3: too few fields for heuristic parse: []",
       {},
       1},
      {"wrapped prefix, short next line",
       h + "*> 2001:db8:100::/48\n   fe80::1 0 i\n",
       "",
       {"2001:db8:100::/48 fe80::1 - - 0 [] i *>"},
       1},
      {"address in Network column, aligned",
       h + row10 + "*> 10.1.0.0         192.0.2.9                0             0 65020 i\n",
       "",
       {"10.0.0.0/8 192.0.2.1 0 - 0 [65010] i *>", "10.0.0.0/8 192.0.2.9 0 - 0 [65020] i *>"}},
      {"address in Network column, unaligned",
       h + row10 + "*> 10.1.0.0  192.0.2.9 0 0 65020 i\n",
       "line 3: unexpected token \"192.0.2.9\"",
       {},
       1},
      {"tail without origin",
       h + "*> 10.0.0.0/8       192.0.2.1                0             0 65010\n",
       "line 2: no origin code in [0 0 65010]",
       {},
       1},
      {"blank weight is never cut",
       h + "*> 10.0.0.0/8       192.0.2.1                0    100        65010 i\n",
       "",
       {"10.0.0.0/8 192.0.2.1 0 100 65010 [] i *>"},
       1},
      {"tab counts one byte",
       h + "*> 10.0.0.0/8\t      192.0.2.1                0             0\t65010 i\n",
       "",
       {"10.0.0.0/8 192.0.2.1 0 - 0 [65010] i *>"}},
      {"origin glued to the path",
       h + "*> 10.0.0.0/8 192.0.2.1 0 100 0 300 400i\n",
       "",
       {"10.0.0.0/8 192.0.2.1 0 100 0 [300 400] i *>"},
       1},
      {"AS set where a number belongs",
       h + "*> 10.0.0.0/8 192.0.2.1 0 {1,2} 0 300 i\n",
       "line 2: numeric \"{1,2}\": strconv.ParseUint: parsing \"{1,2}\": invalid syntax",
       {},
       1},
  };
  for (const auto& c : cases) {
    const uint64_t before = Heuristic();
    auto got = ParseBGPTable(c.text);
    // Checked before the error branch because a line counts as soon as the heuristic is tried,
    // even if it then fails. "tail without origin" expects both an error and a count of 1, while
    // "too short" fails earlier and expects 0.
    EXPECT_EQ(Heuristic() - before, c.heuristic) << c.name;
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Show(*got), c.want) << c.name;
  }
}

// A caller may give back the text behind the parse while it runs (the
// poller unmaps it, so a read of given-back text faults). Texts of several
// MiB, so that text is given back: the rows must be those of a plain parse,
// and nothing may be given back before the header, whose absence is judged
// by searching the whole text.
TEST(ParseBGPTable, GivesBackOnlyTextBehindTheParse) {
  // Searches for "Network" first and then for the end of that line, so preamble lines of any
  // number are dropped along with the header.
  auto rowsOf = [](const std::string& fixture) {  // the lines after the header
    return fixture.substr(fixture.find('\n', fixture.find("Network")) + 1);
  };
  // The rows are repeated below until they fill 7 MiB, so the fixtures must yield some text or
  // that loop would not end. The IPv6 rows are added with CRLF, which mixes both line endings in
  // one table.
  const std::string v4 = rowsOf(Fixture("show_ip_bgp.txt"));
  const std::string v6 = rowsOf(Fixture("show_bgp_ipv6_unicast.txt"));
  std::string rows, junk;
  while (rows.size() < (size_t{7} << 20)) rows += v4 + CRLF(v6);
  while (junk.size() < (size_t{5} << 20)) junk += "some preamble line of no interest\n";
  struct Case {
    std::string name, text, err;
    // The error case uses -1 because the test does not fix whether text may go before a CLI error
    // is reported. The two cases without a header demand 0, since the search for "No BGP" may
    // still need the text from its start.
    int gives;  // whether any text is given back: 1, 0, or -1 (either)
  } cases[] = {
      {"table", "BGP table version is 1\n" + std::string(kHeader) + rows, "", 1},
      {"long preamble, then the table", junk + std::string(kHeader) + rows, "", 1},
      {"long preamble, no header", junk, "no BGP table header found", 0},
      {"long preamble, no header, No BGP at the end", junk + "No BGP table\n", "", 0},
      {"CLI error after the table", std::string(kHeader) + rows + "% BGP inactive\n",
       "cli error: % BGP inactive", -1},
  };
  for (const auto& c : cases) {
    // A new buffer for each case, since one with released pages refuses to grow.
    detail::PageBuffer buf;
    ASSERT_TRUE(buf.Append(c.text));
    // Taken after the only Append, because growth can move the mapping and leave an older view
    // pointing at the wrong place.
    const std::string_view text = buf.view();
    // The reference parse reads the case's own string, not the buffer. It stays whole while pages
    // of the buffer are being released, so its rows can be compared at any time.
    auto plain = ParseBGPTable(c.text);
    size_t given = 0, count = 0;
    auto n = ParseBGPTableEach(
        text,
        [&](const TableRow& r) {
          // This bound guards the index on the next line. When the plain parse failed it is 0, so
          // a CLI error has to be found before any row is handed over. The assertion leaves just
          // this callback; the parse itself goes on.
          ASSERT_LT(count, plain ? plain->size() : 0) << c.name;
          EXPECT_EQ(r, (*plain)[count]) << c.name << ": row " << count;
          count++;
        },
        [&](std::string_view done) {
          // From the start to the start of a line, further each time.
          EXPECT_EQ(done.data(), text.data()) << c.name;
          // Each call must cover more than the last one. The range starts at the beginning of the
          // text every time, so it includes what was given back earlier.
          EXPECT_GT(done.size(), given) << c.name;
          // Has to be read before Release below, which may unmap the page that holds this byte. A
          // range ending in a newline means that no line is given back while part of it is still
          // to be parsed.
          EXPECT_EQ(text[done.size() - 1], '\n') << c.name;
          given = done.size();
          // Frees the whole pages inside the range. The partial page at its end keeps its bytes,
          // so the line that follows can still be read.
          buf.Release(done);
        });
    if (c.gives >= 0) {
      EXPECT_EQ(given > 0, c.gives == 1) << c.name;
    }
    if (!c.err.empty()) {
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(n) << c.name << ": " << n.error().Text();
    // Asserted only now, since the plain parse is expected to fail in the error cases, which have
    // left the loop body above.
    ASSERT_TRUE(plain) << c.name;
    // The returned total and the number of callbacks are checked separately: a row that was
    // counted but not handed over, or the reverse, would show in one of them.
    EXPECT_EQ(*n, plain->size()) << c.name;
    EXPECT_EQ(count, plain->size()) << c.name;
  }
}

// The error is a chain of three: the line number outside, then the column, then the address
// parser's own message. Each text includes the ones below it, and callers can still reach the
// innermost one by itself.
TEST(ParseBGPTable, LineErrorKeepsCause) {
  auto got = ParseBGPTable(std::string(kHeader) + "*> 10.0.0.0/8 bogus 0 i\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "line 2: next hop \"bogus\": ParseAddr(\"bogus\"): unable to parse IP");
  // Each link is checked for null before it is followed, so a broken chain fails the test instead
  // of crashing it.
  ASSERT_NE(got.error().Cause(), nullptr);
  ASSERT_NE(got.error().Cause()->Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->Cause()->Text(), "ParseAddr(\"bogus\"): unable to parse IP");
}

// The column cut and the heuristic on single lines, with the usual header.
TEST(ParseRow, Steps) {
  const tableColumns cols = headerColumns(kHeader);
  // Where Next Hop starts and where Metric, LocPrf and Weight end. Numbers are aligned to the
  // right under their titles, so the ends are what matter for them.
  ASSERT_EQ(cols, (tableColumns{20, 46, 53, 60}));
  // parseRow gets the prefix from its caller and puts it in the row, which is why lines with a
  // blank Network column work here as well.
  const IPPrefix p = IPPrefix::MustParse("10.1.0.0/16");
  struct Case {
    std::string name, status, line, err;
    std::string want;  // Show of the row
    bool aligned;
  } cases[] = {
      {"aligned", "*> ", "*> 10.1.0.0/16      192.0.2.1                0             0 300 400 i",
       "", "10.1.0.0/16 192.0.2.1 0 - 0 [300 400] i *>", true},
      {"pushed right", "*> ",
       "*> 10.1.0.0/16      192.0.2.1                  0    100      0 300 400 i", "",
       "10.1.0.0/16 192.0.2.1 0 100 0 [300 400] i *>", false},
      {"local route", "*> ", "*> 10.1.0.0/16 0.0.0.0 32768 i", "",
       "10.1.0.0/16 0.0.0.0 - - 32768 [] i *>", false},
      {"two numbers, external: metric", "*> ", "*>                  192.0.2.9  100 0 i", "",
       "10.1.0.0/16 192.0.2.9 100 - 0 [] i *>", false},
      {"two numbers, internal: locprf", "*>i", "*>i                 192.0.2.9  100 0 i", "",
       "10.1.0.0/16 192.0.2.9 - 100 0 [] i *>i", false},
      {"too few fields", "*> ", "*> 10.1.0.0/16 192.0.2.1",
       "too few fields for heuristic parse: [192.0.2.1]", "", false},
      {"no weight", "*> ", "*> 10.1.0.0/16 192.0.2.1 i", "no weight column", "", false},
      {"bad token", "*> ", "*> 10.1.0.0/16 192.0.2.1 0 0 65010 {1 i", "unexpected token \"{1\"", "",
       false},
      {"number too large", "*> ", "*> 10.1.0.0/16 192.0.2.1 4294967296 0 i",
       "numeric \"4294967296\": strconv.ParseUint: parsing \"4294967296\": value out of range", "",
       false},
  };
  for (const auto& c : cases) {
    TableRow seed;
    seed.Prefix = p;
    // Kept to show that a cut which fails halfway has not left some of its fields in the row.
    const TableRow untouched = seed;
    TableRow cut = seed;
    // Called directly first, to see the result of the cut alone. parseRow below goes on to the
    // heuristic when the cut fails and so would hide it.
    EXPECT_EQ(parseAligned(c.line, cols, cut), c.aligned) << c.name;
    if (!c.aligned) {
      EXPECT_EQ(cut, untouched) << c.name << ": a failed cut changed the row";
    }

    const uint64_t before = Heuristic();
    auto got = parseRow(c.status, c.line, p, cols);
    // One count for each line the cut refuses, whether the heuristic then reads it or gives an
    // error.
    EXPECT_EQ(Heuristic() - before, c.aligned ? 0u : 1u) << c.name;
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Show(*got), c.want) << c.name;
  }
}

TEST(CLIText, FirstLine) {
  // The first matching line wins. Its LF is dropped but its CR stays, so a caller that wants clean
  // text has to trim it.
  EXPECT_EQ(firstLine("a\n% x\r\n% y\n", "%"), "% x\r");
  EXPECT_EQ(firstLine("%only", "%"), "%only");
  EXPECT_EQ(firstLine("a\nb", "%"), "");
  // Only the start of the text or an LF begins a line: a percent sign after a blank or after a
  // lone CR is not an error.
  EXPECT_FALSE(cliError("a %b\r%c\n"));
}

// Real outputs of several CLI dialects: each gives rows or one of the
// defined errors, through both parsers, and the files in this dialect give
// the rows counted by hand.
TEST(Corpus, RowsOrDefinedError) {
  const std::filesystem::path dir = std::string(VIZO_SOURCE_DIR) + "/../shared/testdata/cli-real";
  // The corpus lies outside the source directory and may be absent, in which case the test is
  // skipped, not failed.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no corpus at " << dir;
  // Only these files have a known number of rows. The rest of the corpus is checked just for the
  // form of its errors.
  const std::map<std::string, size_t> rows = {
      {"show_ip_bgp__status_at_col0_two_paths.txt", 5},
      {"show_ip_bgp__pathtype_char_as_set_deleted.txt", 41},
      {"show_ip_bgp__metric_overflow_total_line.txt", 4},
      {"show_ip_bgp__extended_preamble_single_local.txt", 1},
      {"show_bgp_ipv6_unicast__wrapped_prefixes_no_final_newline.txt", 4},
      {"show_bgp_ipv6_unicast__wrapped_blank_status.txt", 4},
      {"show_ip_bgp_summary__never_idle_active.txt", 2},
      {"show_ip_bgp_summary__total_neighbors_line.txt", 3},
      {"show_ip_bgp_summary__idle_admin_two_words.txt", 10},
      {"show_ip_bgp_summary__misaligned_idle_admin.txt", 9},
  };
  // Must match the whole message. The dot does not match a line break, so an error that spreads
  // over several lines is refused too.
  const std::regex defined(
      R"(cli error: .*|no BGP table header found|no summary header found|line [0-9]+: .+)");
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".txt") continue;
    files++;
    const std::string text = ReadFile(e.path().string());
    // The file name decides which parser's rows are counted. Both parsers still run on each file,
    // so each also meets output of the wrong kind and must answer with rows or a defined error.
    const bool summary = name.find("summary") != std::string::npos;
    auto table = ParseBGPTable(text);
    auto sum = ParseSummary(text);
    if (!table) {
      EXPECT_TRUE(std::regex_match(table.error().Text(), defined))
          << name << ": " << table.error().Text();
    }
    if (!sum) {
      EXPECT_TRUE(std::regex_match(sum.error().Text(), defined))
          << name << ": " << sum.error().Text();
    }
    if (auto it = rows.find(name); it != rows.end()) {
      // A failed parse counts as 0 rows. Each listed count is at least 1, so a failure can't pass
      // as a match.
      const size_t got = summary ? (sum ? sum->size() : 0) : (table ? table->size() : 0);
      EXPECT_EQ(got, it->second) << name;
    }
  }
  // Keeps the loop from passing on an empty or badly copied directory, where it would have checked
  // little or nothing.
  EXPECT_GE(files, 40);
  auto bgpDown =
      ParseSummary(ReadFile((dir / "show_bgp_all_summary__cli_error_bgp_not_active.txt").string()));
  ASSERT_FALSE(bgpDown);
  EXPECT_EQ(bgpDown.error().Text(), "cli error: % BGP not active");

  // Administratively shut neighbours are rows of their own, with the state
  // as the switch printed it.
  for (const auto& [file, peer] :
       {std::pair{"show_ip_bgp_summary__idle_admin_two_words.txt", "10.0.0.10"},
        std::pair{"show_ip_bgp_summary__misaligned_idle_admin.txt", "10.0.0.81"}}) {
    auto got = ParseSummary(ReadFile((dir / file).string()));
    ASSERT_TRUE(got) << file << ": " << got.error().Text();
    size_t shut = 0;
    for (const auto& r : *got) {
      // Peers that are up are passed over, so the checks below apply to each down peer. With the
      // count after the loop, this means that the shut neighbour is the only one down in either
      // file.
      if (r.Up) continue;
      ++shut;
      EXPECT_EQ(r.Peer.String(), peer) << file;
      EXPECT_EQ(r.State, "Idle (Admin)") << file;
    }
    EXPECT_EQ(shut, 1u) << file;
  }
  // Its IPv4 section parses past the shut neighbour; the second section's
  // title line is the first that breaks the column rule.
  auto twoSections =
      ParseSummary(ReadFile((dir / "show_bgp_all_summary__ipv6_wrapped_idle_admin.txt").string()));
  // There is no partial result: the rows of the first section are lost with the error. The line
  // number shows how far the parse got, since a shut neighbour that broke the column rule would
  // have been reported at an earlier line.
  ASSERT_FALSE(twoSections);
  EXPECT_EQ(twoSections.error().Text(),
            "line 26: expected 10 columns, got 5: \"For address family: IPv6 Unicast\"");
}

}  // namespace
}  // namespace vizo::rpcapi
