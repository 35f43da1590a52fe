// StreamHub: the change stream's one reader of the journal.
//
// One thread of its own, woken by the journal's listener, reads the events
// in sequence order (Journal::Since, a page at a time), renders each event
// once as a Server-Sent Event and hands it to every client whose filter it
// passes, into that client's bounded queue. The connection's writer takes
// from the queue at its own pace, so a slow reader never slows ingest or
// the other readers:
//
//   - a client that follows the live end and lets more than `buffer`
//     events pile up gets "event: overflow" instead of them and is ended
//     (counted in vizo_stream_overflows_total);
//   - a client that resumes (Last-Event-ID) reads the journal from there
//     only while its queue has room, then joins the live end; when the
//     event it names is no longer held it first gets "event: gap" naming
//     the oldest sequence held, and resumes from that one;
//   - a client with nothing queued for `keepalive` gets a comment line.
//
// Memory: per client at most `buffer` queued events, each a shared
// reference to a frame rendered once for all clients, plus one chunk in
// flight at the connection. At most `max_streams` clients; Open refuses
// more. Clients are owned by their connections: when one goes, its slot is
// free at once.
//
// Thread safety: Open and Clients may be called from any thread. The
// destructor stops the thread; clients still held get nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "api/http.h"
#include "api/internal/stream_filter.h"
#include "base/time.h"
#include "history/journal.h"
#include "rib/store.h"

namespace vizo::api {

struct StreamOptions {
  size_t buffer = 10'000;  // events queued per client at most
  size_t max_streams = 64;
  Duration keepalive = Duration::Seconds(15);
};

class StreamHub {
 public:
  StreamHub(std::shared_ptr<history::Journal> journal, StreamOptions opts);
  ~StreamHub();
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // A new client's body, or null when max_streams are open.
  std::shared_ptr<BodyStream> Open(StreamFilter filter, std::optional<uint64_t> last_event_id);
  size_t Clients() const;
  const StreamOptions& Options() const { return opts_; }

  struct Core;
  struct Client;

 private:
  struct Reader;  // the thread's own state
  const StreamOptions opts_;
  const std::shared_ptr<history::Journal> journal_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<Reader> reader_;
  std::thread thread_;
};

// GET /v1/stream: parses the filters, refuses an unknown vantage (404) and
// a client beyond max_streams (503), and answers text/event-stream.
void streamHandler(StreamHub& hub, const rib::Store& store, Request& req, Response& res);

}  // namespace vizo::api
