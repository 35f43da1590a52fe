// Malformed messages as the receiver reports them: every one counted by
// vantage and action, logged at most once per vantage per minute with the
// number left unlogged since the record before.
#include "ingest/bmp/internal/decode_errors.h"

#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace vizo::bmp {
namespace {

TEST(DecodeErrors, CountsEveryOneAndLogsOncePerVantagePerMinute) {
  auto logs = std::make_shared<MemoryLogSink>();
  Timestamp now = Timestamp::FromUnixSeconds(1700000000);
  decodeErrors d(Logger(logs, Level::kInfo, LogFormat::kJSON), [&] { return now; });
  const std::vector<uint8_t> router{192, 0, 2, 254};
  struct Event {
    int at;  // seconds from the start
    const char* vantage;
    const char* action;
    int suppressed;  // in the record it makes; -1: none
  };
  const Event events[] = {
      {0, "de-a", "skip", 0},   {10, "de-a", "treat-as-withdraw", -1},
      {20, "de-b", "skip", 0},  // another vantage has its own minute
      {59, "de-a", "skip", -1}, {60, "de-a", "session-reset", 2},
      {61, "de-a", "skip", -1}, {200, "de-a", "skip", 1},
  };
  auto& counter = metrics::Vizo().bmp_decode_errors_total;
  std::map<std::pair<std::string, std::string>, uint64_t> before;
  for (const auto& e : events)
    before[{e.vantage, e.action}] = counter.With({e.vantage, e.action}).Get();
  std::map<std::pair<std::string, std::string>, uint64_t> want;
  size_t records = 0;
  for (const auto& e : events) {
    SCOPED_TRACE(e.at);
    now = Timestamp::FromUnixSeconds(1700000000 + e.at);
    d.Report(e.vantage, MalformedMessage{.router = router,
                                         .type = "route monitoring",
                                         .action = e.action,
                                         .reason = "bmp: broken"});
    ++want[{e.vantage, e.action}];
    const auto lines = logs->Lines();
    if (e.suppressed < 0) {
      EXPECT_EQ(lines.size(), records);
      continue;
    }
    ASSERT_EQ(lines.size(), ++records);
    EXPECT_NE(lines.back().find(std::string(R"("level":"WARN","msg":"bmp message malformed",)") +
                                R"("vantage":")" + e.vantage +
                                R"(","type":"route monitoring","action":")" + e.action +
                                R"(","err":"bmp: broken","suppressed":)" +
                                std::to_string(e.suppressed) + "}"),
              std::string::npos)
        << lines.back();
  }
  for (const auto& [k, n] : want) {
    EXPECT_EQ(counter.With({k.first, k.second}).Get() - before[k], n) << k.first << " " << k.second;
  }
}

}  // namespace
}  // namespace vizo::bmp
