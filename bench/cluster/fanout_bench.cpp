// What an operator waits for when one member answers for the cluster: the
// latency of /v1/prefix/{p} (every member asked, answers merged) and of
// /v1/vantages, at a steady rate of requests spread over four client
// threads, measured from each request's scheduled time so that a stall
// shows in the figures rather than slowing the load (open loop). Members
// are API stacks in this process, each with its own NATS connection to its
// own node; each holds two vantages of 20,000 prefixes. Prints p50, p99,
// p99.9 and the worst, and the answers that came back partial.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "api/internal/query.h"
#include "api/internal/stack.h"
#include "api/service.h"
#include "cluster/federation.h"
#include "nats_cluster.h"
#include "rib/store.h"

using namespace vizo;
using Clock = std::chrono::steady_clock;

namespace {

// One member of the in-process cluster. main builds them all with member(), waits until they list
// each other, then has load() send requests to the first member's handler, so the others take part
// only through the fan-out. The federation reads this store through a plain pointer and talks over
// `nc`, so both must outlive it; main therefore tears members down by hand.
struct Member {
  std::unique_ptr<rib::Store> store = rib::NewStore();
  natsConnection* nc = nullptr;
  std::shared_ptr<cluster::Federation> fed;
  api::Handler handler;
};

// Set in main before the first member is built, as member() reads it only while connecting.
bool send_asap = false;

std::unique_ptr<Member> member(const std::string& name, const std::vector<std::string>& urls,
                               int index) {
  auto m = std::make_unique<Member>();
  for (int v = 0; v < 2; v++) {
    const std::string id = name + "-edge" + std::to_string(v);
    m->store->Register(id, "bmp");
    rib::Path p;
    p.Peer = IPAddr::MustParse("192.0.2.1");
    p.NextHop = IPAddr::MustParse("192.0.2." + std::to_string(10 + index));
    p.ASPath = rib::Intern("65001 65002 65003");
    p.Origin = rib::Intern("i");
    p.Best = true;
    auto t = m->store->Table({id, rib::RibKind::kLocRib, 4});
    for (uint32_t i = 0; i < 20000; i++) {
      const uint32_t a = (10u << 24) | (i << 8);
      t->Upsert(IPPrefix::From(IPAddr::From4(a), 24), p);
    }
  }
  // A question is one small message: the member flushes it at once either
  // way; `asap` also turns the client's batching off.
  m->nc = cluster::testing::ConnectTo(urls, send_asap);
  if (!m->nc) {
    std::fprintf(stderr, "cannot connect to NATS\n");
    std::exit(1);
  }
  cluster::FederationOptions fo;
  fo.member = name;
  auto f = cluster::Federation::Start(
      m->nc, fo,
      [s = m->store.get()] {
        std::vector<std::string> ids;
        for (const auto& v : s->Vantages()) ids.push_back(v.ID);
        return ids;
      },
      Logger());
  if (!f) {
    std::fprintf(stderr, "%s\n", f.error().Text().c_str());
    std::exit(1);
  }
  m->fed = std::move(*f);
  api::Options opts;
  opts.rate_limit = 0;
  opts.cluster = m->fed;
  m->handler = api::buildHandler(*m->store, Logger(), opts);
  return m;
}

// Serves both as one thread's tally and as the merged total. One request can count in both
// `partial` and `errors`.
struct Run {
  std::vector<double> latencies_ms;
  int partial = 0;
  int errors = 0;
};

// `rate` must be above zero, as the period divides by it. 10 s at 1000/s makes 10,000 requests 1
// ms apart; each thread takes every fourth one, so its own are 4 ms apart.
Run load(const api::Handler& h, bool prefix, double seconds, double rate) {
  const int threads = 4;
  const auto total = static_cast<size_t>(seconds * rate);
  const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  std::vector<Run> parts(threads);
  // The head start lets the threads come up before request 0 is due.
  const auto t0 = Clock::now() + std::chrono::milliseconds(50);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (size_t i = t; i < total; i += threads) {
        const auto due = t0 + period * static_cast<int64_t>(i);
        // Returns at once when the due time has passed. If an answer takes 10 ms, the thread's
        // next request, due after 4 ms, starts 6 ms late and those 6 ms count in its latency.
        std::this_thread::sleep_until(due);
        api::Request req;
        req.method = "GET";
        if (prefix) {
          // Same range as the stored prefixes, so every lookup hits: 19999 asks for 10.78.31.1.
          const uint32_t n = rng() % 20000;
          req.raw_path =
              "/v1/prefix/10." + std::to_string(n >> 8) + "." + std::to_string(n & 255) + ".1";
        } else {
          req.raw_path = "/v1/vantages";
        }
        req.path = req.raw_path;
        req.remote = "127.0.0.1:1";
        api::Response res;
        h(req, res);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
        // Each thread writes only its own element and the merge runs after the joins, so no lock
        // is needed.
        parts[t].latencies_ms.push_back(ms);
        if (res.Status() != 200) parts[t].errors++;
        // The body test matches the exact text, spacing included, so a prefix answer without that
        // empty list, such as an error, counts as partial too.
        if (!res.Header().Get("Vizo-Partial").empty() ||
            (prefix && res.Body().find("\"partial\": []") == std::string::npos)) {
          parts[t].partial++;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  Run all;
  for (auto& p : parts) {
    all.latencies_ms.insert(all.latencies_ms.end(), p.latencies_ms.begin(), p.latencies_ms.end());
    all.partial += p.partial;
    all.errors += p.errors;
  }
  std::sort(all.latencies_ms.begin(), all.latencies_ms.end());
  return all;
}

// Needs ascending input. Of 10,000 samples, q = 0.5 picks index 5000; the clamp keeps q = 1 on the
// last one.
double at(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const double rate = argc > 2 ? std::atof(argv[2]) : 1000;
  const int nodes = argc > 3 ? std::atoi(argv[3]) : 3;
  send_asap = argc > 4 && std::string(argv[4]) == "asap";
  // Names are single letters from 'a', hence at most 26.
  const int count = argc > 5 ? std::clamp(std::atoi(argv[5]), 2, 26) : 3;
  cluster::testing::NatsNodes nats(nodes);
  if (!nats.Start()) {
    std::fprintf(stderr, "cannot start nats-server\n");
    return 1;
  }
  std::vector<std::unique_ptr<Member>> members;
  for (int i = 0; i < count; i++) {
    members.push_back(member(std::string(1, static_cast<char>('a' + i)),
                             nats.URLs(static_cast<size_t>(i % nodes)), i));
  }
  // Load before this point could be answered by only part of the cluster.
  if (!cluster::testing::WaitFor([&] {
        for (auto& m : members) {
          if (m->fed->Members().size() != static_cast<size_t>(count)) return false;
        }
        return true;
      })) {
    std::fprintf(stderr, "members did not find each other\n");
    return 1;
  }
  std::printf("%d NATS node(s), %d members, %.0f requests/s for %.0f s, 4 client threads\n", nodes,
              count, rate, seconds);
  for (bool prefix : {true, false}) {
    Run r = load(members[0]->handler, prefix, seconds, rate);
    std::printf(
        "%-16s n=%zu p50=%.3f ms p99=%.3f ms p99.9=%.3f ms max=%.3f ms partial=%d errors=%d\n",
        prefix ? "/v1/prefix/{p}" : "/v1/vantages", r.latencies_ms.size(), at(r.latencies_ms, 0.50),
        at(r.latencies_ms, 0.99), at(r.latencies_ms, 0.999),
        r.latencies_ms.empty() ? 0 : r.latencies_ms.back(), r.partial, r.errors);
  }
  for (auto& m : members) {
    // The handler's options share ownership of the federation, so it goes first, then the member's
    // own reference, and the connection they used last.
    m->handler = nullptr;
    m->fed.reset();
    natsConnection_Destroy(m->nc);
  }
  return 0;
}
