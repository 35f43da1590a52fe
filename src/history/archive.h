// Archive: events older than the journal holds, kept somewhere else (the
// JetStream stream the export writes, cluster/archive.h). The history
// answers ask it once the journal has nothing older for a question.
//
// An implementation reads at most what `limit` and `deadline` allow and
// says so when it ran out of time rather than answering a page that
// silently skips events. Thread safety: Older may be called from any
// thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "rib/types.h"

namespace vizo::history {

struct ArchiveQuery {
  std::string vantage;  // empty: every vantage
  rib::RibKind rib = rib::RibKind::kLocRib;
  int afi = 4;
  IPPrefix prefix;
  bool longer = false;  // prefix and its more-specifics, else prefix alone
  Timestamp since;      // zero: from the archive's first
  Timestamp until;      // zero: no upper bound (inclusive)
  // The journal's oldest sequence: events of the daemon's current run from
  // it on are the journal's to answer, so that nothing is answered twice.
  // Events of earlier runs are all the archive's.
  uint64_t journal_first_seq = UINT64_MAX;
  uint64_t before_position = UINT64_MAX;  // from a cursor: older than this position only
  size_t limit = 100;
  std::chrono::steady_clock::time_point deadline;
};

// One archived event as stored: its one-line JSON (the journal's event
// form) and what the answer orders and pages by.
struct ArchivedEvent {
  uint64_t position = 0;  // in the archive; a newer event has a higher one
  Timestamp time;
  std::string line;
};

struct ArchivePage {
  std::vector<ArchivedEvent> events;  // newest first
  bool more = false;                  // an older event matches
  uint64_t next_before = 0;           // when more: before_position of the next page
};

class Archive {
 public:
  virtual ~Archive() = default;
  // Errors: the archive is unreachable, or the deadline passed first.
  virtual Result<ArchivePage> Older(const ArchiveQuery& q) const = 0;
};

}  // namespace vizo::history
