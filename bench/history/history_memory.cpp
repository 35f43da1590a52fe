// Bytes per event of the change journal at 10M events of realistic churn
// (bench/history/churn.h): what history.max_events costs an operator in
// memory. Prints the journal's own count (ring, chains, ordered list,
// dictionaries) and the process's RSS growth, both per event held, and the
// rate the journal took the events at on one thread.
//
//   history_memory [--events N] [--prefixes P]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../bmp/replay_load.h"
#include "churn.h"

int main(int argc, char** argv) {
  int64_t events = 10'000'000;
  vizo::bench::ChurnOptions o;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--events") && i + 1 < argc) {
      events = std::atoll(argv[++i]);
    } else if (!std::strcmp(argv[i], "--prefixes") && i + 1 < argc) {
      o.prefixes = static_cast<uint32_t>(std::atol(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: history_memory [--events N] [--prefixes P]\n");
      return 2;
    }
  }
  vizo::history::Journal j({.max_events = events, .max_age = {}});
  vizo::bench::Churn churn(j, o);
  const uint64_t before = vizo::bench::RSSBytes();
  const auto t0 = std::chrono::steady_clock::now();
  churn.Run(events, vizo::Timestamp::FromUnixSeconds(1'800'000'000));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t after = vizo::bench::RSSBytes();
  // A longer question sorts the chains made since the last one in: time the
  // first (all of them) and a second one.
  auto longer = [&] {
    const auto s = std::chrono::steady_clock::now();
    (void)j.History({.tables = churn.Tables(),
                     .prefix = vizo::IPPrefix::MustParse("11.0.0.0/24"),
                     .match = vizo::history::Match::kLonger});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count();
  };
  const double first_longer = longer(), second_longer = longer();
  const vizo::history::Stats st = j.Snapshot();
  std::printf(
      "{\"events\":%lld,\"journal_bytes\":%lld,\"bytes_per_event\":%.1f,"
      "\"rss_bytes_per_event\":%.1f,\"events_per_s\":%.0f,\"first_longer_s\":%.4f,"
      "\"next_longer_s\":%.6f}\n",
      static_cast<long long>(st.events), static_cast<long long>(st.bytes),
      static_cast<double>(st.bytes) / static_cast<double>(st.events),
      static_cast<double>(after - before) / static_cast<double>(st.events), events / secs,
      first_longer, second_longer);
  return 0;
}
