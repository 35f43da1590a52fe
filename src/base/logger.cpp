#include "base/logger.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>

#include "base/json_string.h"
#include "base/text.h"

namespace vizo {
namespace {

// Go's slog text handler quotes a value when it would not read back as one
// token: empty, spaces, '=', '"', control characters, invalid UTF-8,
// non-printable or space runes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // Even a well-formed U+FFFD is quoted: it usually marks damaged text.
    if (r.r == 0xFFFD || r.r == 0x85 || r.r == 0xA0 || r.r == 0x1680 ||
        (r.r >= 0x2000 && r.r <= 0x200A) || r.r == 0x2028 || r.r == 0x2029 || r.r == 0x202F ||
        r.r == 0x205F || r.r == 0x3000 || !IsPrintRune(r.r)) {
      return true;
    }
    i += static_cast<size_t>(r.len);
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

// A float in a JSON record, as Go's JSON encoder writes it: plain digits
// from 1e-6 up to 1e21, else an exponent without a padded negative
// exponent (1e-7). JSON has no NaN or infinity, so those become strings
// rather than breaking the line for log shippers.
void AppendJSONDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += '"' + FormatFloat(v) + '"';
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t n = s.size();
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    out.append(s.substr(0, n - 2));
    out.push_back(s[n - 1]);
    return;
  }
  out.append(s);
}

template <typename T>
void AppendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendAttr(std::string& out, LogFormat f, const Attr& a) {
  if (f == LogFormat::kJSON) {
    out.push_back(',');
    AppendJSONString(out, a.key, kLogJSONString);
    out.push_back(':');
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
            AppendJSONString(out, v, kLogJSONString);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            AppendJSONDouble(out, v);
          } else if constexpr (std::is_same_v<T, Duration>) {
            AppendInt(out, v.ns);  // slog writes durations in JSON as nanoseconds
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            out.push_back('"');
            AppendRFC3339(out, v);
            out.push_back('"');
          } else {
            AppendInt(out, v);
          }
        },
        a.value);
    return;
  }
  out.push_back(' ');
  AppendTextString(out, a.key);
  out.push_back('=');
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
          AppendTextString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += FormatFloat(v);
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += FormatDuration(v);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          out += FormatRFC3339Millis(v);
        } else {
          AppendInt(out, v);
        }
      },
      a.value);
}

}  // namespace

bool ParseLevel(std::string_view text, Level& out) {
  auto eq = [&](const char* name) {
    return text.size() == std::char_traits<char>::length(name) &&
           strncasecmp(text.data(), name, text.size()) == 0;
  };
  if (eq("debug"))
    out = Level::kDebug;
  else if (eq("info"))
    out = Level::kInfo;
  else if (eq("warn"))
    out = Level::kWarn;
  else if (eq("error"))
    out = Level::kError;
  else
    return false;
  return true;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

namespace {

struct HeldLines {
  bool holding = false;
  std::function<void()> on_held;
  FdLogSink* sink = nullptr;  // the sink the held lines are for
  std::string lines;          // whole lines, at most PIPE_BUF bytes
};

thread_local HeldLines held;

}  // namespace

void FdLogSink::Write(std::string_view line) {
  HeldLines& h = held;
  if (!h.holding) {
    WriteNow(line);
    return;
  }
  if (h.sink != this || h.lines.size() + line.size() > PIPE_BUF) LogBatch::Flush();
  if (line.size() > PIPE_BUF) {
    WriteNow(line);
    return;
  }
  const bool was_empty = h.lines.empty();
  h.sink = this;
  h.lines.append(line);
  if (was_empty && h.on_held) h.on_held();
}

void FdLogSink::WriteNow(std::string_view line) {
  // A record up to PIPE_BUF bytes goes out in one write(2) without a lock:
  // the kernel keeps such a write whole on a pipe and serialises writes to a
  // file, and the API logs one record per request from every thread. Longer
  // records, and the rest of a write cut short, are finished under the lock.
  if (line.size() <= PIPE_BUF) {
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return;  // a log that cannot be written is dropped, never fatal
    line.remove_prefix(static_cast<size_t>(n));
    if (line.empty()) return;
  }
  MutexLock lock(mu_);
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written is dropped, never fatal
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void LogBatch::Begin(std::function<void()> on_held) {
  Flush();
  held.holding = true;
  held.on_held = std::move(on_held);
}

void LogBatch::Flush() {
  HeldLines& h = held;
  if (h.lines.empty()) return;
  h.sink->WriteNow(h.lines);
  h.lines.clear();
}

void LogBatch::End() {
  Flush();
  held.holding = false;
  held.on_held = nullptr;
  held.sink = nullptr;
}

void MemoryLogSink::Write(std::string_view line) {
  MutexLock lock(mu_);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLogSink::Lines() const {
  MutexLock lock(mu_);
  return lines_;
}

std::string MemoryLogSink::Text() const {
  MutexLock lock(mu_);
  std::string s;
  for (const auto& l : lines_) s += l + "\n";
  return s;
}

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<LogSink> sink, Level level, LogFormat format)
    : sink_(std::move(sink)), level_(level), format_(format) {}

Logger Logger::Stderr(Level level, LogFormat format) {
  static auto sink = std::make_shared<FdLogSink>(STDERR_FILENO);
  return Logger(sink, level, format);
}

Logger Logger::With(std::initializer_list<Attr> fixed) const {
  Logger l = *this;
  for (const auto& a : fixed) AppendAttr(l.fixed_, format_, a);
  return l;
}

std::string Logger::Format(Timestamp t, Level l, std::string_view msg,
                           std::span<const Attr> attrs) const {
  std::string out;
  out.reserve(320);  // an API access record without growing
  if (format_ == LogFormat::kJSON) {
    out += "{\"time\":\"";
    AppendRFC3339(out, t);
    out += "\",\"level\":\"";
    out += LevelName(l);
    out += "\",\"msg\":";
    AppendJSONString(out, msg, kLogJSONString);
    out += fixed_;
    for (const auto& a : attrs) AppendAttr(out, format_, a);
    out.push_back('}');
  } else {
    out += "time=";
    out += FormatRFC3339Millis(t);
    out += " level=";
    out += LevelName(l);
    out += " msg=";
    AppendTextString(out, msg);
    out += fixed_;
    for (const auto& a : attrs) AppendAttr(out, format_, a);
  }
  return out;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  std::string line = Format(Timestamp::Now(), l, msg, attrs);
  line.push_back('\n');
  sink_->Write(line);
}

}  // namespace vizo
