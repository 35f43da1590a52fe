// Readers of the kernel's process information under /proc, and the two
// collectors built on them.
//
// The parsers take the file's text and never trust it: a short, garbled or
// truncated file gives nullopt, and the collector leaves the affected
// families out of that scrape (the process's figures are never worth failing
// a scrape for).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/registry.h"

namespace vizo::metrics {

// The fields of /proc/<pid>/stat that the collectors report (proc(5)).
struct ProcStat {
  uint64_t utime = 0;      // clock ticks in user mode
  uint64_t stime = 0;      // clock ticks in kernel mode
  uint64_t threads = 0;    // num_threads
  uint64_t starttime = 0;  // clock ticks after boot
  uint64_t vsize = 0;      // bytes
  int64_t rss = 0;         // pages
};
// The command name in parentheses may hold spaces and ')' itself, so the
// fields are counted from the last ')'.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// The "btime" line of /proc/stat: boot time in seconds since the epoch.
std::optional<uint64_t> ParseBootTime(std::string_view text);

// /proc/<pid>/net/dev summed over all interfaces.
struct NetTotals {
  uint64_t receive_bytes = 0;
  uint64_t transmit_bytes = 0;
};
std::optional<NetTotals> ParseNetDev(std::string_view text);

// The whole file, or nullopt when it cannot be read or exceeds `limit` bytes.
std::optional<std::string> ReadProcFile(const char* path, size_t limit = 4 << 20);

// The nine standard process_ families of this process.
void AddProcessCollector(Registry& r);
// The run-time families (threads, malloc heap, interning set).
void AddRuntimeCollector(Registry& r);

}  // namespace vizo::metrics
