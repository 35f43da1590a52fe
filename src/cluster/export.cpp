#include "cluster/export.h"

#include <chrono>
#include <random>

#include "api/internal/event_json.h"
#include "base/log_every.h"
#include "cluster/subject.h"
#include "metrics/metrics.h"

namespace vizo::cluster {
namespace {

// How long the thread sleeps when nothing wakes it: the bound on noticing a
// stop or retrying a failed resume.
constexpr auto kIdle = std::chrono::milliseconds(200);
constexpr int64_t kStallWaitMs = 50;

uint64_t NewRunID() {
  // Time first, so that ids of later runs also read as later; the random
  // part separates two starts within one nanosecond tick on two hosts that
  // share a member name by mistake.
  std::random_device rd;
  uint64_t t = static_cast<uint64_t>(Timestamp::Now().UnixNanos());
  return (t & ~uint64_t{0xFFFF}) | (rd() & 0xFFFF);
}

}  // namespace

Exporter::Exporter(Connection& conn, history::Journal& journal, ExportOptions opts,
                   const Logger& log)
    : conn_(conn),
      journal_(journal),
      opts_(std::move(opts)),
      log_(log.With({{"component", "export"}})),
      run_id_(opts_.run_id != 0 ? opts_.run_id : NewRunID()) {}

Result<std::unique_ptr<Exporter>> Exporter::Start(Connection& conn, history::Journal& journal,
                                                  ExportOptions opts, const Logger& log) {
  if (!journal.Enabled()) return Fail("export: the journal is off");
  std::unique_ptr<Exporter> ex(new Exporter(conn, journal, std::move(opts), log));
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = kMaxInFlight;
  jo.PublishAsync.AckHandler = ackCB;
  jo.PublishAsync.AckHandlerClosure = ex.get();
  jo.PublishAsync.StallWait = kStallWaitMs;
  if (natsStatus s = natsConnection_JetStream(&ex->js_, conn.Native(), &jo); s != NATS_OK) {
    return Fail("export: jetstream context: " + StatusText(s));
  }
  // Every export series from the start, zeros included: a dashboard
  // should not have to tell "none dropped" from "no exporter".
  metrics::Collectors& m = metrics::Vizo();
  for (metrics::CounterVec* c :
       {&m.export_events_published_total, &m.export_events_acknowledged_total,
        &m.export_events_dropped_total, &m.export_errors_total}) {
    c->With({});
  }
  m.export_events_pending.Set({}, 0);
  Exporter* self = ex.get();
  if (!journal.AddListener([w = ex->waker_] { w->Wake(); })) {
    return Fail("export: the journal has no room for another listener");
  }
  ex->on_up_ = conn.OnConnected([self] {
    self->resync_.store(true);
    self->Wake();
  });
  ex->on_down_ = conn.OnDisconnected([self] { self->resync_.store(true); });
  ex->thread_ = std::jthread([self](std::stop_token st) { self->run(st); });
  return ex;
}

Exporter::~Exporter() {
  conn_.RemoveListener(on_up_);
  conn_.RemoveListener(on_down_);
  if (thread_.joinable()) {
    thread_.request_stop();
    Wake();
    thread_.join();
  }
  // Acknowledgements still in flight would call into a freed exporter: let
  // them arrive for a moment, then take the rest off the library's list.
  if (js_ != nullptr) {
    if (published_.load() > 0 && conn_.Connected()) {
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = 2000;
      js_PublishAsyncComplete(js_, &po);
    }
    natsMsgList pending{};
    if (published_.load() > 0 && js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) {
      natsMsgList_Destroy(&pending);
    }
    jsCtx_Destroy(js_);
  }
}

void Exporter::Wake() {
  waker_->Wake();
}

Exporter::Stats Exporter::Snapshot() const {
  return {published_.load(), acknowledged_.load(), duplicates_.load(), dropped_.load(),
          errors_.load(),    next_seq_.load(),     resumes_.load()};
}

bool Exporter::Drain(std::chrono::steady_clock::time_point deadline) const {
  const uint64_t target = journal_.Snapshot().next_seq;
  for (;;) {
    if (next_seq_.load() >= target && in_flight_.load() <= 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Exporter::ackCB(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<Exporter*>(closure);
  self->in_flight_.fetch_sub(1, std::memory_order_relaxed);
  metrics::Vizo().export_events_pending.Set({}, static_cast<double>(self->in_flight_.load()));
  if (pa != nullptr) {
    self->acknowledged_.fetch_add(1, std::memory_order_relaxed);
    metrics::Vizo().export_events_acknowledged_total.Inc({});
    if (pa->Duplicate) self->duplicates_.fetch_add(1, std::memory_order_relaxed);
  } else if (pae != nullptr) {
    self->errors_.fetch_add(1, std::memory_order_relaxed);
    metrics::Vizo().export_errors_total.Inc({});
    // Whatever followed it may be missing too: start again from what the
    // stream says it holds.
    if (!self->resync_.exchange(true)) {
      self->log_.Warn("export publish failed; resuming from the stream",
                      {{"err", StatusText(pae->Err)},
                       {"detail", std::string(pae->ErrText != nullptr ? pae->ErrText : "")}});
    }
    self->Wake();
  }
  natsMsg_Destroy(msg);
}

Status Exporter::ensureStream() {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js_, opts_.stream.c_str(), nullptr, &jerr);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return Ok();
  }
  if (s != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr) {
    return Fail("stream " + opts_.stream + ": " + StatusText(s));
  }
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  std::string subjects(kStreamSubjects);
  const char* subj[] = {subjects.c_str()};
  sc.Name = opts_.stream.c_str();
  sc.Subjects = subj;
  sc.SubjectsLen = 1;
  sc.MaxAge = opts_.max_age.ns;
  sc.Replicas = opts_.replicas;
  sc.Storage = js_FileStorage;
  sc.Duplicates = Duration::Seconds(120).ns;
  s = js_AddStream(&si, js_, &sc, nullptr, &jerr);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    log_.Info("stream created", {{"stream", opts_.stream},
                                 {"max_age", FormatDuration(opts_.max_age)},
                                 {"replicas", opts_.replicas}});
    return Ok();
  }
  // Another member may have created it in the meantime.
  if (js_GetStreamInfo(&si, js_, opts_.stream.c_str(), nullptr, nullptr) == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return Ok();
  }
  return Fail("create stream " + opts_.stream + ": " + StatusText(s));
}

bool Exporter::resume() {
  // Drop what is in flight: the stream's own record decides what follows.
  // The library's list exists only after a first asynchronous publish;
  // asking before that crashes it.
  natsMsgList pending{};
  if (published_.load() > 0 && js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) {
    in_flight_.fetch_sub(pending.Count);
    natsMsgList_Destroy(&pending);
  }
  if (!stream_checked_) {
    if (Status st = ensureStream(); !st) {
      uint64_t held = 0;
      if (retry_log_.Allow(LogEvery::Clock::now(), held)) {
        log_.Warn("export waits for its stream", {{"err", st.error()}, {"suppressed", held}});
      }
      return false;
    }
    stream_checked_ = true;
  }
  natsMsg* last = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const std::string filter = MemberFilter(opts_.member);
  natsStatus s = js_GetLastMsg(&last, js_, opts_.stream.c_str(), filter.c_str(), nullptr, &jerr);
  uint64_t from = next_seq_.load();
  if (s == NATS_OK) {
    const char* id = nullptr;
    std::optional<MessageID> parsed;
    if (natsMsgHeader_Get(last, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
      parsed = ParseMessageID(id, opts_.member);
    }
    natsMsg_Destroy(last);
    if (parsed && parsed->run == run_id_) {
      from = parsed->last_seq + 1;
    } else {
      // Stored by an earlier run (or by a foreign hand): this run's own
      // events start at its journal's first.
      from = std::min<uint64_t>(from, 1);
    }
  } else if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr) {
    from = std::min<uint64_t>(from, 1);
  } else if (jerr == JSStreamNotFoundErr) {
    stream_checked_ = false;  // deleted under us: create it again
    return false;
  } else {
    uint64_t held = 0;
    if (retry_log_.Allow(LogEvery::Clock::now(), held)) {
      log_.Warn("export cannot read its position in the stream",
                {{"err", StatusText(s)}, {"suppressed", held}});
    }
    return false;
  }
  if (from != next_seq_.load()) {
    log_.Info("export resumes", {{"seq", from}, {"was", next_seq_.load()}});
  }
  next_seq_.store(from);
  resumes_.fetch_add(1);
  return true;
}

bool Exporter::publish(const std::string& subject, const std::string& body, const std::string& id) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = id.c_str();
  po.MaxWait = opts_.ack_wait.ns / 1'000'000;
  natsStatus s =
      js_PublishAsync(js_, subject.c_str(), body.data(), static_cast<int>(body.size()), &po);
  if (s != NATS_OK) return false;
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  published_.fetch_add(1, std::memory_order_relaxed);
  metrics::Vizo().export_events_published_total.Inc({});
  return true;
}

bool Exporter::publishGap(uint64_t first, uint64_t last) {
  std::string body = "{\"first\": " + std::to_string(first) +
                     ",\"kind\": \"gap\",\"last\": " + std::to_string(last) + ",\"time\": \"" +
                     FormatRFC3339(Timestamp::Now()) + "\"}";
  if (!publish(GapSubject(opts_.member), body, GapMessageID(opts_.member, run_id_, first, last))) {
    return false;
  }
  // Counted once the record of the loss is on its way; a retry may find
  // the range grown, and counts it then.
  uint64_t n = last - first + 1;
  dropped_.fetch_add(n);
  metrics::Vizo().export_events_dropped_total.With({}).Add(n);
  log_.Warn("export lost events the journal no longer held", {{"first", first}, {"last", last}});
  return true;
}

void Exporter::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool more = false;
    if (conn_.Connected()) {
      if (resync_.exchange(false) && !resume()) resync_.store(true);
      if (!resync_.load()) {
        uint64_t next = next_seq_.load();
        history::EventRun run = journal_.Since(next, kReadBatch);
        bool blocked = false;
        if (run.first_seq > next && next < run.next_seq) {
          uint64_t last_lost = std::min(run.first_seq, run.next_seq) - 1;
          if (publishGap(next, last_lost)) {
            next = last_lost + 1;
          } else {
            blocked = true;
            more = conn_.Connected();
          }
        }
        for (const history::Event& e : run.events) {
          if (blocked) break;
          if (stop.stop_requested() || resync_.load()) break;
          std::string subject = EventSubject(opts_.member, e.table);
          std::string body = api::eventLine(e);
          std::string id = EventMessageID(opts_.member, run_id_, e.seq);
          // A full window or a connection that went away: try this event
          // again on the next round.
          if (!publish(subject, body, id)) {
            more = conn_.Connected();
            break;
          }
          next = e.seq + 1;
        }
        next_seq_.store(next);
        more = more || (!run.events.empty() && next < run.next_seq);
      }
    }
    if (more) continue;
    std::unique_lock lock(waker_->mu);
    waker_->cv.wait_for(lock, stop, kIdle, [&] { return waker_->woken; });
    waker_->woken = false;
  }
}

}  // namespace vizo::cluster
