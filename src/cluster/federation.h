// One API over many daemons, over NATS: each member answers questions about
// its own vantages by request/reply, finds the others through heartbeats,
// and lends the API (api/cluster.h) what it needs to answer for them all.
//
//   auto fed = cluster::Federation::Start(nc, {.member = "ams1"}, vantageIDs, log);
//   api::Options opts;
//   opts.cluster = std::move(*fed);  // the API calls Serve when it is built
//
// Membership: every member publishes a heartbeat (wire.h) every `heartbeat`
// and at once when it first hears of another member, so a newcomer is known
// within one round trip; a member not heard for `missed_beats` heartbeats,
// or that says goodbye, has left; at most `max_members` are known at once.
// Joins and leaves are logged at INFO. A
// vantage id held by more than one live member is logged at ERROR once per
// clash; the API shows it as "member/vantage" while the clash lasts.
//
// Asking: questions go out at once to every member asked, the replies come
// back on one inbox subscription. A member that lets a question time out,
// or whose subscription is gone (no responders), is not asked again, and
// counts as missing at once, until its next heartbeat: a stopped member
// costs the timeout once.
//
// Answering: a question on vizo.query.<member> runs through the API's local
// handler on one of `answerers` subscription threads (a queue group), with
// `query_timeout` as its deadline; an answer larger than the connection's
// message limit is refused as 502 by the API.
//
// Thread safety: every method may be called from any thread. The connection
// is the caller's and must outlive the Federation; Leave (or the
// destructor) says goodbye, drains the subscriptions and joins the heartbeat
// thread, and must not run on a NATS callback thread.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/cluster.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace vizo::cluster {

struct FederationOptions {
  std::string member;
  Duration query_timeout = Duration::Seconds(2);
  Duration heartbeat = Duration::Seconds(1);
  int missed_beats = 3;
  // Questions from other members answered at once, each on a thread of its
  // own.
  int answerers = 4;
  // Members known at once, this one included.
  int max_members = 256;
};

class Federation : public api::Cluster {
 public:
  // This member's vantage ids in registration order; called from the
  // heartbeat thread.
  using VantageList = std::function<std::vector<std::string>()>;

  static Result<std::unique_ptr<Federation>> Start(natsConnection* nc,
                                                   const FederationOptions& opts,
                                                   VantageList local_vantages, const Logger& log);
  ~Federation();
  Federation(const Federation&) = delete;
  Federation& operator=(const Federation&) = delete;

  const std::string& Self() const override { return opts_.member; }
  Duration QueryTimeout() const override { return opts_.query_timeout; }
  std::shared_ptr<const api::ClusterView> View() const override;
  std::vector<api::MemberAnswer> Ask(const std::vector<std::string>& members,
                                     const std::vector<std::string>& targets,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::function<void()>& meanwhile) override;
  void Serve(api::AnswerLocally answer) override;

  // The live members, this one included, sorted by name.
  std::vector<std::string> Members() const;

  // Says goodbye and stops answering and heartbeating, at shutdown, while
  // the API may still hold this object; the destructor does it too. Asking
  // afterwards hears nobody, at once. Not on a NATS callback thread.
  void Leave();

  const FederationOptions& Options() const { return opts_; }

 private:
  struct Call;
  struct Peer {
    std::vector<std::string> vantages;
    std::chrono::steady_clock::time_point last_beat;
    // Set when the member let a question time out; cleared by its next
    // heartbeat. Until then it is not asked.
    bool suspect = false;
  };

  Federation(natsConnection* nc, const FederationOptions& opts, VantageList local_vantages,
             const Logger& log);
  Status subscribe();
  static void onQuery(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
  static void onBeat(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
  static void onReply(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
  void answer(natsMsg* msg);
  void heard(std::string_view body);
  void reply(natsMsg* msg);
  void beatLoop();
  void publishBeat(bool leaving);
  // Rebuilds the view after a change of members or vantages, logging new
  // clashes. Needs mu_.
  void rebuildView() VIZO_REQUIRES(mu_);

  natsConnection* const nc_;
  const FederationOptions opts_;
  const VantageList local_vantages_;
  const Logger log_;
  std::string inbox_;  // this member's reply subjects are inbox_.<call>.<i>

  mutable Mutex mu_;
  std::map<std::string, Peer> peers_ VIZO_GUARDED_BY(mu_);
  std::vector<std::string> own_vantages_ VIZO_GUARDED_BY(mu_);
  std::shared_ptr<const api::ClusterView> view_ VIZO_GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<Call>> calls_ VIZO_GUARDED_BY(mu_);
  uint64_t next_call_ VIZO_GUARDED_BY(mu_) = 0;
  api::AnswerLocally local_ VIZO_GUARDED_BY(mu_);
  bool stopping_ VIZO_GUARDED_BY(mu_) = false;
  bool beat_now_ VIZO_GUARDED_BY(mu_) = false;
  bool name_clash_logged_ VIZO_GUARDED_BY(mu_) = false;
  bool full_logged_ VIZO_GUARDED_BY(mu_) = false;
  CondVar wake_;

  std::vector<natsSubscription*> query_subs_;
  natsSubscription* beat_sub_ = nullptr;
  natsSubscription* reply_sub_ = nullptr;
  std::thread beats_;
};

}  // namespace vizo::cluster
