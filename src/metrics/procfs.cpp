/*
 * Turns kernel process files, resource limits and glibc's malloc figures into metric families,
 * through two callbacks that a Registry runs on each gather. A callback reads a file whole with
 * ReadProcFile, passes the text to a parser built on small line, field and integer helpers, and
 * wraps the numbers with gauge. A step that fails yields nullopt, and just the families that
 * depend on it are left out. The one piece of shared state is the interning probe, kept under a
 * mutex and looked up anew on each gather, so it may be set before or after the runtime collector
 * is added.
 */
#include "metrics/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <mutex>
#include <vector>

namespace vizo::metrics {

namespace {

// The next run of non-blank characters of `s`, consumed from it.
std::string_view nextField(std::string_view& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  // A newline ends a field but is not skipped as a blank, so once a line is used up further calls
  // return an empty field instead of running on into the next line.
  size_t e = s.find_first_of(" \t\n");
  std::string_view f = s.substr(0, e);
  s.remove_prefix(f.size());
  return f;
}

// Succeeds only if the whole field is a number that fits T: "12kB", an empty field and an
// overflowing value all fail. A minus sign is accepted only for signed T, which is why rss can be
// negative and the other fields cannot.
template <typename T>
bool parseInt(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view nextLine(std::string_view& s) {
  size_t e = s.find('\n');
  std::string_view line = s.substr(0, e);
  // The last line may lack a newline. Without the npos case, e + 1 would wrap to 0, nothing would
  // be consumed, and the callers' loops over the text would not end.
  s.remove_prefix(e == std::string_view::npos ? s.size() : e + 1);
  return line;
}

// Builds a family of one unlabelled series. Despite the name it also serves counters, through
// `type`; the value travels as a double in both cases.
FamilySnapshot gauge(std::string name, std::string help, double v, Type type = Type::kGauge) {
  FamilySnapshot f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  f.series.push_back(SeriesSnapshot{{}, v, {}});
  return f;
}

double limitValue(rlim_t v) {
  // Unlimited is RLIM_INFINITY, the largest unsigned value, as the kernel's
  // /proc/<pid>/limits readers report it.
  return static_cast<double>(v);
}

std::optional<uint64_t> openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  uint64_t n = 0;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared first and checked before closedir can change it.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") n++;
  }
  bool ok = errno == 0;
  closedir(d);
  if (!ok) return std::nullopt;
  return n;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields from "state" (field 3 in proc(5)) on; index = field number - 3.
  std::string_view f[22];
  // All 22 fields must be present, even those not reported, so a truncated line is refused rather
  // than read in part.
  for (auto& field : f) {
    field = nextField(rest);
    if (field.empty()) return std::nullopt;
  }
  ProcStat s;
  // With index = number - 3, utime is field 14 at f[11], stime 15 at f[12], num_threads 20 at
  // f[17], starttime 22 at f[19], vsize 23 at f[20] and rss 24 at f[21].
  if (!parseInt(f[11], s.utime) || !parseInt(f[12], s.stime) || !parseInt(f[17], s.threads) ||
      !parseInt(f[19], s.starttime) || !parseInt(f[20], s.vsize) || !parseInt(f[21], s.rss)) {
    return std::nullopt;
  }
  return s;
}

std::optional<uint64_t> ParseBootTime(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    std::string_view key = nextField(line);
    if (key != "btime") continue;
    uint64_t v;
    if (parseInt(nextField(line), v)) return v;
    // A btime line with a bad number ends the search; later lines are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<NetTotals> ParseNetDev(std::string_view text) {
  // Two header lines, then "iface: rx_bytes <7 more rx fields> tx_bytes ...".
  nextLine(text);
  nextLine(text);
  NetTotals t;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    size_t colon = line.find(':');
    // One malformed interface line voids the whole result, since a sum that silently missed an
    // interface would look like a counter going backwards.
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(colon + 1);
    uint64_t rx, tx, skip;
    if (!parseInt(nextField(rest), rx)) return std::nullopt;
    // The skipped fields are still parsed, so a non-numeric column fails here instead of shifting
    // which column is taken as tx. Rx is the first number after the colon and tx the ninth.
    for (int i = 0; i < 7; i++) {
      if (!parseInt(nextField(rest), skip)) return std::nullopt;
    }
    if (!parseInt(nextField(rest), tx)) return std::nullopt;
    t.receive_bytes += rx;
    t.transmit_bytes += tx;
  }
  return t;
}

std::optional<std::string> ReadProcFile(const char* path, size_t limit) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  bool ok = true;
  // Reads until end of file rather than sizing the buffer from stat, because /proc files commonly
  // report a size of zero.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The limit is tested before appending, so `out` never grows past it; a file of exactly
    // `limit` bytes is accepted. Past the limit the result is nullopt, not a cut-off text that a
    // parser might take as complete.
    if (n < 0 || out.size() + static_cast<size_t>(n) > limit) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

void AddProcessCollector(Registry& r) {
  r.AddCollector([](std::vector<FamilySnapshot>& out) {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::optional<ProcStat> st;
    if (auto text = ReadProcFile("/proc/self/stat")) st = ParseProcStat(*text);
    // The check on ticks guards the divisions below, as sysconf returns -1 on failure. With 100
    // ticks a second, utime 250 and stime 50 give 3 seconds of CPU time.
    if (st && ticks > 0) {
      out.push_back(gauge("process_cpu_seconds_total",
                          "Total user and system CPU time spent in seconds.",
                          static_cast<double>(st->utime + st->stime) / ticks, Type::kCounter));
      out.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                          static_cast<double>(st->vsize)));
      out.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                          static_cast<double>(st->rss) * page));
      std::optional<uint64_t> boot;
      if (auto text = ReadProcFile("/proc/stat")) boot = ParseBootTime(*text);
      if (boot) {
        // Boot time is in seconds but starttime in ticks since boot: btime 1000 and starttime 4550
        // at 100 ticks a second give 1045.5.
        out.push_back(gauge(
            "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            static_cast<double>(*boot) + static_cast<double>(st->starttime) / ticks));
      }
    }
    if (auto fds = openFds()) {
      out.push_back(
          gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(*fds)));
    }
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      // rlim_cur is the soft limit, the one the kernel enforces; the hard limit is not reported.
      out.push_back(gauge("process_max_fds", "Maximum number of open file descriptors.",
                          limitValue(lim.rlim_cur)));
    }
    if (getrlimit(RLIMIT_AS, &lim) == 0) {
      out.push_back(gauge("process_virtual_memory_max_bytes",
                          "Maximum amount of virtual memory available in bytes.",
                          limitValue(lim.rlim_cur)));
    }
    std::optional<NetTotals> net;
    if (auto text = ReadProcFile("/proc/self/net/dev")) net = ParseNetDev(*text);
    if (net) {
      out.push_back(gauge("process_network_receive_bytes_total",
                          "Number of bytes received by the process over the network.",
                          static_cast<double>(net->receive_bytes), Type::kCounter));
      out.push_back(gauge("process_network_transmit_bytes_total",
                          "Number of bytes sent by the process over the network.",
                          static_cast<double>(net->transmit_bytes), Type::kCounter));
    }
  });
}

namespace {

Mutex intern_mu;
std::function<InternFigures()> intern_probe VIZO_GUARDED_BY(intern_mu);

}  // namespace

// Replacing the probe does not wait for a gather already running, which may still call its own
// copy of the old one. Whatever the old probe captures must therefore outlive such a call. An
// empty function turns the interning families off.
void SetInternProbe(std::function<InternFigures()> probe) {
  MutexLock lock(intern_mu);
  intern_probe = std::move(probe);
}

void AddRuntimeCollector(Registry& r) {
  r.AddCollector([](std::vector<FamilySnapshot>& out) {
    if (auto text = ReadProcFile("/proc/self/stat")) {
      if (auto st = ParseProcStat(*text)) {
        out.push_back(gauge("runtime_threads", "Number of OS threads in the process.",
                            static_cast<double>(st->threads)));
      }
    }
    // glibc's malloc statistics, summed over all arenas.
    struct mallinfo2 mi = mallinfo2();
    // uordblks covers arena memory only, so mmapped chunks are added. With an arena of 1000 bytes,
    // 700 used and 300 free, plus 500 mmapped, the four families read 1200, 300, 500 and 1500: in
    // use already contains mmapped, and system equals in use plus free.
    out.push_back(gauge("runtime_heap_inuse_bytes",
                        "Bytes of heap memory in use by allocations, arenas and mmapped chunks.",
                        static_cast<double>(mi.uordblks + mi.hblkhd)));
    out.push_back(gauge("runtime_heap_free_bytes",
                        "Bytes of free heap memory held by the allocator in its arenas.",
                        static_cast<double>(mi.fordblks)));
    out.push_back(gauge("runtime_heap_mmapped_bytes",
                        "Bytes of heap memory in chunks mapped directly with mmap.",
                        static_cast<double>(mi.hblkhd)));
    out.push_back(gauge("runtime_heap_system_bytes",
                        "Bytes of memory obtained from the system by the allocator.",
                        static_cast<double>(mi.arena + mi.hblkhd)));
    // The probe is copied under the lock and called outside it, so it may take locks of its own,
    // or even call SetInternProbe, without deadlocking on intern_mu.
    std::function<InternFigures()> probe;
    {
      MutexLock lock(intern_mu);
      probe = intern_probe;
    }
    if (probe) {
      InternFigures fig = probe();
      out.push_back(gauge("runtime_interned_texts",
                          "Number of distinct path attribute texts interned by the route store.",
                          static_cast<double>(fig.texts)));
      out.push_back(gauge("runtime_interned_bytes",
                          "Bytes held by path attribute texts interned by the route store.",
                          static_cast<double>(fig.bytes)));
    }
  });
}

}  // namespace vizo::metrics
