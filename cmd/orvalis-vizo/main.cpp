// orvalis-vizo: collects routers' BGP tables (BMP, switch polling) into one
// in-memory store and answers questions about them over HTTP.
//
// main owns the start-up order, the shutdown and the exit status:
//   0  clean end, also after SIGINT or SIGTERM (SIGHUP only logs: the
//      configuration is read once, and operators send it out of habit)
//   1  configuration error, or the BMP receiver or HTTP server failed
//   2  command-line error
// Every vantage is registered in the store before any task starts, so each
// task sees all of them from its first moment. The run ends on the first of a
// signal or the end of the BMP receiver or HTTP server; the HTTP server then
// gets a 30-second grace, and the process exits without waiting for the
// receiver or the pollers. Under systemd (Type=notify) the manager is told
// READY=1 once both listeners are bound and STOPPING=1 when the run ends.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/server.h"
#include "base/cpus.h"
#include "base/logger.h"
#include "base/memory.h"
#include "base/text.h"
#include "cluster/archive.h"
#include "cluster/connection.h"
#include "cluster/export.h"
#include "cluster/federation.h"
#include "config/config.h"
#include "flags.h"
#include "history/feed.h"
#include "history/journal.h"
#include "history/journal_metrics.h"
#include "ingest/bmp/receiver.h"
#include "ingest/bmp/table_gauges.h"
#include "ingest/rpcapi/poller.h"
#include "metrics/metrics.h"
#include "notify.h"
#include "rib/intern.h"
#include "rib/store.h"
#include "rpki/client.h"

namespace vizo {
namespace {

constexpr std::string_view kProgram = "orvalis-vizo";
constexpr std::string_view kVersion = VIZO_VERSION;
constexpr std::string_view kDefaultConfigPath = "/etc/orvalis-vizo/config.yaml";
constexpr Duration kShutdownGrace = Duration::Seconds(30);
constexpr auto kExportDrain = std::chrono::seconds(5);

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The structured logger every subsystem uses. An unknown level stays at
// info without a word: validation has already restricted it.
Logger newLogger(const std::string& level, const std::string& format) {
  Level l = Level::kInfo;
  ParseLevel(level, l);
  return Logger::Stderr(l, format == "text" ? LogFormat::kText : LogFormat::kJSON);
}

// `text` left-aligned in `width` characters (runes, not bytes), never cut.
std::string PadRight(std::string_view text, size_t width) {
  size_t runes = 0;
  for (size_t i = 0; i < text.size(); i += static_cast<size_t>(DecodeRune(text, i).len)) runes++;
  std::string out(text);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

// One -check line: id, kind, sources and (for rpcapi) the URL.
std::string CheckLine(const config::Vantage& v) {
  std::vector<std::string> sources;
  for (const IPAddr& a : v.Sources) sources.push_back(a.String());
  std::string line = PadRight(v.ID, 22) + " " + PadRight(v.Kind, 7) + " " + FormatList(sources);
  if (v.Kind != config::kKindBMP) line += WithoutUserInfo(v.URL);
  return line + "\n";
}

// The shutdown context: a stop source that SIGINT or SIGTERM requests.
// The signals are blocked in every thread (the mask is inherited, so it is
// set before any thread exists) and read from a signalfd by a watcher
// thread; while it watches, further signals are absorbed. Stop() cancels
// the context and gives SIGINT and SIGTERM back their default action.
// SIGHUP never stops anything: each one is handed to `on_hangup`, and after
// Stop() it stays blocked, so a late one cannot kill the process either.
class SignalContext {
 public:
  // Call first thing in main, before any thread is created.
  static void BlockSignals() {
    sigset_t set = Signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  explicit SignalContext(std::function<void()> on_hangup) : on_hangup_(std::move(on_hangup)) {
    sigset_t set = Signals();
    sigfd_ = signalfd(-1, &set, SFD_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC);
    watcher_ = std::thread([this] { Watch(); });
  }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  std::stop_token Token() const { return source_.get_token(); }

  void Stop() {
    source_.request_stop();
    if (!watcher_.joinable()) return;
    uint64_t one = 1;
    WriteAll(wake_, std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
    watcher_.join();
    sigset_t set = Signals();
    sigdelset(&set, SIGHUP);
    // Only this thread unblocks, so it is the one a later signal reaches.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

 private:
  static sigset_t Signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
  }

  void Watch() {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        if (::read(sigfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          if (info.ssi_signo == SIGHUP) {
            if (on_hangup_) on_hangup_();
          } else {
            source_.request_stop();
          }
        }
      }
    }
  }

  std::function<void()> on_hangup_;
  std::stop_source source_;
  int sigfd_ = -1;
  int wake_ = -1;
  std::thread watcher_;
};

// The error queue. The BMP receiver and the HTTP server each put exactly one
// value when their task ends (Ok for a clean end). It holds more values than
// can ever be put, so a task never blocks on it.
class ErrQueue {
 public:
  static constexpr size_t kCapacity = 8;

  void Put(Status st) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return q_.size() < kCapacity; });
    q_.push_back(std::move(st));
    cv_.notify_all();
  }

  // The first value, or nullopt once `stop` is requested. A signal wins when
  // both are ready: the receiver ends with Ok right after the cancellation,
  // and that must still read as a signal, not as a task that ended.
  std::optional<Status> Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !q_.empty(); }) || stop.stop_requested()) {
      return std::nullopt;
    }
    Status st = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return st;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Status> q_;
};

// Runs `fn` in a task of its own. Tasks are never joined: the process exits
// without waiting for them.
void Go(std::function<void()> fn) {
  std::thread(std::move(fn)).detach();
}

// What the components share through main.
struct Run {
  const config::Config& cfg;
  rib::Store& store;
  // Null when history.max_events is 0.
  std::shared_ptr<history::Journal> journal;
  const Logger& log;
  std::stop_token stop;  // the shutdown context
  ErrQueue& errs;
  std::unordered_map<IPAddr, std::string> sources;  // source address → vantage id
};

// The BMP receiver: created with run.cfg.Listen.BMP, run.sources, the store
// and the logger; its task runs Run(run.stop) and puts the result into
// run.errs (Ok when the context was cancelled).
// Returns the receiver, so that readiness can wait for its listener.
std::shared_ptr<bmp::Receiver> StartBMP(Run& run) {
  // Shared with its task, which outlives this frame: tasks are never joined.
  std::shared_ptr<bmp::Receiver> receiver =
      bmp::NewReceiver(run.cfg.Listen.BMP, run.sources, &run.store, run.log, bmp::WatchTiming{},
                       run.cfg.BMP.HoldAfterDisconnect);
  Go([receiver, stop = run.stop, &errs = run.errs] { errs.Put(receiver->Run(stop)); });
  return receiver;
}

// One poller per vantage whose kind is exactly "rpcapi", in configuration
// order: a command client with the vantage's url and the raw value of its
// auth_env variable, a poller with its id, the client, its interval, the
// store and run.log.With({{"vantage", id}}); each task runs Run(run.stop).
// A poller's end is not reported to the error queue.
void StartPollers(Run& run) {
  for (const config::Vantage& v : run.cfg.Vantages) {
    if (v.Kind != config::kKindRPCAPI) continue;
    // The raw "user:password"; it goes into the client and nowhere else.
    const char* creds = std::getenv(v.AuthEnv.c_str());
    auto client = rpcapi::NewClient(v.URL, creds != nullptr ? creds : "");
    std::shared_ptr<rpcapi::Poller> poller = rpcapi::NewPoller(
        v.ID, std::move(client), v.Interval, run.store, run.log.With({{"vantage", v.ID}}));
    Go([poller, stop = run.stop] { poller->Run(stop); });
  }
}

// Keeps the tables' lookup indexes current: writers only mark what they
// changed, and this task rebuilds it about once a second, so no write pays
// for the index and a quiet table answers from it within a second. Every
// 30 s it also gives malloc's free pages back (base/memory.h), which keeps
// RSS flat under reconnect churn, and every second it ages the journal, so
// that a quiet journal still drops what history.max_age no longer allows.
// Ends with the shutdown context; its end is not reported to the error queue.
void StartSettler(Run& run) {
  Go([&store = run.store, journal = run.journal, stop = run.stop] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (int tick = 1;; tick++) {
      // Nothing notifies cv: the wait ends after a second or at the stop.
      cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      if (stop.stop_requested()) return;
      store.Settle();
      if (journal) journal->Expire(Timestamp::Now());
      if (tick % 30 == 0) ReleaseFreeMemory();
    }
  });
}

// The HTTP query server over the store with the logger and run.cfg.API's
// limiter settings; its task runs Start(run.cfg.Listen.API) and puts the
// result into run.errs (Ok after a graceful Shutdown). Returns the server,
// for its Shutdown and for readiness.
std::shared_ptr<api::Server> StartAPI(Run& run, int threads,
                                      std::shared_ptr<const rpki::Client> validation,
                                      std::shared_ptr<const history::Archive> archive,
                                      std::shared_ptr<api::Cluster> cluster) {
  api::Options opts;
  opts.threads = threads;
  opts.rpki = std::move(validation);
  opts.journal = run.journal;
  opts.archive = std::move(archive);
  opts.cluster = std::move(cluster);
  opts.rate_limit = run.cfg.API.RateLimit;
  opts.rate_burst = static_cast<int>(std::min<int64_t>(run.cfg.API.RateBurst, INT32_MAX));
  opts.trusted_proxies = run.cfg.API.TrustedProxies;
  opts.max_connections = static_cast<int>(std::min<int64_t>(run.cfg.API.MaxConnections, INT32_MAX));
  opts.stream_buffer = static_cast<size_t>(run.cfg.API.StreamBuffer);
  opts.max_streams = static_cast<size_t>(run.cfg.API.MaxStreams);
  // Descriptors the API leaves to everything else: one per router the BMP
  // receiver may take, and room for pollers, logs and the like.
  opts.fd_reserve = static_cast<int>(std::min<size_t>(256 + run.sources.size(), INT32_MAX));
  // Shared with its task, which outlives this frame: tasks are never joined.
  std::shared_ptr<api::Server> server = api::Server::New(run.store, run.log, std::move(opts));
  Go([server, addr = run.cfg.Listen.API, &errs = run.errs] { errs.Put(server->Start(addr)); });
  return server;
}

// Tells the service manager READY=1 once the BMP and API listeners are both
// bound, so that a unit ordered after ours finds the ports open. A listener
// that fails never binds; its error ends the run instead. Ends with the
// shutdown context; its end is not reported to the error queue.
void StartReadiness(Run& run, std::shared_ptr<bmp::Receiver> receiver,
                    std::shared_ptr<api::Server> server) {
  Go([receiver, server, stop = run.stop, &log = run.log] {
    constexpr auto kStep = std::chrono::milliseconds(20);
    while (!stop.stop_requested()) {
      if (!receiver->Addr().empty() && server->WaitListening(kStep) != 0) {
        notify::Send("READY=1");
        log.Debug("ready", {{"bmp", receiver->Addr()}});
        return;
      }
      std::this_thread::sleep_for(kStep);
    }
  });
}

// The soft descriptor limit up to the hard one: the default soft limit of
// 1024 is for programs that use select(2), which this one never does, and a
// daemon with thousands of clients needs more. The API caps its connections
// below whatever limit results (api::Options::fd_reserve).
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

[[noreturn]] void Exit(int code) {
  std::fflush(nullptr);
  // Running tasks are cut off, not unwound.
  std::_Exit(code);
}

int Main(int argc, char** argv) {
  // Created at process start, before anything else, as the metrics of every
  // subsystem must exist from the first scrape.
  metrics::Vizo();
  metrics::SetInternProbe([] {
    return metrics::InternFigures{rib::InternedCount(), rib::InternedBytes()};
  });

  std::string config_path(kDefaultConfigPath);
  if (const char* env = std::getenv("CONFIG_PATH"); env != nullptr && *env != '\0') {
    config_path = env;
  }
  bool check = false;
  bool check_offline = false;
  bool version = false;
  flags::FlagSet fs{std::string(kProgram)};
  fs.String("config", &config_path, "config file");
  fs.Bool("check", &check, "validate config and exit");
  fs.Bool("check-offline", &check_offline,
          "like -check, without requiring the auth_env variables to be set");
  fs.Bool("version", &version, "print version and exit");
  std::string message;
  switch (fs.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), message)) {
    case flags::FlagSet::Outcome::kOk:
      break;
    case flags::FlagSet::Outcome::kHelp:
      WriteAll(STDERR_FILENO, fs.Usage());
      return 0;
    case flags::FlagSet::Outcome::kError:
      WriteAll(STDERR_FILENO, message + "\n" + fs.Usage());
      return 2;
  }

  // -version needs nothing else and wins over -check.
  if (version) {
    WriteAll(STDOUT_FILENO, std::string(kProgram) + " " + std::string(kVersion) + "\n");
    return 0;
  }

  auto cfg = config::Load(config_path);
  const auto creds = check_offline ? config::Credentials::kOffline : config::Credentials::kRequired;
  Status valid = cfg ? cfg->Validate(cfg->FabricMap, creds) : Status(tl::unexpected(cfg.error()));
  if (!valid) {
    WriteAll(STDERR_FILENO, "config: " + valid.error().Text() + "\n");
    return 1;
  }

  // -check: the vantages as understood, then done. The warnings go to
  // standard error, so that scripts reading the listing see it unchanged.
  const std::vector<std::string> warnings = cfg->Warnings();
  if (check || check_offline) {
    std::string err;
    for (const std::string& w : warnings) err += "config: warning: " + w + "\n";
    WriteAll(STDERR_FILENO, err);
    std::string out;
    for (const config::Vantage& v : cfg->Vantages) out += CheckLine(v);
    if (cfg->RPKI) {
      for (const config::RPKICache& c : cfg->RPKI->Caches) {
        out += PadRight("rpki", 22) + " " + PadRight("cache", 7) + " " + c.Address +
               " preference " + std::to_string(c.Preference) + "\n";
      }
    }
    if (cfg->Cluster) {
      // The variable's name only: its value is a credential.
      const config::ClusterConfig& k = *cfg->Cluster;
      out += PadRight("cluster", 22) + " " + PadRight("nats", 7) + " " + FormatList(k.Servers) +
             " member " + k.Name + " stream " + k.Stream + " replicas " +
             std::to_string(k.Replicas) + "\n";
    }
    out += "config OK\n";
    WriteAll(STDOUT_FILENO, out);
    return 0;
  }

  Logger log = newLogger(cfg->Log.Level, cfg->Log.Format);
  // Pools follow the CPUs this process may use (affinity mask, cgroup
  // quota), not the host's: the BMP writers take one each (their pool's
  // default), the API's event loops at most two.
  const CPUBudget cpus = UsableCPUs();
  const int api_threads = std::min(2, cpus.usable);
  log.Info("starting", {{"version", kVersion},
                        {"vantages", cfg->Vantages.size()},
                        {"cpus", cpus.usable},
                        {"bmp_writers", cpus.usable},
                        {"api_threads", api_threads}});
  for (const std::string& w : warnings) log.Warn("config warning", {{"warning", w}});
  metrics::Vizo().build_info.Set({kVersion}, 1);

  // Store, with every vantage before any task starts.
  std::unique_ptr<rib::Store> store = rib::NewStore();
  // The journal sees every table's changes from its first write on.
  std::shared_ptr<history::Journal> journal;
  if (cfg->History.MaxEvents > 0) {
    journal = std::make_shared<history::Journal>(
        history::Options{.max_events = cfg->History.MaxEvents, .max_age = cfg->History.MaxAge});
    store->SetChangeSinks(
        [j = journal](const rib::Key& k) { return history::NewTableFeed(*j, k); });
  }
  for (const config::Vantage& v : cfg->Vantages) store->Register(v.ID, v.Kind);
  // BMP tables' gauges follow every withdrawal, not only the sweeps.
  std::vector<std::string> bmp_ids;
  for (const config::Vantage& v : cfg->Vantages) {
    if (v.Kind == config::kKindBMP) bmp_ids.push_back(v.ID);
  }
  // The journal's figures likewise, read at each scrape.
  if (journal) {
    metrics::SetScrapeHook([&store = *store, bmp_ids = std::move(bmp_ids),
                            figures = std::make_shared<history::JournalMetrics>(journal)] {
      bmp::SetTableGauges(store, bmp_ids);
      figures->Update(Timestamp::Now());
    });
  } else {
    bmp::ExposeTablesAtScrape(*store, std::move(bmp_ids));
  }

  // The NATS connection and the export, when the cluster section asks for
  // them. A server that is down does not hold the start: the connection
  // retries in the background and the journal keeps what it cannot send.
  std::unique_ptr<cluster::Connection> nats;
  std::shared_ptr<cluster::Federation> federation;
  std::unique_ptr<cluster::Exporter> exporter;
  std::shared_ptr<const history::Archive> archive;
  if (cfg->Cluster) {
    const config::ClusterConfig& k = *cfg->Cluster;
    auto conn = cluster::Connection::Open(k, log);
    if (!conn) {
      log.Error("fatal", {{"err", conn.error()}});
      Exit(1);
    }
    nats = std::move(*conn);
    auto ex = cluster::Exporter::Start(*nats, *journal,
                                       {.member = k.Name,
                                        .stream = k.Stream,
                                        .max_age = k.MaxAge,
                                        .replicas = static_cast<int>(k.Replicas)},
                                       log);
    if (!ex) {
      log.Error("fatal", {{"err", ex.error()}});
      Exit(1);
    }
    exporter = std::move(*ex);
    archive = std::make_shared<cluster::StreamArchive>(*nats, k.Stream, k.Name, exporter->RunID());
    log.Info("exporting route changes",
             {{"member", k.Name}, {"stream", k.Stream}, {"servers", FormatList(k.Servers)}});
    // The other members' vantages in this daemon's answers, and this
    // daemon's in theirs.
    auto fed = cluster::Federation::Start(
        nats->Native(), {.member = k.Name, .query_timeout = k.QueryTimeout},
        [&store = *store] {
          std::vector<std::string> ids;
          for (const auto& v : store.Vantages()) ids.push_back(v.ID);
          return ids;
        },
        log);
    if (!fed) {
      log.Error("fatal", {{"err", fed.error()}});
      Exit(1);
    }
    federation = std::move(*fed);
  }

  // Shutdown context, error queue, source index.
  SignalContext ctx([&log] {
    log.Warn("reload not supported; restart to apply changes", {{"signal", "SIGHUP"}});
  });
  ErrQueue errs;
  Run run{*cfg, *store, journal, log, ctx.Token(), errs, cfg->SourceIndex()};

  // Components.
  std::shared_ptr<bmp::Receiver> receiver = StartBMP(run);
  StartPollers(run);
  StartSettler(run);
  std::shared_ptr<const rpki::Client> validation;
  if (cfg->RPKI) {
    auto c = rpki::Client::Start(*cfg->RPKI, log);
    if (!c) {
      log.Error("fatal", {{"err", c.error()}});
      Exit(1);
    }
    validation = std::move(*c);
  }
  std::shared_ptr<api::Server> server =
      StartAPI(run, api_threads, validation, std::move(archive), federation);
  StartReadiness(run, receiver, server);

  // Until a signal or the end of a task.
  int code = 0;
  if (std::optional<Status> ended = errs.Wait(run.stop); !ended) {
    // The signal handling stays installed: a second signal during the
    // grace is absorbed.
    log.Info("shutting down");
  } else {
    // Our HTTP server returns Ok after a graceful close, so any error here
    // is a real failure (an address in use, for example).
    if (!*ended) {
      log.Error("fatal", {{"err", ended->error()}});
      code = 1;
    }
    ctx.Stop();
  }
  notify::Send("STOPPING=1");

  // Graceful HTTP shutdown; its failure is only logged.
  if (Status st = server->Shutdown(std::chrono::steady_clock::now() +
                                   std::chrono::nanoseconds(kShutdownGrace.ns));
      !st) {
    log.Warn("api shutdown", {{"err", st.error()}});
  }
  // A goodbye, so that the others stop asking at once.
  if (federation) federation->Leave();
  // The journal is memory only: what the stream has not confirmed yet goes
  // with the process, so the export gets a few seconds to finish (none
  // when NATS is away: waiting would only delay the stop).
  if (exporter && nats->Connected() &&
      !exporter->Drain(std::chrono::steady_clock::now() + kExportDrain)) {
    const cluster::Exporter::Stats st = exporter->Snapshot();
    log.Warn("export not finished at exit", {{"next_seq", st.next_seq}});
  }
  Exit(code);
}

}  // namespace
}  // namespace vizo

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the shutdown context ever sees SIGINT and SIGTERM.
  vizo::SignalContext::BlockSignals();
  // Also before any thread: glibc's default of eight arenas per CPU lets
  // each of our threads keep its own pool of freed memory (base/memory.h).
  vizo::RaiseDescriptorLimit();
  vizo::LimitMallocArenas(std::clamp(vizo::UsableCPUs().usable, 2, 4));
  vizo::Exit(vizo::Main(argc, argv));
}
