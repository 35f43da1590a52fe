// The structured logger.
//
// One record per line on a sink (standard error in the daemon): a short
// lower-case message and key-value attributes. Two forms:
//   JSON (default): {"time":"<RFC 3339, local, up to 9 digits>","level":"INFO",
//                    "msg":"starting", <fixed attributes>, <record attributes>}
//   text:           time=<RFC 3339, 3 digits> level=INFO msg=starting key=value ...
//                   with values quoted (Go's %q) where they would not read back.
// Records below the logger's level are dropped before anything is formatted;
// callers on hot paths check Enabled(Level::kDebug) before building attributes.
// Each record is written with one write(2), so lines from many threads never
// interleave. Loggers are cheap to copy and safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace vizo {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
// Case-insensitive "debug", "info", "warn", "error".
bool ParseLevel(std::string_view text, Level& out);
const char* LevelName(Level l);

// One attribute. Strings, numbers, flags, durations, timestamps, addresses,
// prefixes and errors (written under their text) are accepted. A value given
// as a std::string_view is borrowed, not copied (the API logs texts of each
// request that outlive the record): attributes live only for the call they
// are written in, the argument list of Log or With.
struct Attr {
  using Value = std::variant<std::string, std::string_view, int64_t, uint64_t, bool, double,
                             Duration, Timestamp>;
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(int64_t{v}) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(uint64_t{v}) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Duration v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Timestamp v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const IPAddr& v) : key(std::move(k)), value(v.String()) {}
  Attr(std::string k, const IPPrefix& v) : key(std::move(k)), value(v.String()) {}
  Attr(std::string k, const Error& v) : key(std::move(k)), value(v.Text()) {}
};

// Where finished lines go. Write receives one whole line, newline included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line with a single write(2) on a file descriptor (lines up to
// PIPE_BUF bytes without taking a lock).
class FdLogSink : public LogSink {
 public:
  explicit FdLogSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  friend class LogBatch;
  void WriteNow(std::string_view line);

  int fd_;
  Mutex mu_;  // finishes records longer than PIPE_BUF, one at a time
};

// Holds the lines this thread writes to FdLogSinks and writes them together,
// whole lines up to PIPE_BUF bytes per write(2), so records still never
// interleave. Meant for event-loop threads that log a record per request: the
// loop flushes once per round of ready work instead of paying a system call
// per record. Other threads are unaffected. A thread ends its batch before any
// sink it wrote to goes away.
class LogBatch {
 public:
  // Starts holding this thread's lines. on_held runs (on this thread) when a
  // line is held while none was: the loop schedules its Flush from there.
  static void Begin(std::function<void()> on_held);
  // Writes the held lines.
  static void Flush();
  // Writes the held lines and stops holding.
  static void End();
};

// Keeps lines in memory; for tests.
class MemoryLogSink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ VIZO_GUARDED_BY(mu_);
};

enum class LogFormat { kJSON, kText };

class Logger {
 public:
  // A logger that drops everything (the default for components under test).
  Logger();
  Logger(std::shared_ptr<LogSink> sink, Level level, LogFormat format);

  // A logger writing to standard error.
  static Logger Stderr(Level level, LogFormat format);

  // The same logger with more fixed attributes, written after "msg".
  Logger With(std::initializer_list<Attr> fixed) const;

  bool Enabled(Level l) const { return sink_ && static_cast<int>(l) >= static_cast<int>(level_); }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // The line a record would produce (no trailing newline); exposed for tests.
  std::string Format(Timestamp t, Level l, std::string_view msg,
                     std::initializer_list<Attr> attrs) const {
    return Format(t, l, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  std::string Format(Timestamp t, Level l, std::string_view msg, std::span<const Attr> attrs) const;

 private:
  std::shared_ptr<LogSink> sink_;
  Level level_ = Level::kInfo;
  LogFormat format_ = LogFormat::kJSON;
  // Fixed attributes, pre-rendered in the logger's format (with a leading
  // separator), so a poller's "vantage" costs nothing per record.
  std::string fixed_;
};

}  // namespace vizo
