// Connections from addresses no vantage lists: each counted, each address
// logged at most once a minute, and the remembered set bounded.
#include "ingest/bmp/refusals.h"

#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace vizo::bmp {
namespace {

using Clock = RefusalLog::Clock;

// Each line holding the message adds one, so anything else written to the sink leaves the count
// alone.
size_t warnings(const MemoryLogSink& sink) {
  size_t n = 0;
  for (const std::string& l : sink.Lines()) {
    n += l.find("\"msg\":\"bmp connection from unknown source\"") != std::string::npos;
  }
  return n;
}

TEST(RefusalLog, CountsEveryRefusalAndLogsEachAddressOncePerMinute) {
  auto sink = std::make_shared<MemoryLogSink>();
  RefusalLog refusals(Logger(sink, Level::kInfo, LogFormat::kJSON));
  auto& refused = metrics::Vizo().bmp_refused_connections_total;
  // The counter outlives this test's RefusalLog, so the test checks the rise from here, not an
  // absolute value.
  const uint64_t before = refused.Value();
  const Clock::time_point t0 = Clock::now();

  for (int i = 0; i < 3; i++) refusals.Refused("192.0.2.7", t0 + std::chrono::seconds(i));
  refusals.Refused("2001:db8::7", t0);
  EXPECT_EQ(warnings(*sink), 2u);
  // Stops the test before Lines()[0] is read from an empty log.
  ASSERT_FALSE(sink->Lines().empty());
  EXPECT_NE(sink->Lines()[0].find("\"level\":\"WARN\""), std::string::npos) << sink->Lines()[0];
  EXPECT_NE(sink->Lines()[0].find("\"remote\":\"192.0.2.7\""), std::string::npos);
  // This is only kWindow minus one second after the last refusal, at t0 + 2 s, so a new line shows
  // that the minute runs from the logged refusal and that suppressed ones don't extend it.
  refusals.Refused("192.0.2.7", t0 + RefusalLog::kWindow + std::chrono::seconds(1));
  EXPECT_EQ(warnings(*sink), 3u) << "a minute later the address is logged again";
  // Suppressed refusals count too: 3 + 1 + 1 = 5, against three log lines.
  EXPECT_EQ(refused.Value(), before + 5);
}

TEST(RefusalLog, AFloodOfSourcesCannotGrowTheSetOrTheLog) {
  auto sink = std::make_shared<MemoryLogSink>();
  RefusalLog refusals(Logger(sink, Level::kInfo, LogFormat::kJSON));
  const Clock::time_point t0 = Clock::now();
  const size_t flood = RefusalLog::kRemembered + 500;
  for (size_t i = 0; i < flood; i++) {
    // Splitting i keeps the addresses distinct: 300 gives 10.0.1.44.
    refusals.Refused("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
  }
  // All share t0, so nothing expires and the last 500 go unlogged.
  EXPECT_EQ(warnings(*sink), RefusalLog::kRemembered);
  // Once the remembered ones are a minute old they make room again.
  refusals.Refused("198.51.100.1", t0 + RefusalLog::kWindow);
  EXPECT_EQ(warnings(*sink), RefusalLog::kRemembered + 1);
}

}  // namespace
}  // namespace vizo::bmp
