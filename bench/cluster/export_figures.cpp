// Figures of the export into a one-node JetStream on loopback (the program
// starts its own nats-server with a temporary store).
//
//   cluster_export_figures --rate N      N events already in the journal:
//                                        published and confirmed per second
//   cluster_export_figures --ingest R    R rounds of a full-table BMP load,
//                                        alternately with the export off and
//                                        on; paths per second of each (the
//                                        ingest alone: the export catches up
//                                        from the journal), the time until
//                                        the last event was confirmed, and
//                                        the median ratio on/off
//
// One JSON line per figure, as the other figure programs print them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/cluster/nats_server.h"
#include "../bmp/full_table.h"
#include "../bmp/replay_load.h"
#include "cluster/connection.h"
#include "cluster/export.h"
#include "history/feed.h"
#include "rib/intern.h"
#include "rib/store.h"

namespace {

using namespace vizo;
using Clock = std::chrono::steady_clock;

std::unique_ptr<cluster::Connection> Connect(const std::string& url) {
  auto c = cluster::testing::OpenConnection(url, "bench");
  if (!c) std::exit(1);
  cluster::testing::WaitFor([&] { return c->Connected(); });
  return c;
}

bool WaitAcknowledged(const cluster::Exporter& ex, uint64_t n) {
  return cluster::testing::WaitFor([&] { return ex.Snapshot().acknowledged >= n; },
                                   std::chrono::seconds(300));
}

int Rate(const std::string& url, int64_t n) {
  history::Journal j({.max_events = n});
  const uint32_t t = j.TableID({"edge1", rib::RibKind::kAdjInPre, 4});
  rib::Path p;
  p.Peer = IPAddr::MustParse("192.0.2.1");
  p.NextHop = IPAddr::MustParse("192.0.2.254");
  p.ASPath = rib::Intern("64500 64501 64502 64503");
  p.Communities = rib::Intern("64500:1 64500:2");
  p.Origin = rib::Intern("i");
  std::vector<history::Change> batch;
  for (int64_t i = 0; i < n; i++) {
    auto prefix = IPPrefix::From(IPAddr::From4(static_cast<uint32_t>(0x0A000000 + (i << 8))), 24);
    batch.push_back({t, prefix, history::Kind::kAnnounce, p});
    if (batch.size() == 1000) {
      j.Record(batch, Timestamp::Now());
      batch.clear();
    }
  }
  j.Record(batch, Timestamp::Now());
  auto conn = Connect(url);
  const auto start = Clock::now();
  auto ex = cluster::Exporter::Start(*conn, j, {.member = "bench", .stream = "BENCH"}, Logger());
  if (!ex) return 1;
  bool ok = WaitAcknowledged(**ex, static_cast<uint64_t>(n));
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  // What the stream keeps per event, headers and subject included.
  double stored = 0;
  jsCtx* js = nullptr;
  jsStreamInfo* si = nullptr;
  if (natsConnection_JetStream(&js, conn->Native(), nullptr) == NATS_OK &&
      js_GetStreamInfo(&si, js, "BENCH", nullptr, nullptr) == NATS_OK) {
    if (si->State.Msgs > 0) stored = static_cast<double>(si->State.Bytes) / si->State.Msgs;
    jsStreamInfo_Destroy(si);
  }
  if (js != nullptr) jsCtx_Destroy(js);
  std::printf(
      "{\"events\":%lld,\"complete\":%s,\"seconds\":%.3f,\"events_per_s\":%.0f,"
      "\"stored_bytes_per_event\":%.0f}\n",
      static_cast<long long>(n), ok ? "true" : "false", s, static_cast<double>(n) / s, stored);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

struct IngestRun {
  double paths_per_s = 0;  // first byte to last path stored
  double drained_s = 0;    // first byte to the last event confirmed (export on)
};

// One full-table load with the journal on; `url` non-empty exports it too.
IngestRun IngestOnce(const bench::FullTable& t, const std::string& url, int round) {
  history::Journal j({.max_events = 10'000'000});
  std::unique_ptr<cluster::Connection> conn;
  std::unique_ptr<cluster::Exporter> ex;
  if (!url.empty()) {
    conn = Connect(url);
    auto e = cluster::Exporter::Start(
        *conn, j, {.member = "ingest" + std::to_string(round), .stream = "BENCH"}, Logger());
    if (!e) std::exit(1);
    ex = std::move(*e);
  }
  const auto start = Clock::now();
  bench::LoadResult r = bench::ReplayLoad(t.bytes, t.paths, 1, [&](rib::Store& s) {
    s.SetChangeSinks([&j](const rib::Key& k) { return history::NewTableFeed(j, k); });
  });
  IngestRun out{static_cast<double>(r.paths) / r.seconds, 0};
  if (ex) {
    const uint64_t events = static_cast<uint64_t>(j.Snapshot().recorded);
    WaitAcknowledged(*ex, events);
    out.drained_s = std::chrono::duration<double>(Clock::now() - start).count();
  }
  ex.reset();
  conn.reset();
  return out;
}

int Ingest(const std::string& url, int rounds) {
  bench::FullTable t = bench::MakeFullTable({});
  std::vector<double> ratios;
  for (int i = 0; i < rounds; i++) {
    IngestRun off = IngestOnce(t, "", i);
    IngestRun on = IngestOnce(t, url, i);
    ratios.push_back(on.paths_per_s / off.paths_per_s);
    std::printf(
        "{\"round\":%d,\"paths\":%llu,\"off_paths_per_s\":%.0f,\"on_paths_per_s\":%.0f,"
        "\"exported_all_after_s\":%.3f}\n",
        i, static_cast<unsigned long long>(t.paths), off.paths_per_s, on.paths_per_s, on.drained_s);
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("{\"median_ratio_on_off\":%.3f}\n", ratios[ratios.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "--rate") != 0 && std::strcmp(argv[1], "--ingest") != 0)) {
    std::fprintf(stderr, "usage: cluster_export_figures --rate EVENTS | --ingest ROUNDS\n");
    return 2;
  }
  cluster::testing::NatsServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "nats-server did not start\n");
    return 1;
  }
  if (!std::strcmp(argv[1], "--rate")) return Rate(server.URL(), std::atoll(argv[2]));
  return Ingest(server.URL(), std::max(1, std::atoi(argv[2])));
}
