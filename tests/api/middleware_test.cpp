// The middlewares as units: the per-client limiter and its purge rule, client
// keys, request identifiers, and the deadline's "first status wins" rule.
#include "api/internal/middleware.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace vizo::api {
namespace {

using Clock = RateLimiter::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RateLimiter, BurstThenRefill) {
  RateLimiter lim(50, 100);
  const auto t0 = Clock::time_point() + seconds(1000);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(lim.Allow("192.0.2.1", t0)) << i;
  EXPECT_FALSE(lim.Allow("192.0.2.1", t0));  // the 101st within one instant
  EXPECT_TRUE(lim.Allow("192.0.2.2", t0));   // another client has its own bucket
  EXPECT_FALSE(lim.Allow("192.0.2.1", t0 + milliseconds(19)));
  EXPECT_TRUE(lim.Allow("192.0.2.1", t0 + milliseconds(20)));  // 50/s: one token per 20 ms
  EXPECT_FALSE(lim.Allow("192.0.2.1", t0 + milliseconds(20)));
  // A long pause refills to the burst, never beyond it.
  const auto t1 = t0 + seconds(3600);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(lim.Allow("192.0.2.1", t1)) << i;
  EXPECT_FALSE(lim.Allow("192.0.2.1", t1));
}

TEST(RateLimiter, PurgesIdleClientsOnlyAboveTenThousand) {
  RateLimiter lim(50, 100);
  const auto t0 = Clock::time_point() + seconds(100000);
  // 5,000 clients seen at t0, 4,999 seen 2 s later, and one seen exactly 600 s
  // before the purge below.
  for (int i = 0; i < 5000; i++) lim.Allow("old-" + std::to_string(i), t0);
  for (int i = 0; i < 4999; i++) lim.Allow("new-" + std::to_string(i), t0 + seconds(2));
  const auto purge_at = t0 + seconds(601);
  lim.Allow("edge", purge_at - seconds(600));
  ASSERT_EQ(lim.Size(), 10000u);
  // At 10,000 a returning client purges nothing.
  lim.Allow("old-0", purge_at);
  EXPECT_EQ(lim.Size(), 10000u);
  // The 10,001st client starts the purge of everyone idle for more than
  // 600 s, a step per request: the old ones but old-0 (just seen) go; "edge"
  // is exactly 600 s old and stays.
  lim.Allow("newcomer", purge_at);
  EXPECT_EQ(lim.Size(), 10001u - RateLimiter::kPurgeStep);
  for (int i = 0; i < 200; i++) lim.Allow("old-0", purge_at);
  EXPECT_EQ(lim.Size(), 4999u + 1 + 1 + 1);
  // A purged client starts again with a full bucket.
  for (int i = 0; i < 100; i++) ASSERT_TRUE(lim.Allow("old-1", purge_at)) << i;
}

std::string addr(int i) {
  return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

TEST(RateLimiter, TableShrinksOnceOldClientsAreIdle) {
  // 10,000 distinct addresses, then a new wave 601 s later: the wave's first
  // requests clear the old ones, so the table never grows past 10,001.
  RateLimiter lim(50, 100);
  const auto t0 = Clock::time_point() + seconds(10);
  for (int i = 0; i < 10000; i++) lim.Allow(addr(i), t0);
  size_t peak = 0;
  for (int i = 10000; i < 15000; i++) {
    lim.Allow(addr(i), t0 + seconds(601));
    peak = std::max(peak, lim.Size());
  }
  EXPECT_LE(peak, 10001u);
  EXPECT_EQ(lim.Size(), 5000u);
}

TEST(RateLimiter, RequestCostStaysFlatUnderAFlood) {
  // The work each request does on the table, counted in clients looked at,
  // while a flood of distinct addresses fills it past the purge threshold,
  // stays there, and then goes idle and is replaced by a second flood.
  RateLimiter lim(50, 100);
  const auto t0 = Clock::time_point() + seconds(10);
  uint64_t worst = 0;
  auto request = [&](const std::string& key, Clock::time_point at) {
    uint64_t before = lim.PurgeVisits();
    lim.Allow(key, at);
    worst = std::max(worst, lim.PurgeVisits() - before);
  };
  for (int i = 0; i < 30000; i++) request(addr(i), t0 + milliseconds(i / 4));
  ASSERT_EQ(lim.Size(), 30000u);
  for (int i = 0; i < 1000; i++) request("192.0.2.1", t0 + seconds(20));
  for (int i = 30000; i < 60000; i++) request(addr(i), t0 + seconds(700));
  EXPECT_LE(worst, RateLimiter::kPurgeStep);
  // The first flood and the lone client went while the second flood arrived.
  EXPECT_EQ(lim.Size(), 30000u);
}

TEST(RateLimiter, BoundedTableDropsLeastRecentlySeen) {
  // Next to no refill, so a bucket's tokens tell whether it was kept.
  RateLimiter lim(0.001, 100);
  const auto t0 = Clock::time_point() + seconds(10);
  lim.Allow("first", t0);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(lim.Allow("kept", t0));
  // No one is idle, so only the bound removes clients: the least recently
  // seen go first, one per newcomer.
  for (int i = 0; i < static_cast<int>(RateLimiter::kMaxClients); i++) {
    lim.Allow(addr(i), t0 + seconds(1));
    if (i == 1000) lim.Allow("kept", t0 + seconds(1));
  }
  EXPECT_EQ(lim.Size(), RateLimiter::kMaxClients);
  // "first" was dropped and comes back full; "kept" was seen again in time
  // and still has its own bucket: 96 tokens left, then refused.
  for (int i = 0; i < 100; i++) ASSERT_TRUE(lim.Allow("first", t0 + seconds(1))) << i;
  for (int i = 0; i < 96; i++) ASSERT_TRUE(lim.Allow("kept", t0 + seconds(1))) << i;
  EXPECT_FALSE(lim.Allow("kept", t0 + seconds(1)));
}

TEST(ClientKey, HostPartOfRemote) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1:4242", "192.0.2.1"},
      {"192.0.2.1:1", "192.0.2.1"},  // ports do not matter
      {"[2001:db8::1]:80", "2001:db8::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"2001:db8::1", "2001:db8::1"},  // cannot be split: the whole text
      {"nonsense", "nonsense"},
      {"", ""},
  };
  for (const auto& [remote, want] : cases) EXPECT_EQ(clientKey(remote), want) << remote;
}

TEST(RequestID, HeaderOrGenerated) {
  std::vector<std::string> ids;
  Handler h = chain({requestID()}, [&](Request& q, Response&) { ids.push_back(q.id); });
  Request given;
  given.headers.Add("x-request-id", "abc 123");
  Response res;
  h(given, res);
  Request none;
  h(none, res);
  Request empty;
  empty.headers.Add("X-Request-Id", "");
  h(empty, res);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "abc 123");
  const std::regex form("[^/]+/[A-Za-z0-9]{10}-[0-9]{6,}");
  EXPECT_TRUE(std::regex_match(ids[1], form)) << ids[1];
  EXPECT_TRUE(std::regex_match(ids[2], form)) << ids[2];
  // One process-wide prefix, one counter.
  EXPECT_EQ(ids[1].substr(0, ids[1].find('-', ids[1].find('/'))),
            ids[2].substr(0, ids[2].find('-', ids[2].find('/'))));
  EXPECT_EQ(std::stoull(ids[2].substr(ids[2].rfind('-') + 1)),
            std::stoull(ids[1].substr(ids[1].rfind('-') + 1)) + 1);
}

TEST(Deadline, FirstStatusWins) {
  struct Case {
    const char* name;
    bool writes;
    int want;
  };
  const Case cases[] = {{"slow and silent", false, 504}, {"slow but answered", true, 200}};
  for (const auto& c : cases) {
    Handler h = chain({deadline(Duration::Milliseconds(5))}, [&](Request&, Response& s) {
      if (c.writes) s.Write("done");
      std::this_thread::sleep_for(milliseconds(20));
    });
    Request q;
    Response s;
    h(q, s);
    EXPECT_EQ(s.Status(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vizo::api
