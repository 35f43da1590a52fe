// The export's stream read back: history older than the journal, for the
// history answers (history/archive.h).
//
//   cluster::StreamArchive archive(conn, "VIZO_EVENTS", "col1");
//   auto page = archive.Older({.vantage = "edge1", .rib = kLocRib, .afi = 4,
//                              .prefix = p, .since = t, .journal_first_seq = first,
//                              .limit = 100, .deadline = now + 5s});
//
// Each question is one ephemeral ordered consumer over the subject filter
// of its table (or of its rib and family across vantages),
// delivering from `since` on; the reader keeps the newest `limit` matches
// and stops at the last message the filter had when it began, at the
// cursor's position, or with an error when the deadline comes first or
// more than kMaxScanned messages went by (a question that wide needs a
// later `since`). Positions are the stream's sequence numbers. A page
// costs a scan from `since`, so later pages of one question cost as much
// as the first.
//
// Bodies come from the network: each is parsed with a size and depth
// limit and must be one of our events (ParseStoredEvent); anything else is
// skipped, never trusted.
//
// Thread safety: Older may run on many threads at once; the connection
// must outlive the archive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cluster/connection.h"
#include "history/archive.h"

namespace vizo::cluster {

// What the reader needs of a stored event, after the schema check: an
// object of our event's keys only, with seq, time, vantage, rib, afi,
// prefix and kind of the right types and values, and below them nothing
// but lower-case keys, texts, integers, flags and nulls.
struct StoredEvent {
  uint64_t seq = 0;
  Timestamp time;
  rib::Key table;
  IPPrefix prefix;
};
inline constexpr size_t kMaxStoredEventBytes = 64 << 10;
std::optional<StoredEvent> ParseStoredEvent(std::string_view body);

class StreamArchive : public history::Archive {
 public:
  static constexpr uint64_t kMaxScanned = 5'000'000;

  // `run_id`: the exporter's (Exporter::RunID), whose events the journal
  // may still hold.
  StreamArchive(Connection& conn, std::string stream, std::string member, uint64_t run_id)
      : conn_(conn), stream_(std::move(stream)), member_(std::move(member)), run_id_(run_id) {}
  Result<history::ArchivePage> Older(const history::ArchiveQuery& q) const override;

 private:
  Connection& conn_;
  const std::string stream_;
  const std::string member_;
  const uint64_t run_id_;
};

}  // namespace vizo::cluster
