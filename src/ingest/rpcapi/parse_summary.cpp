// The neighbor summary and the CLI error rule shared by both parsers.
#include <cstring>
#include <string>

#include "base/decimal.h"
#include "base/text.h"
#include "ingest/rpcapi/cli_text.h"
#include "ingest/rpcapi/parse.h"

namespace vizo::rpcapi {
namespace {

// ^\s*Neighbor\s+V\s+AS\s+MsgRcvd
bool isSummaryHeader(std::string_view line) {
  static constexpr std::string_view kWords[] = {"Neighbor", "V", "AS", "MsgRcvd"};
  return detail::StartsWithWords(line, kWords);
}

// Fields 11 on of a data line whose state the switch printed in two or more
// words, "Idle (Admin)" for an administratively shut neighbour: one
// parenthesised qualifier, "(" at its start, ")" at its end and neither in
// between.
bool isQualifier(const std::vector<std::string_view>& f) {
  // Past this test f[10] and f.back() exist; for a one-word qualifier such as "(Admin)" they are
  // the same field.
  if (f.size() <= 10) return false;
  if (!f[10].starts_with('(') || !f.back().ends_with(')')) return false;
  size_t parens = 0, chars = 0;
  for (size_t i = 10; i < f.size(); i++) {
    chars += f[i].size();
    for (char c : f[i]) parens += c == '(' || c == ')';
  }
  // "(Admin)" passes with 2 parentheses and 7 characters, "(a) (b)" fails with 4 parentheses, and
  // a bare "()" fails because it has only 2 characters.
  return parens == 2 && chars > 2;
}

std::string lineError(int n, std::string_view msg) {
  return "line " + std::to_string(n) + ": " + std::string(msg);
}

}  // namespace

// The result is a view into `text`, so it lives only as long as that text. A last line without a
// line feed is tested too.
std::string_view firstLine(std::string_view text, std::string_view prefix) {
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (line.substr(0, prefix.size()) == prefix) return line;
    if (nl == std::string_view::npos) return {};
    pos = nl + 1;
  }
}

std::optional<Error> cliError(std::string_view text) {
  // (?m)^% : a '%' at the very start or right after a line feed.
  bool hit = !text.empty() && text[0] == '%';
  // A '%' further along a line is no error; only one straight after a line feed counts.
  if (!hit) hit = text.find("\n%") != std::string_view::npos;
  if (!hit) return std::nullopt;
  return Error::New("cli error: " + std::string(detail::TrimSpace(firstLine(text, "%"))));
}

vizo::Result<std::vector<SummaryRow>> ParseSummary(std::string_view text) {
  if (auto e = cliError(text)) return Fail(*e);
  std::vector<SummaryRow> rows;
  std::vector<std::string_view> f;
  bool inTable = false;
  detail::LineReader lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    const int n = lines.Number();
    if (!inTable) {
      // The flag is never reset, so every later line is read as data and a second header would
      // fail at its address field.
      inTable = isSummaryHeader(line);
      continue;
    }
    detail::Fields(line, f);
    if (f.empty() || line.starts_with("Total number")) continue;
    int64_t pfx = 0;
    // The size test inside isQualifier runs first, so f[9] is in range. A number before the
    // qualifier, as in "12 (Admin)", leaves this false and the line fails the column check.
    const bool qualified = isQualifier(f) && !ParseDecimalInt(f[9], pfx);
    if (f.size() != 10 && !qualified) {
      return Fail(lineError(
          n, "expected 10 columns, got " + std::to_string(f.size()) + ": " + Quote(line)));
    }
    SummaryRow row;
    auto peer = IPAddr::Parse(f[0]);
    if (!peer) {
      return Fail(Error::WithCause(
          lineError(n, "neighbor " + Quote(f[0]) + ": " + peer.error().Text()), peer.error()));
    }
    row.Peer = *peer;
    auto asn = detail::ParseUint32Err(f[2]);
    if (!asn) {
      return Fail(Error::WithCause(lineError(n, "AS " + Quote(f[2]) + ": " + asn.error().Text()),
                                   asn.error()));
    }
    row.ASN = *asn;
    if (qualified) {
      row.State = std::string(f[9]);
      for (size_t i = 10; i < f.size(); i++) row.State.append(" ").append(f[i]);
    } else if (ParseDecimalInt(f[9], pfx)) {
      // Any number here means the session is up, even a count of 0.
      row.Up = true;
      row.State = "Established";
      row.PfxRcvd = pfx;
    } else {
      row.State = std::string(f[9]);
    }
    row.UpDown = std::string(f[8]);
    rows.push_back(std::move(row));
  }
  // Empty text fails here as well, while a header with no data lines after it gives an empty list
  // and succeeds.
  if (!inTable) return Fail("no summary header found");
  return rows;
}

}  // namespace vizo::rpcapi
