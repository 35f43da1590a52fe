#include "api/internal/stream_hub.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/internal/event_json.h"
#include "api/internal/json.h"
#include "api/internal/query.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "metrics/metrics.h"

namespace vizo::api {

namespace {

using Clock = std::chrono::steady_clock;
using Text = std::shared_ptr<const std::string>;

// Events read from the journal at once: the journal's lock is held while
// they are decoded, by a thread that runs niced, so a page stays short (a
// writer must not wait long behind a reader that lost its CPU).
constexpr size_t kPage = 128;
// Pages of the live end per round before the resuming clients get theirs;
// with kRoundGap, what the reader takes per second at most (4M events).
constexpr int kLivePagesPerRound = 32;
constexpr auto kRoundGap = std::chrono::milliseconds(1);
constexpr auto kPollWithoutListener = std::chrono::milliseconds(100);
// The reader thread's nice value, above the ingest's 0.
constexpr int kReaderNice = 10;
// Events of one prefix looked back at to find the path a withdraw ends.
constexpr size_t kOriginLookBack = 32;

struct Frame {
  Text text;
  bool event = false;  // counts against the client's buffer
};

const Text& keepAliveFrame() {
  static const Text t = std::make_shared<const std::string>(": keep-alive\n\n");
  return t;
}

Text gapFrame(uint64_t oldest) {
  return std::make_shared<const std::string>(
      "event: gap\ndata: {\"oldest_seq\":" + std::to_string(oldest) + "}\n\n");
}

Text overflowFrame(size_t buffer) {
  return std::make_shared<const std::string>(
      "event: overflow\ndata: {\"buffer\":" + std::to_string(buffer) + "}\n\n");
}

Text eventFrame(const history::Event& e) {
  std::string out;
  out.reserve(512);
  out += "id: ";
  out += std::to_string(e.seq);
  out += "\nevent: ";
  out += history::KindName(e.kind);
  out += "\ndata: ";
  out += eventLine(e);
  out += "\n\n";
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace

// Shared by the hub, its clients and the journal's listener, so that none
// of them outlives what it calls.
struct StreamHub::Core {
  Mutex mu;
  CondVar cv;
  std::atomic<bool> rung{false};
  bool stop VIZO_GUARDED_BY(mu) = false;
  std::vector<std::weak_ptr<Client>> joining VIZO_GUARDED_BY(mu);
  std::atomic<size_t> open{0};
  Mutex count_mu;  // so that the last change of `open` is the gauge's value

  // From any thread, never blocking for long: the lock is taken only when
  // the bell was quiet, so a busy writer pays one atomic exchange.
  void Ring() {
    if (rung.exchange(true, std::memory_order_acq_rel)) return;
    MutexLock lock(mu);
    cv.NotifyOne();
  }
  void Count() {
    MutexLock lock(count_mu);
    metrics::Vizo().stream_clients.Set({}, static_cast<double>(open.load()));
  }
};

struct StreamHub::Client final : BodyStream {
  Client(std::shared_ptr<Core> c, StreamFilter f, size_t buf)
      : core(std::move(c)), filter(std::move(f)), buffer(buf) {}
  ~Client() override {
    core->open.fetch_sub(1);
    core->Count();
    core->Ring();  // the hub forgets it at once
  }

  void Attach(std::function<void()> r) override {
    MutexLock lock(mu);
    ready = std::move(r);
  }
  bool Take(std::string& out, size_t max) override {
    bool hungry_again = false;
    bool more;
    {
      MutexLock lock(mu);
      while (!queue.empty() && out.size() < max) {
        out += *queue.front().text;
        if (queue.front().event) queued_events--;
        queue.pop_front();
      }
      waiting = queue.empty();
      if (starved && queued_events <= buffer / 2) {
        starved = false;
        hungry_again = true;
      }
      more = !(finished && queue.empty());
    }
    if (hungry_again) core->Ring();
    return more;
  }
  bool Finished() const override {
    MutexLock lock(mu);
    return finished;
  }
  void Detach() override {
    MutexLock lock(mu);
    detached = true;
    ready = nullptr;
  }

  // The hub's side, each under mu.
  size_t Room() {
    MutexLock lock(mu);
    return queued_events >= buffer ? 0 : buffer - queued_events;
  }
  void Starve() {
    MutexLock lock(mu);
    starved = true;
  }
  bool Gone() {
    MutexLock lock(mu);
    return detached || finished;
  }
  // Queues the frames; false when the client is over its buffer, which
  // then ends it with the overflow notice in their place.
  bool Push(std::vector<Frame>& frames) {
    MutexLock lock(mu);
    if (finished) return true;
    for (auto& f : frames) {
      if (f.event && queued_events >= buffer) {
        queue.clear();
        queued_events = 0;
        queue.push_back({overflowFrame(buffer), false});
        finished = true;
        // Also a writer that is busy: it may be stuck behind a client that
        // does not read, and must learn that it need not wait for it.
        waiting = false;
        if (ready) ready();
        return false;
      }
      queued_events += f.event;
      queue.push_back(std::move(f));
    }
    wakeLocked();
    return true;
  }
  bool QueueEmpty() {
    MutexLock lock(mu);
    return queue.empty();
  }

  const std::shared_ptr<Core> core;
  const StreamFilter filter;
  const size_t buffer;

  // The hub thread's own.
  uint64_t next = 0;  // the next sequence this client wants
  bool live = false;  // follows the live end (else resumes from the journal)
  Clock::time_point last_sent;
  std::vector<Frame> pending;  // of the current round

 private:
  // Called with mu held, so that Detach, which clears `ready`, waits for
  // a call under way: after it, the connection's loop may be gone.
  void wakeLocked() VIZO_REQUIRES(mu) {
    if (waiting && ready) {
      waiting = false;
      ready();
    }
  }

  mutable Mutex mu;
  std::deque<Frame> queue VIZO_GUARDED_BY(mu);
  size_t queued_events VIZO_GUARDED_BY(mu) = 0;
  bool finished VIZO_GUARDED_BY(mu) = false;  // no frame follows the queued ones
  bool detached VIZO_GUARDED_BY(mu) = false;
  bool waiting VIZO_GUARDED_BY(mu) = true;   // the writer found the queue empty
  bool starved VIZO_GUARDED_BY(mu) = false;  // a resume waits for room
  std::function<void()> ready VIZO_GUARDED_BY(mu);
};

// The reading thread's state: the live end and the clients it feeds.
struct StreamHub::Reader {
  Reader(const StreamOptions& o, history::Journal& j, Core& c) : opts(o), journal(j), core(c) {}

  void Loop();
  // One pass; true when work is left that should not wait for a wake.
  bool Round(Clock::time_point now, Clock::time_point& next_due);
  void ReadLive(std::vector<std::shared_ptr<Client>>& live, bool& more);
  void Resume(Client& c, bool& more);
  // Whether an event passes the client's filter; a withdraw's origin is
  // that of the announce it ends, looked up once per event.
  bool Passes(const Client& c, const history::Event& e, std::optional<bool>& found,
              rib::Path& announced);

  const StreamOptions& opts;
  history::Journal& journal;
  Core& core;
  std::vector<std::weak_ptr<Client>> clients;
  uint64_t live_next = 0;
  std::optional<std::chrono::milliseconds> poll;
};

void StreamHub::Reader::Loop() {
  live_next = journal.Since(UINT64_MAX, 0).next_seq;
  const auto keepalive = std::chrono::nanoseconds(opts.keepalive.ns);
  for (;;) {
    const auto now = Clock::now();
    auto next_due = now + keepalive;
    if (poll) next_due = std::min(next_due, now + *poll);
    const bool more = Round(now, next_due);
    // Rounds are at least kRoundGap apart: a busy writer then wakes this
    // thread, and it the connections, a thousand times a second at most,
    // each round taking what came meanwhile in one go.
    const auto earliest = now + kRoundGap;
    MutexLock lock(core.mu);
    if (!more) {
      core.cv.WaitUntil(core.mu, next_due, [&]() VIZO_REQUIRES(core.mu) {
        return core.stop || core.rung.load(std::memory_order_acquire);
      });
    }
    core.cv.WaitUntil(core.mu, earliest, [&]() VIZO_REQUIRES(core.mu) { return core.stop; });
    if (core.stop) return;
  }
}

bool StreamHub::Reader::Round(Clock::time_point now, Clock::time_point& next_due) {
  core.rung.store(false, std::memory_order_release);
  {
    MutexLock lock(core.mu);
    for (auto& j : core.joining) clients.push_back(std::move(j));
    core.joining.clear();
  }
  std::vector<std::shared_ptr<Client>> live, resuming;
  std::erase_if(clients, [&](const std::weak_ptr<Client>& w) {
    auto c = w.lock();
    if (!c || c->Gone()) return true;
    (c->live ? live : resuming).push_back(std::move(c));
    return false;
  });
  if (live.empty() && resuming.empty()) {
    live_next = journal.Since(UINT64_MAX, 0).next_seq;  // nobody to read for
    return false;
  }
  bool more = false;
  ReadLive(live, more);
  for (auto& c : resuming) Resume(*c, more);

  const auto keepalive = std::chrono::nanoseconds(opts.keepalive.ns);
  for (auto* group : {&live, &resuming}) {
    for (auto& c : *group) {
      if (!c->pending.empty()) {
        c->last_sent = now;
        if (!c->Push(c->pending)) metrics::Vizo().stream_overflows_total.Inc({});
        c->pending.clear();
      } else if (now - c->last_sent >= keepalive) {
        // Pending text does the keep-alive's work; a comment more would
        // only pile up behind a client that does not read.
        if (c->QueueEmpty()) {
          std::vector<Frame> ka{{keepAliveFrame(), false}};
          c->Push(ka);
        }
        c->last_sent = now;
      }
      next_due = std::min(next_due, c->last_sent + keepalive);
    }
  }
  return more;
}

void StreamHub::Reader::ReadLive(std::vector<std::shared_ptr<Client>>& live, bool& more) {
  if (live.empty()) {
    live_next = journal.Since(UINT64_MAX, 0).next_seq;
    return;
  }
  for (int page = 0; page < kLivePagesPerRound; page++) {
    history::EventRun run = journal.Since(live_next, kPage);
    if (run.first_seq > live_next) {
      // The journal dropped events before we read them: every follower
      // learns that it missed some.
      for (auto& c : live) c->pending.push_back({gapFrame(run.first_seq), false});
      live_next = run.first_seq;
    }
    for (const auto& e : run.events) {
      Text frame;
      std::optional<bool> found;
      rib::Path announced;
      for (auto& c : live) {
        if (e.seq < c->next || !Passes(*c, e, found, announced)) continue;
        if (!frame) frame = eventFrame(e);
        c->pending.push_back({frame, true});
      }
    }
    if (!run.events.empty()) live_next = run.events.back().seq + 1;
    if (run.events.size() < kPage) return;
  }
  more = true;
}

void StreamHub::Reader::Resume(Client& c, bool& more) {
  if (c.next >= live_next) {
    c.live = true;
    return;
  }
  const size_t room = c.Room();
  if (room == 0) {
    c.Starve();  // its next Take rings when there is room again
    return;
  }
  history::EventRun run = journal.Since(c.next, std::min(room, kPage));
  if (run.first_seq > c.next) {
    c.pending.push_back({gapFrame(run.first_seq), false});
    c.next = run.first_seq;
  }
  for (const auto& e : run.events) {
    if (e.seq >= live_next) break;
    std::optional<bool> found;
    rib::Path announced;
    if (Passes(c, e, found, announced)) c.pending.push_back({eventFrame(e), true});
    c.next = e.seq + 1;
  }
  if (run.events.empty()) c.next = std::max(c.next, std::min(run.next_seq, live_next));
  if (c.next >= live_next) {
    c.live = true;
  } else {
    more = true;
  }
}

bool StreamHub::Reader::Passes(const Client& c, const history::Event& e, std::optional<bool>& found,
                               rib::Path& announced) {
  const StreamFilter& f = c.filter;
  if (!f.MatchesPlace(e)) return false;
  if (!f.origin) return true;
  if (e.kind == history::Kind::kAnnounce) return f.MatchesOrigin(e.path);
  if (!found) {
    found = false;
    history::Query q;
    q.tables = {journal.TableID(e.table)};
    q.prefix = e.prefix;
    q.before = e.seq;
    q.limit = kOriginLookBack;
    for (const auto& prev : journal.History(q).events) {
      if (prev.path.Peer != e.path.Peer || prev.path.PathID != e.path.PathID) continue;
      if (prev.kind == history::Kind::kAnnounce) {
        announced = prev.path;
        found = true;
      }
      break;
    }
  }
  return *found && f.MatchesOrigin(announced);
}

StreamHub::StreamHub(std::shared_ptr<history::Journal> journal, StreamOptions opts)
    : opts_(opts), journal_(std::move(journal)), core_(std::make_shared<Core>()) {
  core_->Count();
  metrics::Vizo().stream_overflows_total.With({});  // shown at 0 from the start
  // The listener keeps the core alive: the journal may outlive the hub.
  const bool woken = journal_->AddListener([core = core_] { core->Ring(); });
  reader_ = std::make_unique<Reader>(opts_, *journal_, *core_);
  // A journal with every listener slot taken is looked at often instead.
  if (!woken) reader_->poll = kPollWithoutListener;
  thread_ = std::thread([this] {
    // Ingest first: on a busy machine the stream takes the time that is
    // left, and the journal holds what it has not read yet.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kReaderNice);
    reader_->Loop();
  });
}

StreamHub::~StreamHub() {
  {
    MutexLock lock(core_->mu);
    core_->stop = true;
  }
  core_->cv.NotifyAll();
  thread_.join();
}

std::shared_ptr<BodyStream> StreamHub::Open(StreamFilter filter,
                                            std::optional<uint64_t> last_event_id) {
  size_t n = core_->open.load();
  do {
    if (n >= opts_.max_streams) return nullptr;
  } while (!core_->open.compare_exchange_weak(n, n + 1));
  core_->Count();
  auto c = std::make_shared<Client>(core_, std::move(filter), std::max<size_t>(1, opts_.buffer));
  c->last_sent = Clock::now();
  const history::EventRun held = journal_->Since(UINT64_MAX, 0);
  if (!last_event_id) {
    c->next = held.next_seq;
  } else if (*last_event_id >= held.first_seq && *last_event_id < held.next_seq) {
    c->next = *last_event_id + 1;
  } else {
    std::vector<Frame> gap{{gapFrame(held.first_seq), false}};
    c->Push(gap);
    c->next = held.first_seq;
  }
  {
    MutexLock lock(core_->mu);
    core_->joining.push_back(c);
  }
  core_->Ring();
  return c;
}

size_t StreamHub::Clients() const {
  return core_->open.load();
}

void streamHandler(StreamHub& hub, const rib::Store& store, Request& req, Response& res) {
  auto parsed = parseStream(queryPairs(req.raw_query), req.headers.Get("Last-Event-ID"));
  if (!parsed) {
    badRequest(res, parsed.error().message);
    return;
  }
  for (const auto& v : parsed->filter.vantages) {
    if (!store.Has(v)) {
      notFound(res, "unknown vantage " + Quote(v));
      return;
    }
  }
  auto body = hub.Open(std::move(parsed->filter), parsed->last_event_id);
  if (!body) {
    res.Header().Set("Retry-After", "5");
    writeError(res, 503, "too_many_streams",
               "too many streams open (api.max_streams " +
                   std::to_string(hub.Options().max_streams) + "); try again later");
    return;
  }
  res.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  res.Header().Set("Cache-Control", "no-cache");
  // Proxies that buffer answers would hold the events back.
  res.Header().Set("X-Accel-Buffering", "no");
  res.Stream(std::move(body));
}

}  // namespace vizo::api
