#include "cluster/federation.h"

#include <algorithm>
#include <charconv>

#include "base/json_string.h"
#include "base/text.h"
#include "cluster/wire.h"
#include "metrics/metrics.h"

namespace vizo::cluster {

namespace {

using Clock = std::chrono::steady_clock;

std::string natsText(natsStatus s) {
  const char* t = natsStatus_GetText(s);
  return t ? t : "unknown NATS status";
}

// "<call>.<index>" after the inbox prefix.
bool parseReplySubject(std::string_view rest, uint64_t& call, size_t& index) {
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  const char* b = rest.data();
  auto r1 = std::from_chars(b, b + dot, call);
  if (r1.ec != std::errc() || r1.ptr != b + dot) return false;
  auto r2 = std::from_chars(b + dot + 1, b + rest.size(), index);
  return r2.ec == std::errc() && r2.ptr == b + rest.size();
}

}  // namespace

struct Federation::Call {
  std::vector<api::MemberAnswer> answers;
  std::vector<bool> done;
  std::vector<bool> no_responders;
  size_t waiting = 0;
  CondVar finished;
};

Federation::Federation(natsConnection* nc, const FederationOptions& opts,
                       VantageList local_vantages, const Logger& log)
    : nc_(nc),
      opts_(opts),
      local_vantages_(std::move(local_vantages)),
      log_(log.With({{"component", "federation"}})) {}

Result<std::unique_ptr<Federation>> Federation::Start(natsConnection* nc,
                                                      const FederationOptions& opts,
                                                      VantageList local_vantages,
                                                      const Logger& log) {
  if (!nc) return Fail("federation: no NATS connection");
  if (opts.member.empty() || opts.member.size() > kMaxMemberBytes) {
    return Fail("federation: member name must be 1.." + std::to_string(kMaxMemberBytes) + " bytes");
  }
  if (opts.query_timeout.ns <= 0 || opts.heartbeat.ns <= 0 || opts.missed_beats < 1 ||
      opts.answerers < 1) {
    return Fail("federation: timeouts and counts must be positive");
  }
  std::unique_ptr<Federation> f(new Federation(nc, opts, std::move(local_vantages), log));
  {
    MutexLock l(f->mu_);
    f->own_vantages_ = f->local_vantages_();
    f->rebuildView();
  }
  if (auto s = f->subscribe(); !s) return Fail(s.error());
  f->beats_ = std::thread([p = f.get()] { p->beatLoop(); });
  return f;
}

Status Federation::subscribe() {
  natsInbox* inbox = nullptr;
  if (natsStatus s = natsInbox_Create(&inbox); s != NATS_OK) {
    return Fail("federation: inbox: " + natsText(s));
  }
  inbox_ = inbox;
  natsInbox_Destroy(inbox);
  natsStatus s = natsConnection_Subscribe(&reply_sub_, nc_, (inbox_ + ".*.*").c_str(),
                                          &Federation::onReply, this);
  // Several subscriptions in one queue group: the server hands each
  // question to one of them, and each has a thread of its own, so one slow
  // answer does not hold the others.
  const std::string query_subject = QuerySubject(opts_.member);
  for (int i = 0; i < opts_.answerers && s == NATS_OK; i++) {
    natsSubscription* sub = nullptr;
    s = natsConnection_QueueSubscribe(&sub, nc_, query_subject.c_str(), "answerers",
                                      &Federation::onQuery, this);
    if (sub) query_subs_.push_back(sub);
  }
  if (s == NATS_OK) {
    s = natsConnection_Subscribe(&beat_sub_, nc_, std::string(kMembersSubject).c_str(),
                                 &Federation::onBeat, this);
  }
  // Bursts of questions queue in the library rather than being dropped as a
  // slow consumer; the question's own deadline bounds how stale one gets.
  std::vector<natsSubscription*> all = query_subs_;
  all.push_back(reply_sub_);
  all.push_back(beat_sub_);
  for (natsSubscription* sub : all) {
    if (sub) natsSubscription_SetPendingLimits(sub, 65536, 256 << 20);
  }
  if (s != NATS_OK) return Fail("federation: subscribe: " + natsText(s));
  // So that the others' answers to our first heartbeat find us listening;
  // while disconnected the library sends the subscriptions on connect.
  natsConnection_FlushTimeout(nc_, 1000);
  return Ok();
}

Federation::~Federation() {
  Leave();
}

void Federation::Leave() {
  {
    MutexLock l(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (beats_.joinable()) beats_.join();
  publishBeat(true);
  natsConnection_FlushTimeout(nc_, 500);
  // Draining waits for a callback in progress, so none runs on a freed object.
  std::vector<natsSubscription*> all = query_subs_;
  all.push_back(beat_sub_);
  all.push_back(reply_sub_);
  for (natsSubscription* sub : all) {
    if (!sub) continue;
    if (natsSubscription_Drain(sub) == NATS_OK) {
      natsSubscription_WaitForDrainCompletion(sub, 2000);
    } else {
      natsSubscription_Unsubscribe(sub);
    }
    natsSubscription_Destroy(sub);
  }
}

void Federation::Serve(api::AnswerLocally answer) {
  MutexLock l(mu_);
  local_ = std::move(answer);
}

std::vector<std::string> Federation::Members() const {
  return View()->members;
}

std::shared_ptr<const api::ClusterView> Federation::View() const {
  MutexLock l(mu_);
  return view_;
}

void Federation::rebuildView() {
  auto v = std::make_shared<api::ClusterView>();
  v->members.push_back(opts_.member);
  v->vantages[opts_.member] = own_vantages_;
  for (const auto& [name, peer] : peers_) {
    v->members.push_back(name);
    v->vantages[name] = peer.vantages;
  }
  std::sort(v->members.begin(), v->members.end());
  std::map<std::string_view, std::vector<std::string>> holders;
  for (const auto& m : v->members) {
    for (const auto& id : v->vantages[m]) holders[id].push_back(m);
  }
  for (const auto& [id, who] : holders) {
    if (who.size() < 2) continue;
    v->clashes.emplace(id);
    if (!view_ || !view_->clashes.contains(id)) {
      log_.Error("vantage id held by more than one member; served as member/vantage",
                 {{"vantage", std::string(id)}, {"members", Join(who, ",")}});
    }
  }
  metrics::Vizo().cluster_members.Set({}, static_cast<double>(v->members.size()));
  view_ = std::move(v);
}

// --- membership -------------------------------------------------------------

void Federation::onBeat(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
  auto* f = static_cast<Federation*>(self);
  f->heard(std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
}

void Federation::heard(std::string_view body) {
  auto beat = DecodeBeat(body);
  if (!beat) {
    log_.Debug("heartbeat refused", {{"error", beat.error()}});
    return;
  }
  if (beat->member == opts_.member) {
    // Our own heartbeat comes back; another daemon's under our name would
    // take half of our questions. Said once: the operator must rename one.
    MutexLock l(mu_);
    if (beat->vantages != own_vantages_ && !name_clash_logged_) {
      name_clash_logged_ = true;
      log_.Error("another member uses this member's name; give each daemon its own",
                 {{"member", opts_.member}});
    }
    return;
  }
  bool wake = false;
  {
    MutexLock l(mu_);
    if (stopping_) return;
    auto it = peers_.find(beat->member);
    if (beat->leaving) {
      if (it == peers_.end()) return;
      peers_.erase(it);
      log_.Info("member left", {{"member", beat->member}, {"reason", "goodbye"}});
      rebuildView();
      return;
    }
    if (it == peers_.end()) {
      // Names come off the network: past the limit a newcomer is not
      // admitted, so a flood of invented members costs bounded memory and
      // never a question to each.
      if (peers_.size() + 1 >= static_cast<size_t>(opts_.max_members)) {
        if (!full_logged_) {
          full_logged_ = true;
          log_.Warn("too many members; newcomers ignored",
                    {{"member", beat->member}, {"max_members", opts_.max_members}});
        }
        return;
      }
      it = peers_.emplace(beat->member, Peer{}).first;
      it->second.vantages = std::move(beat->vantages);
      log_.Info("member joined", {{"member", beat->member},
                                  {"vantages", static_cast<uint64_t>(it->second.vantages.size())}});
      rebuildView();
      beat_now_ = wake = true;
    } else if (it->second.vantages != beat->vantages) {
      it->second.vantages = std::move(beat->vantages);
      rebuildView();
    }
    it->second.last_beat = Clock::now();
    it->second.suspect = false;
  }
  if (wake) wake_.NotifyAll();
}

void Federation::publishBeat(bool leaving) {
  Beat beat;
  beat.member = opts_.member;
  beat.leaving = leaving;
  {
    MutexLock l(mu_);
    beat.vantages = own_vantages_;
  }
  const std::string body = EncodeBeat(beat);
  natsConnection_Publish(nc_, std::string(kMembersSubject).c_str(), body.data(),
                         static_cast<int>(body.size()));
}

void Federation::beatLoop() {
  const auto period = std::chrono::nanoseconds(opts_.heartbeat.ns);
  const auto expiry = period * opts_.missed_beats;
  auto next = Clock::now();
  while (true) {
    std::vector<std::string> mine = local_vantages_();
    {
      MutexLock l(mu_);
      if (stopping_) return;
      const auto now = Clock::now();
      bool changed = mine != own_vantages_;
      own_vantages_ = std::move(mine);
      for (auto it = peers_.begin(); it != peers_.end();) {
        if (now - it->second.last_beat > expiry) {
          log_.Info("member left", {{"member", it->first}, {"reason", "heartbeat expired"}});
          it = peers_.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
      if (changed) rebuildView();
    }
    publishBeat(false);
    next += period;
    MutexLock l(mu_);
    wake_.WaitUntil(mu_, next, [&]() VIZO_REQUIRES(mu_) { return stopping_ || beat_now_; });
    if (stopping_) return;
    if (beat_now_) {
      beat_now_ = false;
      next = Clock::now();
    }
  }
}

// --- answering ----------------------------------------------------------------

void Federation::onQuery(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
  static_cast<Federation*>(self)->answer(msg);
  natsMsg_Destroy(msg);
}

void Federation::answer(natsMsg* msg) {
  const char* reply_to = natsMsg_GetReply(msg);
  if (!reply_to || !*reply_to) return;
  const auto start = Clock::now();
  api::AnswerLocally local;
  {
    MutexLock l(mu_);
    local = local_;
  }
  std::string out;
  auto target = DecodeTarget(std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
  if (!target) {
    std::string body = "{\n \"error\": {\n  \"code\": \"bad_request\",\n  \"message\": ";
    AppendJSONString(body, target.error().Text());
    body += "\n }\n}\n";
    out = EncodeReply(400, body);
  } else if (!local) {
    out = EncodeReply(503,
                      "{\n \"error\": {\n  \"code\": \"not_ready\",\n  \"message\": "
                      "\"this member is not serving yet\"\n }\n}\n");
  } else {
    const int64_t limit = natsConnection_GetMaxPayload(nc_);
    // Room for the status line; the API refuses a larger answer itself.
    const size_t max_body = limit > 16 ? static_cast<size_t>(limit) - 16 : 0;
    api::LocalAnswer a = local(target->raw_path, target->raw_query,
                               start + std::chrono::nanoseconds(opts_.query_timeout.ns), max_body);
    out = EncodeReply(a.status, a.body);
  }
  natsConnection_Publish(nc_, reply_to, out.data(), static_cast<int>(out.size()));
  // As for questions: the asker is waiting, the batching delay is not ours
  // to add.
  natsConnection_FlushTimeout(nc_, std::max<int64_t>(1, opts_.query_timeout.ns / 1'000'000));
  metrics::Vizo().cluster_queries_served_seconds.Observe(
      {}, std::chrono::duration<double>(Clock::now() - start).count());
}

// --- asking -------------------------------------------------------------------

void Federation::onReply(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
  static_cast<Federation*>(self)->reply(msg);
  natsMsg_Destroy(msg);
}

void Federation::reply(natsMsg* msg) {
  std::string_view subject = natsMsg_GetSubject(msg);
  if (subject.size() <= inbox_.size() + 1) return;
  uint64_t id = 0;
  size_t index = 0;
  if (!parseReplySubject(subject.substr(inbox_.size() + 1), id, index)) return;
  const bool none = natsMsg_IsNoResponders(msg);
  std::string_view data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  std::shared_ptr<Call> call;
  {
    MutexLock l(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return;  // late: its asker has moved on
    call = it->second;
    if (index >= call->answers.size() || call->done[index]) return;
    call->done[index] = true;
    call->waiting--;
    api::MemberAnswer& a = call->answers[index];
    if (none) {
      call->no_responders[index] = true;
    } else if (auto r = DecodeReply(data)) {
      a.answered = true;
      a.status = r->status;
      a.body.assign(r->body);
    } else {
      a.answered = true;  // said something, but not an answer: counts as invalid
    }
  }
  call->finished.NotifyAll();
}

std::vector<api::MemberAnswer> Federation::Ask(const std::vector<std::string>& members,
                                               const std::vector<std::string>& targets,
                                               Clock::time_point deadline,
                                               const std::function<void()>& meanwhile) {
  const auto start = Clock::now();
  auto call = std::make_shared<Call>();
  call->answers.resize(members.size());
  call->done.assign(members.size(), false);
  call->no_responders.assign(members.size(), false);
  uint64_t id = 0;
  std::vector<bool> skipped(members.size(), false);
  {
    MutexLock l(mu_);
    id = next_call_++;
    for (size_t i = 0; i < members.size(); i++) {
      call->answers[i].member = members[i];
      auto it = peers_.find(members[i]);
      if (stopping_ || it == peers_.end() || it->second.suspect) {
        skipped[i] = true;
        call->done[i] = true;
      } else {
        call->waiting++;
      }
    }
    calls_[id] = call;
  }
  const std::string prefix = inbox_ + "." + std::to_string(id) + ".";
  for (size_t i = 0; i < members.size(); i++) {
    if (skipped[i]) continue;
    const std::string& t = targets[i];
    natsConnection_PublishRequest(nc_, QuerySubject(members[i]).c_str(),
                                  (prefix + std::to_string(i)).c_str(), t.data(),
                                  static_cast<int>(t.size()));
  }
  // The library's flusher waits a millisecond to batch what is published;
  // a question should leave now. The flush costs one round trip to the
  // server, and the answers are on their way meanwhile.
  if (std::find(skipped.begin(), skipped.end(), false) != skipped.end()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0) natsConnection_FlushTimeout(nc_, left.count());
  }
  if (meanwhile) meanwhile();
  {
    MutexLock l(mu_);
    call->finished.WaitUntil(mu_, deadline,
                             [&]() VIZO_REQUIRES(mu_) { return call->waiting == 0; });
    calls_.erase(id);
    for (size_t i = 0; i < members.size(); i++) {
      const bool lost = !call->done[i] || call->no_responders[i];
      if (!lost) continue;
      auto it = peers_.find(members[i]);
      if (it != peers_.end()) it->second.suspect = true;
    }
  }
  auto& misses = metrics::Vizo().cluster_query_misses_total;
  std::vector<api::MemberAnswer> out = std::move(call->answers);
  for (size_t i = 0; i < members.size(); i++) {
    const char* reason = skipped[i]               ? "skipped"
                         : call->no_responders[i] ? "no_responders"
                         : !call->done[i]         ? "timeout"
                         : out[i].status == 0     ? "invalid"
                                                  : nullptr;
    if (reason) misses.Inc({members[i], reason});
    if (!call->done[i] || call->no_responders[i])
      out[i] = api::MemberAnswer{members[i], false, 0, {}};
  }
  metrics::Vizo().cluster_queries_sent_seconds.Observe(
      {}, std::chrono::duration<double>(Clock::now() - start).count());
  return out;
}

}  // namespace vizo::cluster
