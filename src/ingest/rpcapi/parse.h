// Parsers of a switch CLI's BGP screens: the BGP table ("show ip bgp",
// "show bgp ipv6 unicast") and the neighbor summary ("... summary").
//
// Both are pure functions of their text (apart from the heuristic-row counter
// vizo_parse_heuristic_rows_total) and may run on any thread at once. On
// error they return no rows: the first bad line ends the parse, with an error
// "line N: ..." whose line numbers count from 1 after carriage returns were
// dropped. Neither adds a command name; the poller does.
//
// The CLI error rule comes first in both: if any line begins with "%", the
// text is the switch's own error message and the parse fails with
// "cli error: <that line, trimmed>".
//
// The table is a screen meant for people:
//
//   BGP table version is 7, local router ID is 10.0.0.1
//   ...
//      Network          Next Hop            Metric LocPrf Weight Path
//   *> 10.1.0.0/16      192.0.2.1                0             0 300 400 i
//   *  10.2.0.0/16      192.0.2.9              100             0 300 i
//   *>                  192.0.2.1                0             0 300 i
//
// The first three bytes of a row are its status. Each row is first cut at
// the header's column positions (numbers are right-aligned under their
// header words); a row that does not fit (a long next hop or a wide number
// pushes the columns) is read again token by token, which is counted. A
// prefix too long for its column stands alone on its line with the rest of
// the row on the next one; a row with a blank Network column is a further
// path of the prefix above.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/result.h"

namespace vizo::rpcapi {

// One path line of a BGP table.
struct TableRow {
  IPPrefix Prefix;  // as printed: host bits are kept
  IPAddr NextHop;
  std::optional<uint32_t> Metric;  // absent when the column is blank
  std::optional<uint32_t> LocPrf;
  std::optional<uint32_t> Weight;
  std::string ASPath;     // AS numbers and {sets} as printed; empty when local
  std::string Origin;     // "i", "e" or "?"
  bool Valid = false;     // status holds '*'
  bool Best = false;      // status holds '>'
  bool Internal = false;  // status holds 'i'

  friend bool operator==(const TableRow&, const TableRow&) = default;
};

// One neighbor line of a summary.
struct SummaryRow {
  IPAddr Peer;  // zone kept
  uint32_t ASN = 0;
  bool Up = false;      // the last column is a prefix count
  std::string State;    // "Established" when Up, else the state as printed: the tenth
                        // column, and a parenthesised qualifier after it joined with
                        // single spaces ("Idle (Admin)")
  int64_t PfxRcvd = 0;  // the prefix count when Up, else 0
  std::string UpDown;   // the up/down column as printed

  friend bool operator==(const SummaryRow&, const SummaryRow&) = default;
};

vizo::Result<std::vector<TableRow>> ParseBGPTable(std::string_view text);
// The same parse, handing each row to `each` as it is read instead of
// keeping the list; returns the number of rows. On error the rows already
// handed over are to be discarded. A full table's row list takes more memory
// than the table built from it, so the poller builds as it parses.
//
// `release`, when given, is told every few MiB the part of the text from its
// start to the line being read, which the parse will never look at again (a
// caller can give that memory back). It is told nothing before the column
// header was found: until then a failed parse still searches the whole text.
vizo::Result<size_t> ParseBGPTableEach(
    std::string_view text, const std::function<void(const TableRow&)>& each,
    const std::function<void(std::string_view done)>& release = nullptr);
vizo::Result<std::vector<SummaryRow>> ParseSummary(std::string_view text);

// --- The parsers' steps, exposed for tests and fuzzing. ---

// Byte offsets into the header line (first occurrence of each word).
struct tableColumns {
  size_t nextHopStart = 0;  // "Next Hop"
  size_t metricEnd = 0;     // end of "Metric"
  size_t locPrfEnd = 0;     // end of "LocPrf"
  size_t weightEnd = 0;     // end of "Weight"
  friend bool operator==(const tableColumns&, const tableColumns&) = default;
};

// Whether the line is the table's column header.
bool isTableHeader(std::string_view line);
tableColumns headerColumns(std::string_view header);

// The row of `line` (status = its first three bytes) for `prefix`: the column
// cut, else (counted) the token heuristic.
vizo::Result<TableRow> parseRow(std::string_view status, std::string_view line,
                                const IPPrefix& prefix, const tableColumns& cols);
// The column cut; on failure `row` is left as it was.
bool parseAligned(std::string_view line, const tableColumns& cols, TableRow& row);
// The token heuristic; it ignores positions.
vizo::Result<TableRow> parseHeuristic(std::string_view line, TableRow row);

// The first line (between line feeds, carriage returns kept) that begins with
// `prefix`, or "".
std::string_view firstLine(std::string_view text, std::string_view prefix);
// The CLI error rule: the error when a line begins with "%".
std::optional<Error> cliError(std::string_view text);

}  // namespace vizo::rpcapi
