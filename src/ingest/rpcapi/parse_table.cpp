// The BGP table parser: column cut first, token heuristic as the fall-back.
//
// Speed matters here: a poll of a full table hands us a million lines. Each
// line is scanned in place (string_views into the text), rows are built
// directly in the output vector, and the only per-row allocation is the row's
// own AS path text when it is too long for the small-string buffer. Error
// values are made only when a line fails, so the fast paths avoid the
// parsers that allocate their error text: a field without '/' cannot be a
// prefix and one without '.' or ':' cannot be an address.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "ingest/rpcapi/cli_text.h"
#include "ingest/rpcapi/huge_pages.h"
#include "ingest/rpcapi/parse.h"
#include "metrics/metrics.h"

namespace vizo::rpcapi {
namespace {

using detail::NextField;
using detail::Span;
using detail::TrimSpace;

constexpr size_t npos = std::string_view::npos;

bool asPrefix(std::string_view f, IPPrefix& out) {
  if (f.find('/') == npos) return false;
  auto r = IPPrefix::Parse(f);
  if (!r) return false;
  out = *r;
  return true;
}

bool asAddr(std::string_view f, IPAddr& out) {
  if (f.find_first_of(".:") == npos) return false;
  auto r = IPAddr::Parse(f);
  if (!r) return false;
  out = *r;
  return true;
}

bool isOrigin(char c) {
  return c == 'i' || c == 'e' || c == '?';
}

// ^(\d+|\{[\d,]+\})$
bool isPathToken(std::string_view t) {
  if (t.empty()) return false;
  if (t.front() == '{') {
    if (t.size() < 3 || t.back() != '}') return false;
    t = t.substr(1, t.size() - 2);
    return std::all_of(t.begin(), t.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == ','; });
  }
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lineText(int n) {
  return "line " + std::to_string(n);
}

std::vector<std::string> strings(const std::vector<std::string_view>& v, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < v.size(); i++) out.emplace_back(v[i]);
  return out;
}

// The reusable buffers of one parse, so that rows allocate nothing else.
struct scratch {
  std::vector<std::string_view> tokens;
  std::string joined;
};

Status heuristicInto(std::string_view line, TableRow& row, std::vector<std::string_view>& tok) {
  detail::Fields(line.size() > 3 ? line.substr(3) : std::string_view(), tok);
  size_t at = 0;
  IPPrefix ignored;
  if (!tok.empty() && asPrefix(tok[0], ignored)) at = 1;
  if (tok.size() - at < 2) {
    return Fail("too few fields for heuristic parse: " + FormatList(strings(tok, at)));
  }
  auto nh = IPAddr::Parse(tok[at]);
  if (!nh) {
    return Fail(
        Error::WithCause("next hop " + Quote(tok[at]) + ": " + nh.error().Text(), nh.error()));
  }
  const size_t first = at + 1;  // the remainder: tok[first, end)
  size_t end = tok.size();
  std::string_view last = tok[end - 1];
  char origin;
  if (last.size() == 1 && isOrigin(last[0])) {
    origin = last[0];
    end--;
  } else if (last.size() > 1 && isOrigin(last.back())) {
    origin = last.back();  // printed glued to the last AS number
    tok[end - 1] = last.substr(0, last.size() - 1);
  } else {
    return Fail("no origin code in " + FormatList(strings(tok, first)));
  }
  for (size_t i = first; i < end; i++) {
    if (!isPathToken(tok[i])) return Fail("unexpected token " + Quote(tok[i]));
  }
  const size_t k = end - first;
  if (k == 0) return Fail("no weight column");
  auto number = [&](std::string_view t, std::optional<uint32_t>& dst) -> Status {
    auto v = detail::ParseUint32Err(t);
    if (!v)
      return Fail(Error::WithCause("numeric " + Quote(t) + ": " + v.error().Text(), v.error()));
    dst = *v;
    return Ok();
  };
  std::optional<uint32_t> metric, locPrf, weight;
  std::string path;
  Status st;
  if (k == 1) {
    st = number(tok[first], weight);
  } else if (k == 2) {
    st = number(tok[first], row.Internal ? locPrf : metric);
    if (st) st = number(tok[first + 1], weight);
  } else {
    st = number(tok[first], metric);
    if (st) st = number(tok[first + 1], locPrf);
    if (st) st = number(tok[first + 2], weight);
    for (size_t i = first + 3; i < end; i++) {
      if (!path.empty()) path.push_back(' ');
      path.append(tok[i]);
    }
  }
  if (!st) return st;
  row.NextHop = *nh;
  row.Metric = metric;
  row.LocPrf = locPrf;
  row.Weight = weight;
  row.ASPath = std::move(path);
  row.Origin.assign(1, origin);
  return Ok();
}

void setFlags(std::string_view status, TableRow& row) {
  row.Valid = status.find('*') != npos;
  row.Best = status.find('>') != npos;
  row.Internal = status.find('i') != npos;
}

Status rowInto(std::string_view status, std::string_view line, const IPPrefix& prefix,
               const tableColumns& cols, TableRow& row, scratch& sc) {
  row.Prefix = prefix;
  setFlags(status, row);
  if (parseAligned(line, cols, row)) return Ok();
  metrics::Vizo().parse_heuristic_rows_total.Inc();
  return heuristicInto(line, row, sc.tokens);
}

}  // namespace

// ^\s*Network\s+Next Hop\s+Metric\s+LocPrf\s+Weight\s+Path
bool isTableHeader(std::string_view line) {
  static constexpr std::string_view kWords[] = {"Network", "Next Hop", "Metric",
                                                "LocPrf",  "Weight",   "Path"};
  return detail::StartsWithWords(line, kWords);
}

tableColumns headerColumns(std::string_view header) {
  auto at = [&](std::string_view word, size_t add) {
    size_t p = header.find(word);
    return p == npos ? 0 : p + add;
  };
  return {at("Next Hop", 0), at("Metric", 6), at("LocPrf", 6), at("Weight", 6)};
}

bool parseAligned(std::string_view line, const tableColumns& cols, TableRow& row) {
  if (cols.weightEnd >= line.size() || cols.nextHopStart == 0) return false;
  // The header words come in this order; anything else cannot be cut.
  if (!(cols.nextHopStart < cols.metricEnd && cols.metricEnd <= cols.locPrfEnd &&
        cols.locPrfEnd <= cols.weightEnd)) {
    return false;
  }
  Span nh = NextField(line, cols.nextHopStart);
  if (nh.start == npos) return false;
  IPAddr next;
  if (!asAddr(line.substr(nh.start, nh.end - nh.start), next)) return false;
  // The field is the first non-space text after nextHopStart, so its first
  // occurrence there is where it starts.
  if (nh.end >= cols.metricEnd) return false;
  std::optional<uint32_t> num[3];
  const size_t cut[4] = {nh.end, cols.metricEnd, cols.locPrfEnd, cols.weightEnd};
  for (int i = 0; i < 3; i++) {
    std::string_view piece = TrimSpace(line.substr(cut[i], cut[i + 1] - cut[i]));
    if (piece.empty()) continue;
    uint32_t v;
    if (!detail::ParseUint32(piece, v)) return false;
    num[i] = v;
  }
  if (!num[2]) return false;
  std::string_view tail = TrimSpace(line.substr(cols.weightEnd));
  if (tail.empty() || !isOrigin(tail.back())) return false;
  row.NextHop = next;
  row.Metric = num[0];
  row.LocPrf = num[1];
  row.Weight = num[2];
  row.Origin.assign(1, tail.back());
  row.ASPath.assign(TrimSpace(tail.substr(0, tail.size() - 1)));
  return true;
}

vizo::Result<TableRow> parseHeuristic(std::string_view line, TableRow row) {
  std::vector<std::string_view> tok;
  if (auto st = heuristicInto(line, row, tok); !st) return Fail(st.error());
  return row;
}

vizo::Result<TableRow> parseRow(std::string_view status, std::string_view line,
                                const IPPrefix& prefix, const tableColumns& cols) {
  TableRow row;
  scratch sc;
  if (auto st = rowInto(status, line, prefix, cols, row, sc); !st) return Fail(st.error());
  return row;
}

namespace {

// The walk over the lines, writing rows into a sink:
//   sink.header()  once the column header was found;
//   sink.slot()    the row to fill next (its fields are all overwritten);
//   sink.done()    that row is complete.
template <typename Sink>
vizo::Result<size_t> parseTable(std::string_view text, Sink& sink,
                                const std::function<void(std::string_view)>& release = nullptr) {
  // How far behind the line being read the text is handed to `release`:
  // often enough to keep little of it, seldom enough to cost nothing.
  constexpr size_t kReleaseStep = size_t{2} << 20;
  size_t released = 0;
  if (auto e = cliError(text)) return Fail(*e);
  size_t count = 0;
  scratch sc;
  tableColumns cols;
  bool inTable = false;
  IPPrefix last;  // invalid until the first prefix row
  detail::LineReader lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    const int n = lines.Number();
    if (inTable && release && lines.Start() - released >= kReleaseStep) {
      // Nothing before this line is read again: a wrapped prefix reads on
      // from here, and errors quote copies.
      released = lines.Start();
      release(text.substr(0, released));
    }
    if (!inTable) {
      if (isTableHeader(line)) {
        cols = headerColumns(line);
        inTable = true;
        sink.header();
      }
      continue;
    }
    if (NextField(line, 0).start == npos || line.starts_with("Total number") ||
        line.starts_with("Displayed")) {
      continue;
    }
    if (line.size() < 4) return Fail(lineText(n) + ": too short: " + Quote(line));
    const std::string_view status = line.substr(0, 3);
    const Span f1 = NextField(line, 3);
    if (f1.start == npos) return Fail(lineText(n) + ": empty row: " + Quote(line));
    const std::string_view first = line.substr(f1.start, f1.end - f1.start);

    if (NextField(line, f1.end).start == npos) {
      // A prefix too long for its column; the rest of its row is on the next line.
      auto p = IPPrefix::Parse(first);
      if (!p) {
        return Fail(Error::WithCause(
            lineText(n) + ": wrapped prefix " + Quote(first) + ": " + p.error().Text(), p.error()));
      }
      std::string_view next;
      if (!lines.Next(next)) {
        return Fail(lineText(n) + ": wrapped prefix without continuation");
      }
      sc.joined.assign(status);
      if (next.size() < cols.nextHopStart) {
        // Put the next line's first token at byte 20, where this dialect
        // prints the next hop.
        size_t lead = next.find_first_not_of(' ');
        sc.joined.append(17, ' ');
        if (lead != npos) sc.joined.append(next.substr(lead));
      } else {
        sc.joined.append(next.substr(3));
      }
      TableRow& row = sink.slot();
      if (auto st = rowInto(status, sc.joined, *p, cols, row, sc); !st) {
        return Fail(Error::Wrap(lineText(lines.Number()), st.error()));
      }
      sink.done();
      count++;
      last = *p;
      continue;
    }

    IPPrefix prefix;
    IPAddr addr;
    if (asPrefix(first, prefix)) {
      last = prefix;
    } else if (last.IsValid() && asAddr(first, addr)) {
      prefix = last;  // a further path of the prefix above (blank Network column)
    } else {
      return Fail(lineText(n) + ": cannot parse prefix column " + Quote(first));
    }
    TableRow& row = sink.slot();
    if (auto st = rowInto(status, line, prefix, cols, row, sc); !st) {
      return Fail(Error::Wrap(lineText(n), st.error()));
    }
    sink.done();
    count++;
  }
  if (!inTable && text.find("BGP table version") == npos && text.find("No BGP") == npos &&
      !TrimSpace(text).empty()) {
    return Fail("no BGP table header found");
  }
  return count;
}

}  // namespace

vizo::Result<std::vector<TableRow>> ParseBGPTable(std::string_view text) {
  struct vectorSink {
    std::string_view text;
    std::vector<TableRow> rows;
    void header() {
      // Rows are rarely shorter than 40 bytes, so one buffer usually
      // suffices; untouched capacity costs address space only, and the cap
      // keeps a hostile text from reserving much more than it can fill.
      rows.reserve(std::min<size_t>(text.size() / 40, size_t{1} << 22));
      detail::AdviseHugePages(rows.data(), rows.capacity() * sizeof(TableRow));
    }
    TableRow& slot() { return rows.emplace_back(); }
    void done() {}
  } sink{text, {}};
  if (auto n = parseTable(text, sink); !n) return Fail(n.error());
  return std::move(sink.rows);
}

vizo::Result<size_t> ParseBGPTableEach(std::string_view text,
                                       const std::function<void(const TableRow&)>& each,
                                       const std::function<void(std::string_view)>& release) {
  struct callbackSink {
    const std::function<void(const TableRow&)>& each;
    TableRow row;  // reused, so its AS path buffer is allocated once
    void header() {}
    TableRow& slot() { return row; }
    void done() { each(row); }
  } sink{each, {}};
  return parseTable(text, sink, release);
}

}  // namespace vizo::rpcapi
