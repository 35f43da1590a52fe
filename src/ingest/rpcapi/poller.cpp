#include "ingest/rpcapi/poller.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "metrics/metrics.h"

namespace vizo::rpcapi {

const ErrorKind parseError{"parseError"};

namespace {

constexpr std::string_view kLocRib = "loc-rib";

// The three origin codes are interned once instead of per row.
rib::IStr internOrigin(const std::string& o) {
  static const rib::IStr kI = rib::Intern("i"), kE = rib::Intern("e"), kQ = rib::Intern("?");
  if (o == "i") return kI;
  if (o == "e") return kE;
  if (o == "?") return kQ;
  return rib::Intern(o);
}

// buildTable's steps, one row at a time, so that a poll can build a table
// while it parses instead of holding the whole row list first.
class tableBuilder {
 public:
  explicit tableBuilder(Timestamp now) : now_(now) {}

  void Add(const TableRow& r) {
    if (!r.Valid || !r.Prefix.IsValid()) return;
    const IPPrefix key = r.Prefix.Masked();
    // Paths of one prefix usually come in consecutive rows, so the count of
    // paths already held is looked up only when the prefix changes.
    if (key != prev_) {
      auto e = t_.Get(key);
      held_ = e ? static_cast<uint32_t>(e->Paths.size()) : 0;
      prev_ = key;
    }
    rib::Path p;
    p.NextHop = r.NextHop;
    p.ASPath = rib::Intern(r.ASPath);
    p.LocalPref = r.LocPrf.value_or(0);
    p.MED = r.Metric.value_or(0);
    p.Origin = internOrigin(r.Origin);
    p.Best = r.Best;
    p.PathID = held_++;
    p.Received = now_;
    t_.Append(key, p);
  }
  rib::Trie Take() { return std::move(t_); }

 private:
  rib::Trie t_;
  Timestamp now_;
  IPPrefix prev_;
  uint32_t held_ = 0;
};

}  // namespace

const std::vector<std::string>& pollCommands() {
  static const std::vector<std::string> kCmds = {"show ip bgp", "show bgp ipv6 unicast",
                                                 "show ip bgp summary",
                                                 "show bgp ipv6 unicast summary"};
  return kCmds;
}

Poller::Poller(std::string vantage, std::unique_ptr<Client> c, Duration interval, rib::Store& store,
               Logger log)
    : vantage_(std::move(vantage)),
      c_(std::move(c)),
      interval_(interval),
      store_(store),
      log_(std::move(log)) {}

std::unique_ptr<Poller> NewPoller(std::string vantage, std::unique_ptr<Client> c, Duration interval,
                                  rib::Store& store, Logger log) {
  return std::make_unique<Poller>(std::move(vantage), std::move(c), interval, store,
                                  std::move(log));
}

void Poller::Run(std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  auto period = std::chrono::nanoseconds(interval_.ns);
  if (period <= clock::duration::zero()) period = std::chrono::milliseconds(1);
  auto next = clock::now() + period;  // the ticker starts with the first poll
  std::mutex mu;
  std::condition_variable_any cv;
  int64_t failures = 0;  // in a row, so that the recovery is told once
  while (true) {
    if (auto st = PollOnce(stop); !st && !stop.stop_requested()) {
      log_.Warn("poll failed", {{"err", st.error()}});
      failures++;
    } else if (st && failures > 0) {
      log_.Info("poll recovered", {{"failures", failures}});
      failures = 0;
    }
    if (stop.stop_requested()) return;
    const auto now = clock::now();
    if (now >= next) {
      // One tick is pending; the ones after it were dropped.
      next += ((now - next) / period + 1) * period;
      continue;
    }
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    next += period;
  }
}

vizo::Status Poller::PollOnce(std::stop_token stop) {
  auto& m = metrics::Vizo();
  const auto start = std::chrono::steady_clock::now();
  vizo::Status st = poll(stop);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  m.poll_duration_seconds.Observe({vantage_}, took.count());
  if (st) return st;
  const Error& err = st.error();
  m.poll_errors_total.Inc({vantage_, err.HasKind(parseError) ? "parse" : "transport"});
  m.rib_stale.Set({vantage_}, 1);
  for (const auto& [key, table] : store_.Tables(vantage_)) table->SetStale(true);
  store_.SetSession(vantage_, false);
  store_.SetError(vantage_, err.Text());
  return st;
}

vizo::Status Poller::poll(std::stop_token stop) {
  const auto& cmds = pollCommands();
  vizo::Result<Answer> answer = Fail("no request made");
  if (useJSON_) {
    answer = c_->ExecInPlace(stop, "json", cmds);
    if (!answer && answer.error().Is(ErrCannotRenderJSON())) {
      log_.Info("switch cannot render json; using text parsers from now on");
      useJSON_ = false;
    }
  }
  if (!useJSON_) answer = c_->ExecInPlace(stop, "text", cmds);
  if (!answer) return Fail(answer.error());
  const std::vector<ResultText>& results = answer->Results();
  if (results.size() != cmds.size()) {
    return Fail("got " + std::to_string(results.size()) + " results for " +
                std::to_string(cmds.size()) + " commands");
  }

  auto bad = [](std::string_view cmd, const Error& e) {
    return Fail(Error::WrapKind(parseError, cmd, e));
  };
  // The texts live in the answer body, decoded in place. Each table is
  // built while its text is parsed, and the text is given back behind the
  // parse as it goes, so the body shrinks while the table grows and a full
  // table's text is never held beside its row list or the whole new table.
  // The new tables stay private until all four outputs have parsed; the one
  // timestamp of the poll is taken first.
  const Timestamp now = Timestamp::Now();
  auto give = [&](std::string_view done) { answer->Release(done); };
  auto parseTable = [&](size_t i, tableBuilder& b) {
    auto n = ParseBGPTableEach(
        results[i].SourceDetails, [&](const TableRow& r) { b.Add(r); }, give);
    answer->Release(results[i].SourceDetails);
    return n;
  };
  tableBuilder b4(now), b6(now);
  auto n4 = parseTable(0, b4);
  if (!n4) return bad(cmds[0], n4.error());
  auto n6 = parseTable(1, b6);
  if (!n6) return bad(cmds[1], n6.error());
  auto s4 = ParseSummary(results[2].SourceDetails);
  if (!s4) return bad(cmds[2], s4.error());
  auto s6 = ParseSummary(results[3].SourceDetails);
  if (!s6) return bad(cmds[3], s6.error());
  *answer = Answer();  // gives back the rest of the body

  store_.Table({vantage_, rib::RibKind::kLocRib, 4})->Replace(b4.Take());
  store_.Table({vantage_, rib::RibKind::kLocRib, 6})->Replace(b6.Take());
  std::vector<rib::PeerState> peers = detail::peerStates(*s4, 4, now);
  for (auto& p : detail::peerStates(*s6, 6, now)) peers.push_back(std::move(p));
  store_.SetPeers(vantage_, peers);
  store_.SetSession(vantage_, true);
  store_.SetError(vantage_, "");

  auto& m = metrics::Vizo();
  m.rib_stale.Set({vantage_}, 0);
  m.routes.Set({vantage_, kLocRib, "4"}, static_cast<double>(*n4));
  m.routes.Set({vantage_, kLocRib, "6"}, static_cast<double>(*n6));
  const auto secs = static_cast<double>(now.UnixSeconds());
  m.rib_updated_seconds.Set({vantage_, kLocRib, "4"}, secs);
  m.rib_updated_seconds.Set({vantage_, kLocRib, "6"}, secs);
  for (const auto& p : store_.Peers(vantage_)) {
    m.peer_up.Set({vantage_, p.Peer.String(), p.AFI == 4 ? "4" : "6"}, p.Up ? 1 : 0);
  }
  return Ok();
}

rib::Trie detail::buildTable(const std::vector<TableRow>& rows, Timestamp now) {
  tableBuilder b(now);
  for (const auto& r : rows) b.Add(r);
  return b.Take();
}

std::vector<rib::PeerState> detail::peerStates(const std::vector<SummaryRow>& rows, int afi,
                                               Timestamp now) {
  std::vector<rib::PeerState> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    rib::PeerState s;
    s.Peer = r.Peer;
    s.ASN = r.ASN;
    s.AFI = afi;
    s.Up = r.Up;
    s.Since = now;
    s.PfxRcvd = r.PfxRcvd;
    s.State = r.State;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vizo::rpcapi
