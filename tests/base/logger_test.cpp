// The structured logger: exact JSON and text layouts, fixed attributes,
// level filter, and whole lines under concurrency.
#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vizo {
namespace {

// Checks log records as exact strings and follows them from a Logger through a sink to a file
// descriptor. The layout tests call Format with this fixed time, so their output depends on
// nothing but the attributes and the time zone, which the LoggerTest fixture pins to UTC. The
// level test reads written lines back from memory. The two descriptor tests look at LogBatch,
// whose state belongs to the calling thread: Begin starts holding lines, Flush writes them and End
// writes what is left.
constexpr int64_t kT0 = 1765782419LL * 1'000'000'000 + 123'456'789;  // 07:06:59.123456789Z

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because the pointer from getenv may stop being valid once setenv replaces
    // the variable.
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
    // TZ belongs to the whole process, so it is put back in TearDown. Changing the variable is not
    // enough: localtime_r need not read it again, which is why tzset follows each change.
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_tz_.c_str(), 1);
    }
    tzset();
  }
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();

 private:
  std::string saved_tz_;
};

TEST_F(LoggerTest, Layouts) {
  const Timestamp t = Timestamp::FromUnixNanos(kT0);
  Logger json(sink_, Level::kDebug, LogFormat::kJSON);
  Logger text(sink_, Level::kDebug, LogFormat::kText);
  struct Case {
    std::string name;
    Level level;
    std::string msg;
    std::vector<Attr> attrs;
    std::string json;
    std::string text;
  };
  // The two layouts treat the same value differently. JSON keeps nanoseconds and writes a duration
  // as an integer count, so 1500 ms is 1500000000; text cuts times to milliseconds and writes
  // 1.5s. NaN is a string in JSON, which has no such number. In text an empty value, a space, an
  // equals sign or a character needing an escape brings quotes, but a lone backslash does not. An
  // invalid byte becomes the replacement character in JSON and stays visible as \xff in text.
  const Case cases[] = {
      {"no attributes",
       Level::kInfo,
       "shutting down",
       {},
       R"({"time":"2025-12-15T07:06:59.123456789Z","level":"INFO","msg":"shutting down"})",
       R"(time=2025-12-15T07:06:59.123Z level=INFO msg="shutting down")"},
      {"typed values",
       Level::kWarn,
       "poll",
       {{"vantage", "leaf1"},
        {"n", 42},
        {"neg", -7},
        {"big", uint64_t{18446744073709551615u}},
        {"ok", true},
        {"ratio", 0.5},
        {"took", Duration::Milliseconds(1500)},
        {"at", Timestamp::FromUnixNanos(kT0)},
        {"peer", IPAddr::MustParse("2001:db8::1")},
        {"err", Error::New("rpcapi x: HTTP 500")}},
       R"({"time":"2025-12-15T07:06:59.123456789Z","level":"WARN","msg":"poll","vantage":"leaf1",)"
       R"("n":42,"neg":-7,"big":18446744073709551615,"ok":true,"ratio":0.5,"took":1500000000,)"
       R"("at":"2025-12-15T07:06:59.123456789Z","peer":"2001:db8::1","err":"rpcapi x: HTTP 500"})",
       R"(time=2025-12-15T07:06:59.123Z level=WARN msg=poll vantage=leaf1 n=42 neg=-7 )"
       R"(big=18446744073709551615 ok=true ratio=0.5 took=1.5s at=2025-12-15T07:06:59.123Z )"
       R"(peer=2001:db8::1 err="rpcapi x: HTTP 500")"},
      {"floats",
       Level::kDebug,
       "f",
       {{"tiny", 1e-7}, {"mega", 1234567.0}, {"nan", std::numeric_limits<double>::quiet_NaN()}},
       R"({"time":"2025-12-15T07:06:59.123456789Z","level":"DEBUG","msg":"f","tiny":1e-7,)"
       R"("mega":1234567,"nan":"NaN"})",
       R"(time=2025-12-15T07:06:59.123Z level=DEBUG msg=f tiny=1e-07 mega=1.234567e+06 nan=NaN)"},
      {"escaping and quoting",
       Level::kError,
       "bad \"input\"",
       {{"a", ""},
        {"b", "x=y"},
        {"c", "tab\there"},
        {"d", "back\\slash"},
        {"e", "\xff"},
        {"f", "line\nbreak"},
        {"g", "<&>"},
        {"h", "\xe2\x80\xa8"},
        {"i", "caf\xc3\xa9"},
        {"j key", "v"}},
       R"({"time":"2025-12-15T07:06:59.123456789Z","level":"ERROR","msg":"bad \"input\"","a":"",)"
       R"("b":"x=y","c":"tab\there","d":"back\\slash","e":"\ufffd","f":"line\nbreak","g":"<&>",)"
       R"("h":"\u2028","i":"café","j key":"v"})",
       R"(time=2025-12-15T07:06:59.123Z level=ERROR msg="bad \"input\"" a="" b="x=y" )"
       R"(c="tab\there" d=back\slash e="\xff" f="line\nbreak" g=<&> h="\u2028" i=café "j key"=v)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json.Format(t, c.level, c.msg, c.attrs), c.json) << c.name;
    EXPECT_EQ(text.Format(t, c.level, c.msg, c.attrs), c.text) << c.name;
  }
}

TEST_F(LoggerTest, FixedAttributesFollowMsgInOrder) {
  const Timestamp t = Timestamp::FromUnixNanos(kT0);
  Logger base(sink_, Level::kInfo, LogFormat::kJSON);
  // With adds to the attributes already fixed instead of replacing them, so the chain yields
  // vantage, then url, and the attributes of the call come last.
  Logger poller = base.With({{"vantage", "leaf1"}}).With({{"url", "https://x"}});
  EXPECT_EQ(poller.Format(t, Level::kInfo, "poll ok", {{"routes", 3}}),
            R"({"time":"2025-12-15T07:06:59.123456789Z","level":"INFO","msg":"poll ok",)"
            R"("vantage":"leaf1","url":"https://x","routes":3})");
  Logger text = Logger(sink_, Level::kInfo, LogFormat::kText).With({{"vantage", "leaf 1"}});
  EXPECT_EQ(text.Format(t, Level::kInfo, "poll ok", {{"routes", 3}}),
            R"(time=2025-12-15T07:06:59.123Z level=INFO msg="poll ok" vantage="leaf 1" routes=3)");
  // The parent is unchanged.
  EXPECT_EQ(base.Format(t, Level::kInfo, "x", {}),
            R"({"time":"2025-12-15T07:06:59.123456789Z","level":"INFO","msg":"x"})");
}

TEST_F(LoggerTest, LevelFilter) {
  struct Case {
    Level level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Level::kDebug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::kInfo, {"INFO", "WARN", "ERROR"}},
      {Level::kWarn, {"WARN", "ERROR"}},
      {Level::kError, {"ERROR"}},
  };
  for (const auto& c : cases) {
    // A fresh sink per threshold keeps the lines of the previous case out of the count.
    auto sink = std::make_shared<MemoryLogSink>();
    Logger l(sink, c.level, LogFormat::kText);
    l.Debug("d");
    l.Info("i");
    l.Warn("w");
    l.Error("e");
    std::vector<std::string> got;
    for (const auto& line : sink->Lines()) {
      auto at = line.find("level=");
      // Skips the 6 characters of "level=" and stops at the next space. In "level=INFO msg=i" that
      // space is 10 past at, and 10 - 6 leaves the 4 characters of INFO.
      got.push_back(line.substr(at + 6, line.find(' ', at) - at - 6));
    }
    EXPECT_EQ(got, c.want) << LevelName(c.level);
  }
  Logger off;  // the default logger drops everything
  EXPECT_FALSE(off.Enabled(Level::kError));
  off.Error("dropped");

  Level l = Level::kInfo;
  // Case does not matter, but the name must match in full: "warning" is refused although WARN is a
  // level. The variable starts at kInfo so that the change to kDebug can be seen.
  EXPECT_TRUE(ParseLevel("DeBuG", l));
  EXPECT_EQ(l, Level::kDebug);
  EXPECT_FALSE(ParseLevel("warning", l));
  EXPECT_EQ(l, Level::kDebug);  // unchanged on failure
}

// Records from many threads, some of them held in batches, reach the file
// descriptor as whole lines.
TEST_F(LoggerTest, OneWritePerRecordAcrossThreads) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/vizo-logger-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the file alive without its name, so nothing stays behind in /tmp
  // even if an assertion ends the test early.
  unlink(path);
  constexpr int kThreads = 8, kRecords = 300;
  {
    Logger l(std::make_shared<FdLogSink>(fd), Level::kInfo, LogFormat::kJSON);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
      // i is captured by value because the loop changes it while the thread runs; the copied
      // logger shares its sink with the other threads.
      threads.emplace_back([l, i] {
        Logger tagged = l.With({{"thread", i}});
        const bool batched = i % 2 == 1;  // half of them hold lines in batches
        if (batched) LogBatch::Begin(nullptr);
        for (int n = 0; n < kRecords; n++) {
          // The padding runs from 200 to 249 characters, so records differ in length and a mixed
          // or cut line breaks the shape checked below.
          tagged.Info("record", {{"n", n}, {"pad", std::string(200 + n % 50, 'x')}});
          if (batched && n % 7 == 0) LogBatch::Flush();
        }
        // The last Flush comes at n = 294, so records 295 to 299 can still be held here. Without
        // End they would be missing from the final count.
        if (batched) LogBatch::End();
      });
    }
    for (auto& t : threads) t.join();
  }
  std::string all;
  char buf[65536];
  for (off_t off = 0;;) {
    // pread takes its own offset and starts at 0, wherever the writers left the descriptor's
    // position.
    ssize_t n = pread(fd, buf, sizeof buf, off);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    all.append(buf, static_cast<size_t>(n));
    off += n;
  }
  close(fd);
  int lines = 0;
  for (size_t pos = 0; pos < all.size(); lines++) {
    size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(pos, end - pos);
    ASSERT_EQ(line.rfind(R"({"time":")", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}') << line;
    // A record here is one flat object and no value contains a brace, so a second opening brace
    // means that two records ran together.
    ASSERT_EQ(line.find('{', 1), std::string::npos) << "two records on one line: " << line;
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kRecords);
}

// Collects what the pipe holds at the moment. The descriptor must be non-blocking: an empty pipe
// then makes read fail and ends the loop, where a blocking one would wait forever because the
// write end is still open.
std::string drainPipe(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A thread's batch holds its lines until flushed, keeps them in order around
// lines too long to hold and across sinks, and never writes more than
// PIPE_BUF bytes at once (so no write of it can split another thread's line).
TEST(LogBatch, HoldsLinesInOrderUntilFlushed) {
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(b, O_NONBLOCK), 0);
  FdLogSink sink_a(a[1]), sink_b(b[1]);
  int held_calls = 0;
  // The callback runs when an empty batch takes its first line, not for each line: "one" and "two"
  // together count once. It refers to held_calls, which therefore has to outlive the batch.
  LogBatch::Begin([&] { held_calls++; });

  sink_a.Write("one\n");
  sink_a.Write("two\n");
  EXPECT_EQ(drainPipe(a[0]), "");
  EXPECT_EQ(held_calls, 1);
  LogBatch::Flush();
  EXPECT_EQ(drainPipe(a[0]), "one\ntwo\n");

  // With its newline this is PIPE_BUF + 1 bytes, one more than a pipe write is guaranteed to keep
  // in one piece.
  const std::string long_line = std::string(PIPE_BUF, 'x') + "\n";
  sink_a.Write("three\n");
  sink_a.Write(long_line);  // too long to hold: held lines go first
  EXPECT_EQ(drainPipe(a[0]), "three\n" + long_line);
  // "three" began the second batch. The long line went straight through and added no call.
  EXPECT_EQ(held_calls, 2);

  sink_a.Write("four\n");
  sink_b.Write("other\n");  // another sink: the first one's lines go out
  EXPECT_EQ(drainPipe(a[0]), "four\n");
  EXPECT_EQ(drainPipe(b[0]), "");

  // Filling past PIPE_BUF writes the held lines before holding more.
  const std::string line = std::string(99, 'y') + "\n";
  std::string want = "other\n";
  // With a PIPE_BUF of 4096 this is 122 lines of 100 bytes. "other" and 40 lines make 4006 bytes
  // and the next line would pass the limit, so the batch is written first. Later batches take 40
  // lines each, which leaves 2 lines held after the loop.
  for (int i = 0; i < 3 * PIPE_BUF / 100; i++) {
    sink_b.Write(line);
    want += line;
  }
  std::string got = drainPipe(b[0]);
  EXPECT_GT(got.size(), 0u);
  // Some lines are still held at this point; End has to deliver the rest, and in order.
  EXPECT_LT(got.size(), want.size());
  LogBatch::End();
  got += drainPipe(b[0]);
  EXPECT_EQ(got, want);

  sink_a.Write("after\n");  // no batch: written at once
  EXPECT_EQ(drainPipe(a[0]), "after\n");
  EXPECT_EQ(held_calls, 7);  // once per batch begun: 4 above, 3 refills of 40 lines
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

}  // namespace
}  // namespace vizo
