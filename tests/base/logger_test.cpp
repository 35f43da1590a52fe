// The structured logger: exact JSON and text layouts, fixed attributes,
// level filter, and whole lines under concurrency.
#include "base/logger.h"

#include <gtest/gtest.h>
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

constexpr int64_t kT0 = 1765782419LL * 1'000'000'000 + 123'456'789;  // 07:06:59.123456789Z

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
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
    auto sink = std::make_shared<MemoryLogSink>();
    Logger l(sink, c.level, LogFormat::kText);
    l.Debug("d");
    l.Info("i");
    l.Warn("w");
    l.Error("e");
    std::vector<std::string> got;
    for (const auto& line : sink->Lines()) {
      auto at = line.find("level=");
      got.push_back(line.substr(at + 6, line.find(' ', at) - at - 6));
    }
    EXPECT_EQ(got, c.want) << LevelName(c.level);
  }
  Logger off;  // the default logger drops everything
  EXPECT_FALSE(off.Enabled(Level::kError));
  off.Error("dropped");

  Level l = Level::kInfo;
  EXPECT_TRUE(ParseLevel("DeBuG", l));
  EXPECT_EQ(l, Level::kDebug);
  EXPECT_FALSE(ParseLevel("warning", l));
  EXPECT_EQ(l, Level::kDebug);  // unchanged on failure
}

// Records from many threads reach the file descriptor as whole lines.
TEST_F(LoggerTest, OneWritePerRecordAcrossThreads) {
  char path[] = "/tmp/vizo-logger-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  constexpr int kThreads = 8, kRecords = 300;
  {
    Logger l(std::make_shared<FdLogSink>(fd), Level::kInfo, LogFormat::kJSON);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([l, i] {
        Logger tagged = l.With({{"thread", i}});
        for (int n = 0; n < kRecords; n++) {
          tagged.Info("record", {{"n", n}, {"pad", std::string(200 + n % 50, 'x')}});
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  std::string all;
  char buf[65536];
  for (off_t off = 0;;) {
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
    ASSERT_EQ(line.find('{', 1), std::string::npos) << "two records on one line: " << line;
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace vizo
