/*
 * Keeps metric families and their labelled series, and gathers them into snapshots for rendering
 * as text. Registration validates names, labels and buckets, then stores a heap-allocated Family
 * and returns a light handle that points at it. Updates go through a handle to Family::With, which
 * finds or creates the series for a set of label values and returns its cell. Gather copies the
 * family pointers and collectors under the registry's lock, then snapshots and runs them without
 * it. Handles and cell references rely on families and series keeping their addresses, so nothing
 * here removes or moves one.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>

#include "base/text.h"
#include "metrics/exposition.h"

namespace vizo::metrics {

namespace {

// Letters and underscores may stand anywhere, digits anywhere but first, so "p99" passes and "99p"
// fails. Colons are allowed for metric names only. The explicit ASCII ranges keep the result
// independent of the locale.
bool validName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Error registerError(std::string_view name, std::string_view why) {
  std::string text = "metrics: register ";
  AppendQuoted(text, name);
  text += ": ";
  text += why;
  return Error::New(std::move(text));
}

// The running hash feeds into each step, so the order of label values matters: {"a","b"} and
// {"b","a"} normally hash differently.
size_t mix(size_t h, std::string_view s) {
  // Boost's hash_combine: enough to spread a handful of short label values.
  return h ^ (std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

// ---- cells ----

HistogramCell::HistogramCell(const std::vector<double>* bounds)
    : bounds_(bounds), counts_(bounds->size() + 1, 0) {}

// The index is found before locking, since the bounds do not change after construction. With
// bounds 0.1, 0.5 and 1, a value of 0.3 goes to index 1, exactly 0.5 also to index 1, and 7 to
// index 3, the extra slot for +Inf. Only that one slot is incremented; Read does the accumulating.
void HistogramCell::Observe(double v) {
  // Buckets are "less than or equal": 0.5 lands in le="0.5". NaN belongs to
  // no finite bucket, only to +Inf.
  size_t i = std::isnan(v)
                 ? bounds_->size()
                 : std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin();
  MutexLock lock(mu_);
  counts_[i]++;
  sum_ += v;
}

// Turns per-bucket counts into running totals: {2,0,1} becomes {2,2,3}, whose last entry is the
// number of observations. Holding the lock throughout keeps the sum and the counts from the same
// moment.
HistogramCell::Reading HistogramCell::Read() const {
  Reading r;
  MutexLock lock(mu_);
  r.cumulative.resize(counts_.size());
  uint64_t total = 0;
  for (size_t i = 0; i < counts_.size(); i++) r.cumulative[i] = total += counts_[i];
  r.sum = sum_;
  return r;
}

// ---- family ----

size_t Family::KeyHash::operator()(const Key& k) const {
  size_t h = k.size();
  for (const std::string& s : k) h = mix(h, s);
  return h;
}

// Must give the same hash as the overload for Key when the strings are equal, because With and
// Find look up by views in a map that stores owned strings. Change both together.
size_t Family::KeyHash::operator()(Labels k) const {
  size_t h = k.size();
  for (std::string_view s : k) h = mix(h, s);
  return h;
}

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> label_names,
               std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)),
      bounds_(std::move(bounds)) {
  // Cells keep a pointer to bounds_ rather than a copy, so a Family must stay at one address and
  // leave bounds_ unchanged while they exist. The discard series needs a histogram too, because
  // HistogramVec::With dereferences it unconditionally.
  if (type_ == Type::kHistogram) discard_.histogram = std::make_unique<HistogramCell>(&bounds_);
}

// Finds the series for these label values, in the order of label_names_, or creates it. The
// reference stays good after the lock is released: each series is its own heap object, so a rehash
// of the map moves only the pointer to it.
Family::Series& Family::With(Labels values) {
  if (values.size() != label_names_.size()) {
    assert(!"metrics: wrong number of label values");
    // With asserts compiled out, a wrong number of values lands in a spare series outside series_.
    // The caller still gets a usable cell, but its updates do not appear in a snapshot.
    return discard_;
  }
  {
    // Existing series, the usual case, need only the shared lock, and the lookup by views builds
    // no strings.
    ReaderLock lock(mu_);
    if (auto it = series_.find(values); it != series_.end()) return *it->second;
  }
  WriterLock lock(mu_);
  // The shared lock was given up before the exclusive one was taken, so another thread may have
  // added the series in between. Without this second lookup, a new series would be built only for
  // emplace to reject it, and `ref` would dangle.
  if (auto it = series_.find(values); it != series_.end()) return *it->second;  // lost a race
  auto s = std::make_unique<Series>();
  s->values.assign(values.begin(), values.end());
  // The histogram must exist before the series enters the map, because Snapshot and the
  // HistogramVec readers dereference it without a null check.
  if (type_ == Type::kHistogram) s->histogram = std::make_unique<HistogramCell>(&bounds_);
  // Taken before the move below, which leaves `s` null.
  Series& ref = *s;
  Key key = s->values;
  series_.emplace(std::move(key), std::move(s));
  return ref;
}

// Unlike With, this creates nothing, so asking about a series does not make it show up in the next
// scrape. A wrong number of values simply finds no match.
const Family::Series* Family::Find(Labels values) const {
  ReaderLock lock(mu_);
  auto it = series_.find(values);
  return it == series_.end() ? nullptr : it->second.get();
}

FamilySnapshot Family::Snapshot() const {
  FamilySnapshot f;
  f.name = name_;
  f.help = help_;
  f.type = type_;
  f.label_names = label_names_;
  f.bounds = bounds_;
  // Collect the series under the lock, read their atomics after it: a scrape
  // never holds up the first update of a new series for longer than a copy.
  std::vector<const Series*> all;
  {
    ReaderLock lock(mu_);
    all.reserve(series_.size());
    // The raw pointers remain usable after the lock is dropped because series are never erased
    // from the map, and their `values` are not written once inserted. Code that removes series
    // would have to change this.
    for (const auto& [key, s] : series_) all.push_back(s.get());
  }
  f.series.reserve(all.size());
  for (const Series* s : all) {
    SeriesSnapshot& out = f.series.emplace_back();
    out.values = s->values;
    // Only the cell that matches the family's type is read; the histogram pointer is null in the
    // other types. Each series is read in turn, so a snapshot is not one instant across the
    // family.
    switch (type_) {
      case Type::kGauge:
        out.value = s->gauge.Get();
        break;
      case Type::kCounter:
        // A double holds whole numbers exactly up to 2^53; a larger count is rounded.
        out.value = static_cast<double>(s->counter.Get());
        break;
      case Type::kHistogram:
        out.histogram = s->histogram->Read();
        break;
    }
  }
  return f;
}

// ---- vectors ----

GaugeCell& GaugeVec::With(Labels values) {
  // The reference can be kept to skip the lookup on later updates, for as long as the family
  // exists.
  return f_->With(values).gauge;
}
bool GaugeVec::Has(Labels values) const {
  return f_->Find(values) != nullptr;
}
double GaugeVec::Value(Labels values) const {
  const Family::Series* s = f_->Find(values);
  // A missing series reads as NaN, because 0 is an ordinary gauge value.
  return s ? s->gauge.Get() : NAN;
}

CounterCell& CounterVec::With(Labels values) {
  return f_->With(values).counter;
}
bool CounterVec::Has(Labels values) const {
  return f_->Find(values) != nullptr;
}
uint64_t CounterVec::Value(Labels values) const {
  const Family::Series* s = f_->Find(values);
  // A series that was never created reads as 0, the same as one never incremented; Has tells the
  // two apart.
  return s ? s->counter.Get() : 0;
}

HistogramCell& HistogramVec::With(Labels values) {
  return *f_->With(values).histogram;
}
bool HistogramVec::Has(Labels values) const {
  return f_->Find(values) != nullptr;
}
uint64_t HistogramVec::Count(Labels values) const {
  const Family::Series* s = f_->Find(values);
  // The last running total is the +Inf bucket, so NaN observations are counted as well.
  return s ? s->histogram->Read().cumulative.back() : 0;
}
// Returns the cumulative count for a bound, not the count of that bucket alone. `le` must equal a
// configured bound exactly: with bounds 0.25 and 0.5, asking for 0.3 gives 0 rather than the
// nearest bucket.
uint64_t HistogramVec::Bucket(Labels values, double le) const {
  const Family::Series* s = f_->Find(values);
  if (!s) return 0;
  HistogramCell::Reading r = s->histogram->Read();
  // Registration drops a closing +Inf from the bounds, so a search for it would miss; its count is
  // the last one.
  if (std::isinf(le) && le > 0) return r.cumulative.back();
  const std::vector<double>& b = f_->bounds();
  auto it = std::find(b.begin(), b.end(), le);
  return it == b.end() ? 0 : r.cumulative[it - b.begin()];
}

// Looks the series up once and keeps the cell, so increments need no map access. It also creates
// the series at registration, which puts the counter in the first scrape, before anything has been
// counted.
Counter::Counter(Family* f) : cell_(&f->With({}).counter) {}

// ---- registry ----

Result<Family*> Registry::add(std::string name, std::string help, Type type,
                              std::vector<std::string> label_names, std::vector<double> bounds) {
  // `name` is moved only when the family is built at the end, so each error above that can still
  // quote it.
  if (!validName(name, true)) return Fail(registerError(name, "invalid metric name"));
  for (size_t i = 0; i < label_names.size(); i++) {
    const std::string& l = label_names[i];
    if (!validName(l, false) || l.starts_with("__")) {
      return Fail(registerError(name, "invalid label name " + Quote(l)));
    }
    if (type == Type::kHistogram && l == "le") {
      return Fail(registerError(name, "label name \"le\" is reserved for histogram buckets"));
    }
    // Searches only the names before position i, so a label does not match itself and the second
    // of a pair is the one reported.
    if (std::find(label_names.begin(), label_names.begin() + i, l) != label_names.begin() + i) {
      return Fail(registerError(name, "duplicate label name " + Quote(l)));
    }
  }
  // The cell adds its own slot for +Inf, so an explicit one is redundant: {0.1, 1, +Inf} is stored
  // as {0.1, 1} and yields three counts. An empty list is valid and leaves just the +Inf bucket.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (size_t i = 0; i < bounds.size(); i++) {
    // The separate NaN test is needed for the first bound, which has no predecessor to compare
    // with. Equal neighbours are refused too; the binary search in Observe depends on sorted
    // bounds.
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      return Fail(registerError(name, "histogram buckets must be strictly increasing"));
    }
  }
  // One lock spans the duplicate check and the insertion, so of two threads registering the same
  // name exactly one succeeds.
  MutexLock lock(mu_);
  for (const auto& f : families_) {
    if (f->name() == name) return Fail(registerError(name, "duplicate metric name"));
  }
  families_.push_back(std::make_unique<Family>(std::move(name), std::move(help), type,
                                               std::move(label_names), std::move(bounds)));
  // The pointer survives growth of families_, which holds owning pointers and not the families
  // themselves.
  return families_.back().get();
}

Result<GaugeVec> Registry::AddGaugeVec(std::string name, std::string help,
                                       std::vector<std::string> label_names) {
  // A registration error passes through map untouched; only a success is wrapped in a handle. No
  // series exists yet, so a vector, even one without labels, has none to show until the first
  // With.
  return add(std::move(name), std::move(help), Type::kGauge, std::move(label_names), {})
      .map([](Family* f) { return GaugeVec(f); });
}

Result<CounterVec> Registry::AddCounterVec(std::string name, std::string help,
                                           std::vector<std::string> label_names) {
  return add(std::move(name), std::move(help), Type::kCounter, std::move(label_names), {})
      .map([](Family* f) { return CounterVec(f); });
}

Result<HistogramVec> Registry::AddHistogramVec(std::string name, std::string help,
                                               std::vector<std::string> label_names,
                                               std::vector<double> bounds) {
  return add(std::move(name), std::move(help), Type::kHistogram, std::move(label_names),
             std::move(bounds))
      .map([](Family* f) { return HistogramVec(f); });
}

Result<Counter> Registry::AddCounter(std::string name, std::string help) {
  return add(std::move(name), std::move(help), Type::kCounter, {}, {}).map([](Family* f) {
    return Counter(f);
  });
}

// Names that a collector will emit are not compared with registered families, so the caller has to
// choose ones not in use.
void Registry::AddCollector(Collect collect) {
  MutexLock lock(mu_);
  collectors_.push_back(std::move(collect));
}

std::vector<FamilySnapshot> Registry::Gather() const {
  std::vector<const Family*> families;
  std::vector<Collect> collectors;
  {
    // Only pointers and callbacks are copied under the lock. Collectors run without it, so a slow
    // one does not block registration, and one that calls back into the registry does not
    // deadlock; what it adds appears from the next gather on.
    MutexLock lock(mu_);
    for (const auto& f : families_) families.push_back(f.get());
    collectors = collectors_;
  }
  std::vector<FamilySnapshot> out;
  out.reserve(families.size() + 16);
  for (const Family* f : families) out.push_back(f->Snapshot());
  // Collectors append to the same vector, so their families follow the registered ones, in the
  // order the collectors were added.
  for (const Collect& c : collectors) c(out);
  return out;
}

std::string Registry::Expose() const {
  return Render(Gather());
}

// ---- the daemon's collectors ----

const std::vector<double>& DefaultBuckets() {
  // Initialised once, on first use, even with concurrent callers. Eleven bounds make twelve
  // counts; an observation of 12 falls past the last bound and counts only towards +Inf. Each
  // histogram family receives its own copy.
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

// Registers the families one by one and stops at the first error. Families added before that stay
// in the registry, so a second call on the same registry fails at once with a duplicate
// vizo_routes.
Result<Collectors> RegisterCollectors(Registry& r) {
  // Label values are matched to these names by position. With checks their number but not their
  // order, so callers must pass vantage, rib, afi in just this sequence.
  auto routes = r.AddGaugeVec("vizo_routes", "prefixes per table", {"vantage", "rib", "afi"});
  if (!routes) return Fail(routes.error());
  auto updated = r.AddGaugeVec("vizo_rib_updated_seconds", "last table update, unix",
                               {"vantage", "rib", "afi"});
  if (!updated) return Fail(updated.error());
  auto stale = r.AddGaugeVec("vizo_rib_stale", "1 when the vantage's data is stale", {"vantage"});
  if (!stale) return Fail(stale.error());
  auto duration = r.AddHistogramVec("vizo_poll_duration_seconds", "rpc-api poll duration",
                                    {"vantage"}, DefaultBuckets());
  if (!duration) return Fail(duration.error());
  auto errors =
      r.AddCounterVec("vizo_poll_errors_total", "rpc-api poll failures", {"vantage", "reason"});
  if (!errors) return Fail(errors.error());
  auto peer = r.AddGaugeVec("vizo_peer_up", "BGP session state as seen by the vantage",
                            {"vantage", "peer", "afi"});
  if (!peer) return Fail(peer.error());
  auto session = r.AddGaugeVec("vizo_bmp_session_up", "BMP session established", {"vantage"});
  if (!session) return Fail(session.error());
  auto reconnects =
      r.AddCounterVec("vizo_bmp_reconnects_total", "BMP session (re)establishments", {"vantage"});
  if (!reconnects) return Fail(reconnects.error());
  auto messages =
      r.AddCounterVec("vizo_bmp_messages_total", "BMP adapter events", {"vantage", "type"});
  if (!messages) return Fail(messages.error());
  // A plain Counter, so it is exposed from the start, whereas the counter vectors with an empty
  // label list further down appear only after their first With({}).
  auto heuristic = r.AddCounter("vizo_parse_heuristic_rows_total",
                                "bgp table rows parsed by token heuristic (unaligned)");
  if (!heuristic) return Fail(heuristic.error());
  auto decode_errors = r.AddCounterVec("vizo_bmp_decode_errors_total",
                                       "malformed BMP messages skipped or taken as withdrawals",
                                       {"vantage", "action"});
  if (!decode_errors) return Fail(decode_errors.error());
  auto build = r.AddGaugeVec("vizo_build_info", "the running build; always 1", {"version"});
  if (!build) return Fail(build.error());
  // Every distinct pair of values makes a series that lasts as long as the family. Label values
  // should come from a small fixed set, such as matched routes, and not from raw request paths.
  auto requests =
      r.AddCounterVec("vizo_http_requests_total",
                      "HTTP requests answered, by matched route and status", {"route", "code"});
  if (!requests) return Fail(requests.error());
  auto latency = r.AddHistogramVec("vizo_http_request_duration_seconds",
                                   "HTTP request handling time, by matched route", {"route"},
                                   DefaultBuckets());
  if (!latency) return Fail(latency.error());
  auto refused = r.AddCounter("vizo_bmp_refused_connections_total",
                              "BMP connections closed because no vantage lists their source");
  if (!refused) return Fail(refused.error());
  auto vrps = r.AddGaugeVec("vizo_rpki_vrps", "VRPs in the validation set in use", {"afi"});
  if (!vrps) return Fail(vrps.error());
  auto cache_up = r.AddGaugeVec("vizo_rpki_cache_up", "1 when the RTR cache is in sync", {"cache"});
  if (!cache_up) return Fail(cache_up.error());
  auto serial =
      r.AddGaugeVec("vizo_rpki_serial", "serial of the RTR cache's last update", {"cache"});
  if (!serial) return Fail(serial.error());
  auto updates =
      r.AddCounterVec("vizo_rpki_updates_total", "complete updates from the RTR cache", {"cache"});
  if (!updates) return Fail(updates.error());
  auto rpki_errors =
      r.AddCounterVec("vizo_rpki_errors_total", "RTR cache failures", {"cache", "reason"});
  if (!rpki_errors) return Fail(rpki_errors.error());
  auto history_recorded = r.AddCounterVec("vizo_history_events_recorded_total",
                                          "route changes recorded in the journal", {});
  if (!history_recorded) return Fail(history_recorded.error());
  auto history_unchanged =
      r.AddCounterVec("vizo_history_reannouncements_skipped_total",
                      "re-announcements with the attributes already stored, not recorded", {});
  if (!history_unchanged) return Fail(history_unchanged.error());
  auto history_events = r.AddGaugeVec("vizo_history_events", "events the journal holds", {});
  if (!history_events) return Fail(history_events.error());
  auto history_bytes =
      r.AddGaugeVec("vizo_history_bytes", "memory of the journal's events and indexes", {});
  if (!history_bytes) return Fail(history_bytes.error());
  auto history_age = r.AddGaugeVec("vizo_history_oldest_event_age_seconds",
                                   "age of the oldest event the journal holds", {});
  if (!history_age) return Fail(history_age.error());
  auto stream_clients = r.AddGaugeVec("vizo_stream_clients", "change stream clients connected", {});
  if (!stream_clients) return Fail(stream_clients.error());
  auto stream_overflows = r.AddCounterVec("vizo_stream_overflows_total",
                                          "change stream clients dropped for falling behind", {});
  if (!stream_overflows) return Fail(stream_overflows.error());
  auto cluster_connected =
      r.AddGaugeVec("vizo_cluster_connected", "1 while the NATS connection is up", {});
  if (!cluster_connected) return Fail(cluster_connected.error());
  auto cluster_reconnects =
      r.AddCounterVec("vizo_cluster_reconnects_total", "NATS connections re-established", {});
  if (!cluster_reconnects) return Fail(cluster_reconnects.error());
  auto published = r.AddCounterVec("vizo_export_events_published_total",
                                   "route changes handed to JetStream, re-sends included", {});
  if (!published) return Fail(published.error());
  auto acknowledged = r.AddCounterVec("vizo_export_events_acknowledged_total",
                                      "route changes JetStream confirmed stored", {});
  if (!acknowledged) return Fail(acknowledged.error());
  auto dropped = r.AddCounterVec("vizo_export_events_dropped_total",
                                 "route changes the journal let go before they were exported", {});
  if (!dropped) return Fail(dropped.error());
  auto export_errors = r.AddCounterVec(
      "vizo_export_errors_total", "publishes JetStream refused or did not confirm in time", {});
  if (!export_errors) return Fail(export_errors.error());
  auto pending =
      r.AddGaugeVec("vizo_export_events_pending", "route changes published, not yet confirmed", {});
  if (!pending) return Fail(pending.error());
  auto served = r.AddHistogramVec("vizo_cluster_queries_served_seconds",
                                  "time to answer another member's question", {}, DefaultBuckets());
  if (!served) return Fail(served.error());
  auto sent = r.AddHistogramVec("vizo_cluster_queries_sent_seconds",
                                "time to hear every asked member's answer, or the timeout", {},
                                DefaultBuckets());
  if (!sent) return Fail(sent.error());
  auto misses = r.AddCounterVec("vizo_cluster_query_misses_total",
                                "answers a member did not give: timeout, no_responders, skipped, "
                                "invalid",
                                {"member", "reason"});
  if (!misses) return Fail(misses.error());
  auto members = r.AddGaugeVec("vizo_cluster_members", "live members, this one included", {});
  if (!members) return Fail(members.error());
  // The members are filled by position, and many neighbours share a type, so two swapped entries
  // would compile and quietly feed the wrong metric. Keep this list in the order in which
  // Collectors declares its members.
  return Collectors{*routes,
                    *updated,
                    *stale,
                    *duration,
                    *errors,
                    *peer,
                    *session,
                    *reconnects,
                    *messages,
                    *heuristic,
                    *decode_errors,
                    *build,
                    *requests,
                    *latency,
                    *refused,
                    *vrps,
                    *cache_up,
                    *serial,
                    *updates,
                    *rpki_errors,
                    *history_recorded,
                    *history_unchanged,
                    *history_events,
                    *history_bytes,
                    *history_age,
                    *stream_clients,
                    *stream_overflows,
                    *cluster_connected,
                    *cluster_reconnects,
                    *published,
                    *acknowledged,
                    *dropped,
                    *export_errors,
                    *pending,
                    *served,
                    *sent,
                    *misses,
                    *members};
}

}  // namespace vizo::metrics
