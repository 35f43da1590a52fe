/*
 * Turns family snapshots into scrape text, appending everything to one string. Render sorts the
 * families, drops series it cannot print and writes each family's HELP and TYPE lines before its
 * samples; appendSample writes one line, passing label values through appendValid and numbers
 * through AppendFloat. One index order from printOrder serves both the sorting of series and the
 * printing of their labels, so the two agree.
 */
#include "metrics/exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "base/text.h"

namespace vizo::metrics {

namespace {

// Shortest round-trip digits of v in Go's 'g' layout: %e when the decimal
// exponent is below -4 or at least 6, else %f; the exponent has a sign and at
// least two digits.
void appendShortestG(std::string& out, double v) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as v: 0.005 becomes
  // "5e-03", digits "5" and exponent -3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) {
    out += "NaN";  // unreachable: 64 bytes hold any double
    return;
  }
  std::string_view s(buf, end - buf);
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars takes no leading plus, so the '+' of "e+19" is stepped over; a '-' is left for it
  // to read.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int a = std::abs(exp);  // at most 324 for a double
    out += exp < 0 ? "e-" : "e+";
    if (a >= 100) out += static_cast<char>('0' + a / 100);
    out += static_cast<char>('0' + a / 10 % 10);
    out += static_cast<char>('0' + a % 10);
    return;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    for (int i = 0; i < dp; i++) out += i < nd ? digits[i] : '0';
  } else {
    out += '0';
  }
  // For 0.005, dp is -2 and frac is 3: j runs -2, -1, 0 and gives "005" after the point.
  const int frac = std::max(nd - dp, 0);
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; i++) {
      int j = dp + i;
      out += (j >= 0 && j < nd) ? digits[j] : '0';
    }
  }
}

// A single pass over the bytes, so a backslash added by an escape is not escaped again. Quotes are
// escaped for labels alone, since help text is not quoted.
void appendValid(std::string& out, std::string_view s, bool label) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '"' && label) {
        out += "\\\"";
      } else {
        out += static_cast<char>(c);
      }
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.r == 0xFFFD && r.len == 1) {
      AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
}

// Indices of the label names in name order: the order pairs are printed in.
std::vector<size_t> printOrder(const std::vector<std::string>& names) {
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), 0);
  // Indices are sorted, not names, because a series' values stay in declared order and values[i]
  // must keep pairing with label_names[i].
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  return order;
}

// `le` is null except for bucket lines; it goes after the sorted labels whatever their names. With
// neither labels nor `le` the braces are left out.
void appendSample(std::string& out, const FamilySnapshot& f, std::string_view suffix,
                  const std::vector<size_t>& order, const SeriesSnapshot& s, const double* le,
                  double value) {
  out += f.name;
  out += suffix;
  if (!order.empty() || le) {
    out += '{';
    bool first = true;
    for (size_t i : order) {
      if (!first) out += ',';
      first = false;
      out += f.label_names[i];
      out += "=\"";
      appendValid(out, s.values[i], true);
      out += '"';
    }
    if (le) {
      if (!first) out += ',';
      out += "le=\"";
      AppendFloat(out, *le);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendFloat(out, value);
  out += '\n';
}

const char* typeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    // The magnitude bound keeps the cast to long long in range. 1042.0 prints as "1042" and -0.0
    // as "0", while 2^53 itself goes to the 'g' layout as "9.007199254740992e+15".
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    out.append(buf, end);
  } else {
    appendShortestG(out, v);
  }
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

std::string Render(std::vector<FamilySnapshot> families) {
  std::sort(families.begin(), families.end(),
            [](const FamilySnapshot& a, const FamilySnapshot& b) { return a.name < b.name; });
  // Growing a large scrape by doubling costs more than the formatting: size
  // the text up front from the lines it will have.
  size_t estimate = 0;
  for (const FamilySnapshot& f : families) {
    // A histogram prints bounds + 3 lines per series; one more is allowed for. A low estimate
    // costs a reallocation, nothing else.
    size_t lines = f.type == Type::kHistogram ? f.bounds.size() + 4 : 1;
    estimate +=
        2 * (f.name.size() + f.help.size()) + 32 + f.series.size() * lines * (f.name.size() + 64);
  }
  std::string out;
  out.reserve(estimate);
  std::vector<const SeriesSnapshot*> series;
  for (const FamilySnapshot& f : families) {
    const std::vector<size_t> order = printOrder(f.label_names);
    series.clear();
    for (const SeriesSnapshot& s : f.series) {
      // A collector's series whose values do not match its label names would
      // print a malformed line; leave it out like any other reading failure.
      if (s.values.size() == f.label_names.size()) series.push_back(&s);
    }
    // Tested after the filter, so a family whose series were all left out prints no HELP or TYPE
    // either.
    if (series.empty()) continue;
    // Values compare as text, so "10" sorts before "9". Indexing by label is in range because the
    // filter matched both sizes.
    std::sort(series.begin(), series.end(), [&](const SeriesSnapshot* a, const SeriesSnapshot* b) {
      for (size_t i : order) {
        if (int c = a->values[i].compare(b->values[i]); c != 0) return c < 0;
      }
      return false;
    });
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendValid(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    for (const SeriesSnapshot* s : series) {
      if (f.type != Type::kHistogram) {
        appendSample(out, f, "", order, *s, nullptr, s->value);
        continue;
      }
      const auto& cum = s->histogram.cumulative;
      for (size_t b = 0; b < f.bounds.size() && b < cum.size(); b++) {
        appendSample(out, f, "_bucket", order, *s, &f.bounds[b], static_cast<double>(cum[b]));
      }
      const double inf = INFINITY;
      // The last cumulative entry is the +Inf bucket: bounds {0.1, 1} with cumulative {2, 5, 6}
      // print buckets 2, 5 and 6, and _count 6. An empty reading prints 0 for both +Inf and
      // _count.
      const double count = cum.empty() ? 0 : static_cast<double>(cum.back());
      appendSample(out, f, "_bucket", order, *s, &inf, count);
      appendSample(out, f, "_sum", order, *s, nullptr, s->histogram.sum);
      appendSample(out, f, "_count", order, *s, nullptr, count);
    }
  }
  return out;
}

}  // namespace vizo::metrics
