// Realistic route churn for the journal's benchmarks: announcements whose
// AS paths, communities and next hops are drawn from pools (as routers'
// updates repeat a few thousand attribute sets), withdrawals, and a few hot
// prefixes that flap far more often than the rest, handed to the journal in
// batches as the BMP writers hand them over.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/time.h"
#include "history/journal.h"
#include "rib/intern.h"

namespace vizo::bench {

struct ChurnOptions {
  uint32_t prefixes = 1'000'000;  // IPv4 /24s from 11.0.0.0 on
  int tables = 4;                 // vantages' tables the events spread over
  uint32_t seed = 7;
};

class Churn {
 public:
  explicit Churn(history::Journal& j, ChurnOptions o = {}) : j_(j), o_(o), rng_(o.seed) {
    for (int t = 0; t < o.tables; t++) {
      tables_.push_back(j.TableID({"r" + std::to_string(t), rib::RibKind::kAdjInPre, 4}));
    }
    for (int i = 0; i < 20000; i++) {
      std::string p = "3356 " + std::to_string(1000 + i % 700) + " " + std::to_string(64512 + i);
      if (i % 5 == 0) p = "174 " + p;
      as_paths_.push_back(rib::Intern(p));
    }
    for (int i = 0; i < 2000; i++) {
      communities_.push_back(rib::Intern(std::to_string(3356 << 16 | i) + " " +
                                         std::to_string(174u << 16 | (i * 7 % 500))));
    }
    for (int i = 0; i < 200; i++) {
      large_.push_back(rib::Intern(i % 4 ? "" : "(65000,1," + std::to_string(i) + ")"));
    }
    origins_ = {rib::Intern("i"), rib::Intern("e"), rib::Intern("?")};
  }

  // The prefix of the churn's i-th /24.
  static IPPrefix Prefix(uint32_t i) {
    return IPPrefix::From(IPAddr::From4(0x0B000000u + (i << 8)), 24);
  }

  // Records `n` events at about `per_second` a second of journal time from
  // `start`, in batches of 32 per table.
  void Run(int64_t n, Timestamp start, double per_second = 2000) {
    std::vector<history::Change> batch;
    for (int64_t done = 0; done < n;) {
      batch.clear();
      const uint32_t table = tables_[rng_() % tables_.size()];
      const size_t len = std::min<int64_t>(32, n - done);
      for (size_t k = 0; k < len; k++) batch.push_back(Next(table));
      const Timestamp at = Timestamp::FromUnixNanos(start.UnixNanos() +
                                                    static_cast<int64_t>(done / per_second * 1e9));
      j_.Record(batch, at);
      done += static_cast<int64_t>(len);
    }
  }

  const std::vector<uint32_t>& Tables() const { return tables_; }

 private:
  history::Change Next(uint32_t table) {
    // A tenth of the prefixes get half of the events.
    const uint32_t hot = o_.prefixes / 10;
    const uint32_t i = rng_() % 2 ? rng_() % hot : rng_() % o_.prefixes;
    history::Change c;
    c.table = table;
    c.prefix = Prefix(i);
    c.path.Peer = IPAddr::From4(0xC0000200u + rng_() % 8);
    c.path.PathID = 0;
    if (rng_() % 100 < 15) {
      c.kind = history::Kind::kWithdraw;
      return c;
    }
    c.kind = history::Kind::kAnnounce;
    c.path.NextHop = IPAddr::From4(0xC6336400u + rng_() % 64);
    c.path.ASPath = as_paths_[rng_() % as_paths_.size()];
    c.path.Communities = communities_[rng_() % communities_.size()];
    c.path.LargeCommunities = large_[rng_() % large_.size()];
    c.path.Origin = origins_[rng_() % 7 == 0 ? 2 : 0];
    c.path.LocalPref = 100;
    c.path.MED = rng_() % 4 == 0 ? 10 : 0;
    c.path.Best = rng_() % 2 == 0;
    return c;
  }

  history::Journal& j_;
  ChurnOptions o_;
  std::mt19937 rng_;
  std::vector<uint32_t> tables_;
  std::vector<rib::IStr> as_paths_, communities_, large_, origins_;
};

}  // namespace vizo::bench
