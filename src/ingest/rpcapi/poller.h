// Poller: keeps the route store's picture of one polled switch up to date.
//
// Every `interval` it sends the four BGP show commands through its Client,
// parses the four CLI texts and, when all four parse, swaps in the vantage's
// two Loc-RIB tables (each built privately, then installed with one locked
// Table::Replace) and replaces its peer list. The texts are decoded in place
// inside the answer body (Client::ExecInPlace); each table is built row by
// row as its text is parsed, and the text behind the parse is given back as
// it goes, because a full table's text and its row list are each as large as
// the table: a poll adds about one table's worth of memory at its peak, not
// three. The poll's one timestamp (the paths' Received) is taken before
// parsing. With the change journal on, each Replace then reports the
// difference from the previous poll's table on the poller's thread, after
// the new table is installed (about 0.13 s per million rows, part of the
// poll's duration). A failed poll changes no contents: it marks every table of the
// vantage stale, takes the session down and records the error text, which
// operators see in the API.
//
// The switch is asked for JSON output until it answers that it cannot render
// JSON (-3005); from then on, for the life of the process, it is asked for
// text. In both modes the CLI text ("sourceDetails") is what gets parsed.
//
// Threading: Run is the poller's one task; nothing else touches its fields.
// The store, the metrics and the logger are safe to share.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/time.h"
#include "ingest/rpcapi/client.h"
#include "ingest/rpcapi/parse.h"
#include "rib/store.h"
#include "rib/trie.h"

namespace vizo::rpcapi {

// The kind of a poll that failed because an output did not parse (metrics
// reason "parse"); every other failure is a "transport" one.
extern const ErrorKind parseError;

// The commands of one poll, in result order: IPv4 table, IPv6 table, IPv4
// summary, IPv6 summary.
const std::vector<std::string>& pollCommands();

class Poller {
 public:
  Poller(std::string vantage, std::unique_ptr<Client> c, Duration interval, rib::Store& store,
         Logger log);

  // Polls at once, then at every tick of `interval`, until `stop`; a poll
  // that overruns the interval is followed right away by the next, and
  // missed ticks are dropped. Failures are logged unless stopping.
  void Run(std::stop_token stop);

  // One poll with its bookkeeping (metrics; the store's marks on failure).
  vizo::Status PollOnce(std::stop_token stop);

  // The work of one poll: ask, parse, install. Exposed for tests.
  vizo::Status poll(std::stop_token stop);
  bool usingJSON() const { return useJSON_; }

 private:
  std::string vantage_;
  std::unique_ptr<Client> c_;
  Duration interval_;
  rib::Store& store_;
  Logger log_;
  bool useJSON_ = true;
};

std::unique_ptr<Poller> NewPoller(std::string vantage, std::unique_ptr<Client> c, Duration interval,
                                  rib::Store& store, Logger log);

namespace detail {

// The Loc-RIB contents of a table's rows: valid rows only, one entry per
// prefix, paths in row order with PathID 0, 1, ...
rib::Trie buildTable(const std::vector<TableRow>& rows, Timestamp now);

// The peer records of a summary for family `afi`, all with Since = now.
std::vector<rib::PeerState> peerStates(const std::vector<SummaryRow>& rows, int afi, Timestamp now);

}  // namespace detail

}  // namespace vizo::rpcapi
