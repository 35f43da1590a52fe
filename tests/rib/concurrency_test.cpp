// Writers (single upserts and batches), readers, sweeps and replaces on one
// store at once. Meant to run under ThreadSanitizer; in a normal build it
// checks that every answer a reader gets is well-formed while the tables
// change under it. Every loop is bounded by a count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rib/store.h"

namespace vizo::rib {
namespace {

constexpr int kVantages = 3;
constexpr int kWriterOps = 20000;
constexpr int kReaderOps = 4000;

std::string VantageID(int i) {
  std::string id = "v";
  id += std::to_string(i);
  return id;
}

IPPrefix RandomPrefix(std::mt19937& rng) {
  // A small space (10.0.0.0/12) so that writers, sweeps and readers collide.
  const uint32_t a = 0x0A000000u | (rng() & 0x000FFFFFu);
  return IPPrefix::From(IPAddr::From4(a), 12 + static_cast<int>(rng() % 13)).Masked();
}

Path RandomPath(std::mt19937& rng, int peer, uint64_t gen) {
  Path p;
  p.Peer = IPAddr::From4(0xC0000200u + peer);
  p.NextHop = IPAddr::From4(0xC0000200u + rng() % 8);
  p.ASPath = Intern("65000 " + std::to_string(rng() % 50));
  p.Origin = Intern("i");
  p.PathID = rng() % 2;
  p.Gen = gen;
  p.Received = Timestamp::Now();
  return p;
}

PeerState UpPeer(int peer) {
  PeerState p;
  p.Peer = IPAddr::From4(0xC0000200u + peer);
  p.ASN = 65000 + peer;
  p.AFI = 4;
  return p;
}

TEST(ConcurrencyTest, WritersReadersSweepsReplaces) {
  auto store = NewStore();
  for (int i = 0; i < kVantages; i++) store->Register(VantageID(i), i == 0 ? "rpcapi" : "bmp");
  std::atomic<int> writers_left{3};
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> threads;

  // Two BMP-like writers, each its own peer, with a new generation now and
  // then (a session flap).
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      uint64_t gen = 1;
      for (int i = 0; i < kWriterOps; i++) {
        const Key k{VantageID(1 + rng() % (kVantages - 1)), RibKind::kAdjInPre, 4};
        auto t = store->Table(k);
        if (i % 5000 == 4999) gen++;
        const uint32_t op = rng() % 8;
        if (op < 2) {
          t->Remove(RandomPrefix(rng), IPAddr::From4(0xC0000200u + w), rng() % 2);
        } else if (op == 2) {
          // A batch, as the BMP ingest hands them over.
          std::vector<PathUpsert> batch(1 + rng() % 16);
          for (auto& u : batch) u = {RandomPrefix(rng), RandomPath(rng, w, gen)};
          t->UpsertBatch(batch);
        } else {
          t->Upsert(RandomPrefix(rng), RandomPath(rng, w, gen));
        }
        if (i % 1000 == 0) {
          store->PeerUp(k.Vantage, UpPeer(w));
        }
      }
      writers_left--;
    });
  }
  // The resync side: sweeps, flags, peer downs and session state.
  threads.emplace_back([&] {
    std::mt19937 rng(200);
    for (int i = 0; i < kWriterOps / 20; i++) {
      const Key k{VantageID(1 + rng() % (kVantages - 1)), RibKind::kAdjInPre, 4};
      auto t = store->Table(k);
      t->Sweep(IPAddr::From4(0xC0000200u + rng() % 2), 1 + rng() % 4);
      t->SetEOR(rng() % 2 == 0);
      t->SetStale(rng() % 2 == 0);
      store->PeerDown(k.Vantage, IPAddr::From4(0xC0000200u + rng() % 2), 4);
      store->SetSession(k.Vantage, rng() % 2 == 0);
    }
    writers_left--;
  });
  // A poller: whole tables swapped in, peer lists replaced, errors set.
  threads.emplace_back([&] {
    std::mt19937 rng(300);
    for (int i = 0; i < 100000 && writers_left.load() > 0; i++) {
      Trie fresh;
      for (int i = 0; i < 300; i++) fresh.Append(RandomPrefix(rng), RandomPath(rng, 9, 0));
      store->Table(Key{VantageID(0), RibKind::kLocRib, 4})->Replace(std::move(fresh));
      store->SetPeers(VantageID(0), {UpPeer(9)});
      store->SetError(VantageID(0), rng() % 2 ? "" : "timeout");
    }
  });
  // Readers: every answer must be well-formed.
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(400 + r);
      auto check = [&](bool ok) {
        if (!ok) bad++;
      };
      for (int i = 0; i < kReaderOps; i++) {
        const Key k{VantageID(rng() % kVantages), i % 2 ? RibKind::kAdjInPre : RibKind::kLocRib, 4};
        const IPAddr a = IPAddr::From4(0x0A000000u | (rng() & 0x000FFFFFu));
        if (auto t = store->FindTable(k)) {
          if (auto got = t->Lookup(a)) check(got->Matched.Contains(a) && !got->Paths.empty());
          const IPPrefix q = RandomPrefix(rng);
          if (auto got = t->Get(q)) check(!got->empty());
          const IPPrefix range = IPPrefix::From(a, 12 + rng() % 8).Masked();
          SubnetsPage page = t->Subnets(range, IPPrefix(), 50);
          for (size_t j = 0; j < page.Rows.size(); j++) {
            check(range.Covers(page.Rows[j].Prefix) && !page.Rows[j].Paths.empty());
            if (j > 0) check(page.Rows[j - 1].Prefix < page.Rows[j].Prefix);
          }
          if (page.More) {
            check(page.Rows.size() == 50 && page.Rows.back().Prefix < page.Next);
            t->Subnets(range, page.Next, 50);  // the cursor may be gone: any answer will do
          }
          check(t->Size() >= 0);
        }
        FanoutResult f = store->Fanout(k.Rib, 4, a);
        check(f.Answers.size() == kVantages);
        for (const auto& ans : f.Answers) {
          check(ans.Found == ans.Best.has_value() && (!ans.Found || *ans.Best < ans.Paths.size()));
        }
        for (const auto& p : store->Peers(k.Vantage)) check(p.AFI == 4);
        check(store->Vantages().size() == kVantages);
        store->Tables(k.Vantage);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Settle rebuilding large tables' lookup indexes (an IPv4 and an IPv6
// table) while writers change them, now and then replaced whole, and
// readers look up. Readers ask only where the answer is known: in fixed
// /24s (/56s), which no write outbids (the churning writer adds /17-/23
// (/33-/55) over them and longer prefixes only in other /24s (/56s)), and
// in /24s (/56s) that another writer adds one by one, each asked for only
// once its Upsert has returned. A chunk built before an add but installed
// after it would answer the older match there.
TEST(ConcurrencyTest, SettleWithWritersAndReaders) {
  auto store = NewStore();
  store->Register("v", "bmp");
  auto table = store->Table(Key{"v", RibKind::kAdjInPost, 4});
  auto table6 = store->Table(Key{"v", RibKind::kAdjInPost, 6});
  auto table_of = [&](const IPPrefix& p) { return p.Addr().Is4() ? table.get() : table6.get(); };
  // 10.b.c.0/24 and 2001:db8:b:c00::/56 for b < 40 (all in one IPv6 /16,
  // whose block every step rebuilds whole): fixed for even c, added for
  // c % 4 == 3, deep prefixes only under c % 4 == 1.
  auto slash24 = [](uint32_t b, uint32_t c) {
    return IPPrefix::From(IPAddr::From4(0x0A000000u | b << 16 | c << 8), 24);
  };
  auto slash56 = [](uint32_t b, uint32_t c) {
    const std::array<uint8_t, 16> k{
        0x20, 0x01, 0x0d, 0xb8, 0, static_cast<uint8_t>(b), static_cast<uint8_t>(c)};
    return IPPrefix::From(IPAddr::From16(k), 56).Masked();
  };
  // An address in p, past its first 56 bits.
  auto inside = [](const IPPrefix& p, std::mt19937& rng) {
    if (p.Addr().Is4()) return IPAddr::From4(p.Addr().V4() | (rng() & 0xFF));
    std::array<uint8_t, 16> k = p.Addr().As16();
    for (int i = 7; i < 16; i++) k[i] = static_cast<uint8_t>(rng());
    return IPAddr::From16(k);
  };
  std::vector<IPPrefix> added;
  for (uint32_t b = 0; b < 40; b++) {
    for (uint32_t c = 3; c < 256; c += 4) {
      added.push_back(slash24(b, c));
      added.push_back(slash56(b, c));
    }
  }
  std::mt19937 seed_rng(1);
  std::shuffle(added.begin(), added.end(), seed_rng);
  auto contents = [&](size_t n_added, int afi) {
    Trie t;
    for (uint32_t b = 0; b < 40; b++) {
      for (uint32_t c = 0; c < 256; c += 2) {
        t.Append(afi == 4 ? slash24(b, c) : slash56(b, c), RandomPath(seed_rng, 7, 0));
      }
    }
    for (size_t j = 0; j < n_added; j++) {
      if (added[j].Addr().Is4() == (afi == 4)) t.Append(added[j], RandomPath(seed_rng, 8, 0));
    }
    return t;
  };
  table->Replace(contents(0, 4));
  table6->Replace(contents(0, 6));
  std::atomic<int> writing{2};
  std::atomic<size_t> done{0};  // added[0, done) are stored
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::mt19937 rng(11);
    for (int i = 0; i < kWriterOps; i++) {
      const uint32_t a = 0x0A000000u | (rng() % 40) << 16 | (rng() & 0xFFFFu);
      IPPrefix p =
          rng() % 2 == 0
              ? IPPrefix::From(IPAddr::From4((a & ~0x300u) | 0x100u), 25 + rng() % 8).Masked()
              : IPPrefix::From(IPAddr::From4(a), 17 + rng() % 7).Masked();
      if (i % 2 == 1) {
        std::array<uint8_t, 16> k{0x20, 0x01, 0x0d, 0xb8, 0, static_cast<uint8_t>(rng() % 40)};
        for (int j = 6; j < 16; j++) k[j] = static_cast<uint8_t>(rng());
        const bool deep = rng() % 2 == 0;
        if (deep) k[6] = static_cast<uint8_t>((k[6] & ~3) | 1);
        p = IPPrefix::From(IPAddr::From16(k), deep ? 57 + rng() % 8 : 33 + rng() % 23).Masked();
      }
      if (rng() % 3 == 0) {
        table_of(p)->Remove(p, IPAddr::From4(0xC0000200u), 0);
      } else {
        Path path = RandomPath(rng, 0, 1);
        path.PathID = 0;
        table_of(p)->Upsert(p, path);
      }
    }
    writing--;
  });
  threads.emplace_back([&] {
    std::mt19937 rng(12);
    for (size_t j = 0; j < added.size(); j++) {
      if (j % 1000 == 999) {  // a poller's swap
        table->Replace(contents(j, 4));
        table6->Replace(contents(j, 6));
      }
      table_of(added[j])->Upsert(added[j], RandomPath(rng, 8, 0));
      done.store(j + 1, std::memory_order_release);
    }
    writing--;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100000 && writing.load() > 0; i++) store->Settle();
  });
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(20 + r);
      for (int i = 0; i < kReaderOps * 4; i++) {
        IPPrefix want =
            i % 4 < 2 ? slash24(rng() % 40, rng() % 128 * 2) : slash56(rng() % 40, rng() % 128 * 2);
        if (const size_t n = done.load(std::memory_order_acquire); n > 0 && i % 2 == 1) {
          want = added[rng() % n];
        }
        const IPAddr a = inside(want, rng);
        const Table* t = table_of(want);
        const auto got = t->Lookup(a);
        if (!got || got->Matched != want || got->Paths.empty()) bad++;
        const Table* both[2] = {t, t};
        Answer each[2];
        Answer* out[2] = {&each[0], &each[1]};
        Table::LookupEach(both, 2, a, out);
        for (const Answer& e : each) {
          if (!e.Found || e.Matched != want || e.Paths.empty()) bad++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Vantages registering, and their tables appearing, while fan-outs run:
// every answer names the vantage of its place and carries that vantage's
// route, and an answer list only grows.
TEST(ConcurrencyTest, FanoutWhileVantagesRegister) {
  constexpr int kAdded = 200;
  auto store = NewStore();
  const IPAddr a = IPAddr::From4(0x0A010203u);
  std::atomic<bool> registering{true};
  std::thread reg([&] {
    for (int i = 0; i < kAdded; i++) {
      store->Register(VantageID(i), "bmp");
      Path p;
      p.NextHop = IPAddr::From4(0xC0000000u + i);
      store->Table(Key{VantageID(i), RibKind::kLocRib, 4})
          ->Upsert(IPPrefix::From(a, 8 + i % 24).Masked(), p);
    }
    registering = false;
  });
  int64_t bad = 0;
  size_t seen = 0;
  auto check = [&] {
    const FanoutResult f = store->Fanout(RibKind::kLocRib, 4, a);
    if (f.Answers.size() < seen) bad++;
    seen = f.Answers.size();
    for (size_t i = 0; i < f.Answers.size(); i++) {
      const Answer& ans = f.Answers[i];
      if (ans.Vantage != VantageID(static_cast<int>(i))) bad++;
      if (ans.Found && (ans.Matched.Bits() != 8 + static_cast<int>(i) % 24 ||
                        ans.Paths[*ans.Best].NextHop != IPAddr::From4(0xC0000000u + i))) {
        bad++;
      }
    }
  };
  for (int round = 0; round < 100000 && registering.load(); round++) check();
  reg.join();
  check();
  EXPECT_EQ(seen, static_cast<size_t>(kAdded));
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vizo::rib
