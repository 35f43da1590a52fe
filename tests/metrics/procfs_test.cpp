// The /proc readers against the kernel's formats, including the awkward
// command names and truncated files they must survive.
#include "metrics/procfs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vizo::metrics {
namespace {

// Literal /proc texts go through ParseProcStat, ParseNetDev and ParseBootTime, which return an
// empty optional for malformed input instead of partial figures. The final test reads the live
// process through ReadProcFile and passes the result to ParseProcStat, joining the two steps.
// Tables of cases state whether parsing should succeed, and the values are compared only when it
// does.
TEST(ProcFS, ParsesStat) {
  // Fields after the command name: state ppid pgrp session tty tpgid flags
  // minflt cminflt majflt cmajflt utime stime cutime cstime priority nice
  // num_threads itrealvalue starttime vsize rss ...
  const std::string tail =
      " S 1 7 7 0 -1 4194560 812 0 3 0 250 75 0 0 20 0 9 0 123456 52428800 1234 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain name", "4242 (orvalis-vizo)" + tail, true},
      {"name with spaces and parens", "4242 (a) b (c) d)" + tail, true},
      {"no closing paren", "4242 (orvalis-vizo" + tail, false},
      {"truncated", "4242 (x) S 1 7 7 0 -1 4194560 812 0 3 0 250 75", false},
      {"not a number", "4242 (x) S 1 7 7 0 -1 4194560 812 0 3 0 2x0 75 0 0 20 0 9 0 1 2 3", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // The command name may itself hold spaces and parentheses, so only the last ")" ends it.
    // Stopping at the first one in "(a) b (c) d)" would shift every later field. The truncated
    // case already contains utime and stime but is still refused, as the later fields are missing.
    std::optional<ProcStat> s = ParseProcStat(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.what;
    if (!s) continue;
    // Figures stay in the kernel's units: clock ticks for the times, bytes for vsize and pages for
    // rss.
    EXPECT_EQ(s->utime, 250u) << c.what;
    EXPECT_EQ(s->stime, 75u);
    EXPECT_EQ(s->threads, 9u);
    EXPECT_EQ(s->starttime, 123456u);
    EXPECT_EQ(s->vsize, 52428800u);
    EXPECT_EQ(s->rss, 1234);
  }
}

TEST(ProcFS, SumsNetDevOverInterfaces) {
  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  struct Case {
    const char* what;
    std::string text;
    // Receive bytes are the first number after the colon and transmit bytes the ninth. For the two
    // interfaces that gives 1000 + 5000000000 and 1000 + 70, loopback included; the first sum does
    // not fit in 32 bits.
    std::optional<std::pair<uint64_t, uint64_t>> want;
  } cases[] = {
      {"two interfaces",
       header +
           "    lo:    1000      10    0    0    0     0          0         0     1000      10    "
           "0    0    0     0       0          0\n"
           "  eth0: 5000000000 900 0 0 0 0 0 0 70 5 0 0 0 0 0 0\n",
       std::pair<uint64_t, uint64_t>{5000001000, 1070}},
      {"name glued to the count", header + "lo:42 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n",
       std::pair<uint64_t, uint64_t>{42, 7}},
      {"no interfaces", header, std::pair<uint64_t, uint64_t>{0, 0}},
      {"short line", header + "eth0: 1 2 3\n", std::nullopt},
      {"no colon", header + "eth0 1 2 3 4 5 6 7 8 9 10\n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<NetTotals> t = ParseNetDev(c.text);
    // A header with no interfaces is a valid total of zero, while one bad interface line voids the
    // whole result.
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.what;
    if (!t) continue;
    EXPECT_EQ(t->receive_bytes, c.want->first) << c.what;
    EXPECT_EQ(t->transmit_bytes, c.want->second) << c.what;
  }
}

TEST(ProcFS, FindsBootTime) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  // The key must match as a whole word, so "btimex" does not count as btime.
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nbtimex 5\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime("btime soon\n"), std::nullopt);
}

TEST(ProcFS, ReadsThisProcessWithinItsLimit) {
  std::optional<std::string> stat = ReadProcFile("/proc/self/stat");
  ASSERT_TRUE(stat);
  std::optional<ProcStat> s = ParseProcStat(*stat);
  ASSERT_TRUE(s);
  // Live values vary from run to run, so only lower bounds can be checked.
  EXPECT_GE(s->threads, 1u);
  EXPECT_GT(s->vsize, 0u);
  // A file longer than the limit gives no result rather than its first 8 bytes, which could pass
  // for complete content.
  EXPECT_EQ(ReadProcFile("/proc/self/stat", 8), std::nullopt) << "over the limit";
  EXPECT_EQ(ReadProcFile("/proc/self/no-such-file"), std::nullopt);
}

}  // namespace
}  // namespace vizo::metrics
