// The export: every journal event, in sequence order, into a JetStream
// stream (subjects and ids in cluster/subject.h, the body the change
// stream's `data` line).
//
//   auto ex = cluster::Exporter::Start(conn, journal, {.member = "col1"}, log);
//   ...
//   ex.reset();  // stops the thread; the connection must outlive it
//
// One thread of its own reads the journal with Since when a journal
// listener wakes it, and publishes without waiting for each confirmation:
// ingest never waits for NATS. The queue is the journal itself
// (history.max_events events) plus at most kMaxInFlight messages published
// and not yet confirmed; the exporter keeps no copy of its own. Events the
// journal lets go before they were published are counted in
// vizo_export_events_dropped_total, and one message on the member's gap
// subject records the range lost:
//   {"first": 120,"kind": "gap","last": 4119,"time": "..."}
//
// Resuming: at the first connect, after every reconnect and after any
// publish JetStream refused or did not confirm, the exporter drops what is
// in flight, asks the stream for this member's last stored message and
// carries on from the event after it; what the journal still holds is sent
// again without a gap, and what was stored already is taken once (the
// stream's duplicate window, 2 minutes, keys on the message id). A stored
// message of an earlier run of the daemon starts this run at its journal's
// oldest event. The stream is created with the configured age limit and
// replicas when it does not exist; an existing one is used as it is.
//
// Thread safety: Stats may be called from any thread. The journal and the
// connection must outlive the exporter.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/log_every.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/time.h"
#include "cluster/connection.h"
#include "history/journal.h"

namespace vizo::cluster {

struct ExportOptions {
  std::string member;
  std::string stream{config::kDefaultStream};
  Duration max_age = Duration::Seconds(7 * 86400);
  int replicas = 1;
  // How long a publish may wait for its confirmation.
  Duration ack_wait = Duration::Seconds(10);
  // This start's id in message ids; 0 draws one from the clock. Tests fix
  // it to name the ids they expect.
  uint64_t run_id = 0;
};

class Exporter {
 public:
  static constexpr int64_t kMaxInFlight = 65536;
  // Events read from the journal at once: Since holds the journal's lock
  // while it decodes them.
  static constexpr size_t kReadBatch = 2048;

  // Registers a journal listener (false from AddListener is an error) and
  // starts the thread.
  static Result<std::unique_ptr<Exporter>> Start(Connection& conn, history::Journal& journal,
                                                 ExportOptions opts, const Logger& log);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  struct Stats {
    uint64_t published = 0;     // messages handed to the library, re-sends included
    uint64_t acknowledged = 0;  // confirmed stored (duplicates included)
    uint64_t duplicates = 0;    // confirmed as already stored
    uint64_t dropped = 0;       // events lost before they were published
    uint64_t errors = 0;        // refused or unconfirmed publishes
    uint64_t next_seq = 0;      // the next journal event to publish
    uint64_t resumes = 0;       // times the position was taken from the stream
  };
  Stats Snapshot() const;
  // Waits until every event the journal held at the call is confirmed
  // stored, or `deadline`; true when it got there. For shutdown: the
  // journal lives in memory, so what is not in the stream at exit is gone.
  bool Drain(std::chrono::steady_clock::time_point deadline) const;
  // This start's id, as the message ids carry it.
  uint64_t RunID() const { return run_id_; }
  // Wakes the thread; the journal listener and the connection call it.
  void Wake();

 private:
  Exporter(Connection& conn, history::Journal& journal, ExportOptions opts, const Logger& log);
  void run(std::stop_token stop);
  bool resume();
  Status ensureStream();
  bool publishGap(uint64_t first, uint64_t last);
  bool publish(const std::string& subject, const std::string& body, const std::string& id);
  static void ackCB(jsCtx* js, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* self);

  Connection& conn_;
  history::Journal& journal_;
  const ExportOptions opts_;
  const Logger log_;
  const uint64_t run_id_;
  jsCtx* js_ = nullptr;

  // Shared with the journal's listener, which the journal keeps for its
  // whole life: a wake after the exporter is gone finds this, not freed
  // memory.
  struct Waker {
    std::mutex mu;
    std::condition_variable_any cv;
    bool woken = false;  // guarded by mu
    void Wake() {
      {
        std::lock_guard lock(mu);
        woken = true;
      }
      cv.notify_one();
    }
  };
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();

  // Set by the library's threads and by Wake; read by the exporter's.
  std::atomic<bool> resync_{true};
  std::atomic<uint64_t> published_{0}, acknowledged_{0}, duplicates_{0}, dropped_{0}, errors_{0},
      next_seq_{1}, resumes_{0};
  std::atomic<int64_t> in_flight_{0};
  bool stream_checked_ = false;  // exporter thread only
  // Resumes are retried every 200 ms while the stream cannot be had: one
  // warning a minute says so.
  LogEvery retry_log_{std::chrono::minutes(1)};
  int on_up_ = 0, on_down_ = 0;  // the connection's listener ids
  std::jthread thread_;
};

}  // namespace vizo::cluster
