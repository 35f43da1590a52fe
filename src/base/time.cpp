#include "base/time.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace vizo {
namespace {

// Go's time package quotes with its own, simpler rule: bytes outside
// printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Writes v/10^prec's fraction (".123", trailing zeros dropped) in front of
// buf[w]; returns the new start and v/10^prec.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

struct Civil {
  int64_t year;
  int month, day, hour, min, sec;
  int32_t nanos;
  long offset;  // seconds east of UTC
};

// The zone's offset from UTC at `sec`, from the C library.
long OffsetAt(int64_t sec) {
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - (a % b < 0 ? 1 : 0);
}

// ns as whole seconds (floored) and the nanoseconds past them. The fraction
// comes from the remainder, never from sec * 10^9, which leaves int64 for
// instants in the last second before INT64_MIN nanoseconds.
struct SplitSeconds {
  int64_t sec;
  int32_t nanos;
};
SplitSeconds Split(int64_t ns) {
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    sec--;
    rem += 1'000'000'000;
  }
  return {sec, static_cast<int32_t>(rem)};
}

// The zone's offset from UTC at `sec`. localtime_r takes a process-wide lock
// on every call, which every access-log record and every rendered path
// timestamp would contend on. Offsets change only at zone transitions, never
// twice within a quarter of an hour, so a window whose two ends agree has one
// offset throughout; each thread remembers the last such window, together
// with the zone's names and standard offset so that a tzset() to another
// zone is noticed.
long LocalOffset(int64_t sec) {
  constexpr int64_t kWindow = 900;
  constexpr int64_t kCached = int64_t{1} << 40;  // far beyond any real timestamp
  if (sec <= -kCached || sec >= kCached) return OffsetAt(sec);
  struct Cache {
    int64_t window = INT64_MIN;
    long offset = 0;
    const char* std_name = nullptr;
    const char* dst_name = nullptr;
    long standard = 0;
  };
  thread_local Cache cache;
  int64_t window = FloorDiv(sec, kWindow);
  if (window == cache.window && tzname[0] == cache.std_name && tzname[1] == cache.dst_name &&
      timezone == cache.standard) {
    return cache.offset;
  }
  long first = OffsetAt(window * kWindow);
  if (OffsetAt(window * kWindow + kWindow - 1) != first) return OffsetAt(sec);
  cache = {window, first, tzname[0], tzname[1], timezone};
  return first;
}

// Civil time of t in the local zone.
Civil ToCivil(Timestamp t) {
  const auto [sec, frac] = Split(t.UnixNanos());
  long offset = LocalOffset(sec);
  int64_t local = sec + offset;
  // Days to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
  int64_t z = FloorDiv(local, 86400) + 719468;
  int64_t secs = local - FloorDiv(local, 86400) * 86400;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year,
          month,
          day,
          static_cast<int>(secs / 3600),
          static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60),
          frac,
          offset};
}

void Put2(char* at, long v) {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

void Append2(std::string& out, long v) {
  char d[2];
  Put2(d, v);
  out.append(d, 2);
}

void AppendOffset(std::string& out, long off) {
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  if (off / 3600 >= 100) {  // no real zone; keep the width printf would give
    out += std::to_string(off / 3600);
  } else {
    Append2(out, off / 3600);
  }
  out.push_back(':');
  Append2(out, (off / 60) % 60);
}

void AppendDateTime(std::string& out, const Civil& c) {
  if (c.year < 0 || c.year > 9999) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
    out += buf;
  } else {
    char y[4];
    Put2(y, static_cast<long>(c.year / 100));
    Put2(y + 2, static_cast<long>(c.year % 100));
    out.append(y, 4);
  }
  // Every record and every path in an answer carries a time: one append.
  char buf[15] = {'-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
  Put2(buf + 1, c.month);
  Put2(buf + 4, c.day);
  Put2(buf + 7, c.hour);
  Put2(buf + 10, c.min);
  Put2(buf + 13, c.sec);
  out.append(buf, sizeof buf);
}

// Appends '.' and the first `digits` decimal digits of nanos (nine digits
// in all), dropping trailing zeros when `trim` is set.
void AppendFraction(std::string& out, int32_t nanos, int digits, bool trim) {
  char buf[10];
  buf[0] = '.';
  for (int i = 9; i >= 1; i--) {
    buf[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  size_t n = static_cast<size_t>(digits) + 1;
  while (trim && buf[n - 1] == '0') n--;
  out.append(buf, n);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::string FormatDuration(Duration dur) {
  char buf[40];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(dur.ns);
  bool neg = dur.ns < 0;
  if (neg) u = 0 - u;
  if (u < 1'000'000'000ull) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ull) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ull) {
      prec = 3;
      buf[--w] = '\xb5';  // µ is C2 B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

Result<Duration> ParseDuration(std::string_view orig) {
  constexpr uint64_t kMax = 1ull << 63;
  std::string_view s = orig;
  auto invalid = [&] { return Fail("time: invalid duration " + TimeQuote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) return Fail("time: missing unit in duration " + TimeQuote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs")
      unit = 1'000;
    else if (u == "ms")
      unit = 1'000'000;
    else if (u == "s")
      unit = 1'000'000'000;
    else if (u == "m")
      unit = 60'000'000'000ull;
    else if (u == "h")
      unit = 3'600'000'000'000ull;
    else
      return Fail("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  if (neg) return Duration{static_cast<int64_t>(0 - d)};
  if (d > kMax - 1) return invalid();
  return Duration{static_cast<int64_t>(d)};
}

Timestamp Timestamp::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

int64_t Timestamp::UnixSeconds() const {
  if (IsZero()) return 0;
  int64_t s = ns_ / 1'000'000'000;
  if (ns_ % 1'000'000'000 < 0) s--;
  return s;
}

void AppendRFC3339(std::string& out, Timestamp t) {
  if (t.IsZero()) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  // Every access record and every path of an answer carries a time, and
  // most fall in a second rendered just before: each thread keeps the text
  // of the last two whole seconds it rendered (an answer's paths and the
  // record of "now" alternate), keyed like LocalOffset's window so that a
  // tzset() to another zone is noticed, and appends only the fraction.
  struct Second {
    int64_t sec = INT64_MIN;
    const char* std_name = nullptr;
    const char* dst_name = nullptr;
    long standard = 0;
    char text[40];
    uint8_t date_len = 0, zone_len = 0;
  };
  thread_local Second seconds[2];
  thread_local unsigned last_used = 0;
  const SplitSeconds split = Split(t.UnixNanos());
  const int64_t sec = split.sec;  // a plain name: lambdas below capture it
  const int32_t nanos = split.nanos;
  auto holds = [&](const Second& s) {
    return s.sec == sec && s.std_name == tzname[0] && s.dst_name == tzname[1] &&
           s.standard == timezone;
  };
  unsigned slot = last_used;
  if (!holds(seconds[slot])) {
    slot ^= 1;
    if (!holds(seconds[slot])) {
      Civil c = ToCivil(t);
      std::string text;
      AppendDateTime(text, c);
      const size_t date_len = text.size();
      AppendOffset(text, c.offset);
      Second& last = seconds[slot];
      if (text.size() > sizeof last.text) {  // a year past 9999 in a zone beyond +99h: not kept
        out.append(text, 0, date_len);
        if (nanos != 0) AppendFraction(out, nanos, 9, true);
        out.append(text, date_len);
        return;
      }
      std::memcpy(last.text, text.data(), text.size());
      last.date_len = static_cast<uint8_t>(date_len);
      last.zone_len = static_cast<uint8_t>(text.size() - date_len);
      last.sec = sec;
      last.std_name = tzname[0];
      last.dst_name = tzname[1];
      last.standard = timezone;
    }
  }
  last_used = slot;
  const Second& last = seconds[slot];
  out.append(last.text, last.date_len);
  if (nanos != 0) AppendFraction(out, nanos, 9, true);
  out.append(last.text + last.date_len, last.zone_len);
}

std::string FormatRFC3339(Timestamp t) {
  std::string s;
  AppendRFC3339(s, t);
  return s;
}

std::string FormatRFC3339Millis(Timestamp t) {
  if (t.IsZero()) return "0001-01-01T00:00:00.000Z";
  Civil c = ToCivil(t);
  std::string out;
  AppendDateTime(out, c);
  AppendFraction(out, c.nanos, 3, false);
  AppendOffset(out, c.offset);
  return out;
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + TimeQuote(s) + " as RFC 3339: invalid syntax"); };
  auto num = [&](size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t p = 19;
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    p++;
    int digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (digits == 9) return bad();
      nanos = nanos * 10 + (s[p] - '0');
      digits++;
      p++;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; i++) nanos *= 10;
  }
  int64_t off = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    p++;
  } else {
    int oh, om;
    if (p + 6 != s.size() || (s[p] != '+' && s[p] != '-') || !num(p + 1, 2, oh) ||
        s[p + 3] != ':' || !num(p + 4, 2, om)) {
      return bad();
    }
    off = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  }
  if (p != s.size()) return bad();
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && nanos == 0 && off == 0) {
    return Timestamp();
  }
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - off;
  // Before the epoch, borrow the fraction from the next second so that the
  // first instant of the range, whose whole second alone is out of it, fits.
  if (secs < 0 && nanos > 0) {
    secs++;
    nanos -= 1'000'000'000;
  }
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return Fail("parsing time " + TimeQuote(s) + " as RFC 3339: out of range");
  }
  return Timestamp::FromUnixNanos(ns);
}

}  // namespace vizo
