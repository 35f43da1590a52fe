// One API over many daemons: each member answers queries about its own
// vantages over NATS request/reply, finds the others through heartbeats,
// and on its own API merges everyone's answers.
//
//   auto fed = cluster::Federation::Start(nc, {.member = "ams1"}, vantageIDs, log);
//   api::Options opts;
//   opts.federate = [&](api::Handler local) { return (*fed)->Front(std::move(local)); };
//
// Membership: every member publishes a heartbeat (wire.h) every `heartbeat`
// and at once when it first hears of another member, so a newcomer is known
// within one round trip; a member not heard for `missed_beats` heartbeats,
// or that says goodbye, has left. Joins and leaves are logged at INFO. A
// vantage id held by more than one live member is logged at ERROR and shown
// as "member/vantage" in every answer while the clash lasts.
//
// Questions: /v1/vantages, /v1/prefix/{p}, /v1/prefix?q= and /v1/search are
// asked of every live member in parallel and merged (merge.h) in member-name
// order; each member's part is its own answer, so it is exactly what that
// member would say alone. Per-vantage paths (/v1/vantages/{v}/...) go to the
// member that holds v, either as v or as "member/v". Every other path is
// this daemon's alone. A member that does not answer within
// `query_timeout` is named in "partial" (for /v1/vantages, whose answer is an
// array, in the Vizo-Partial header, comma-separated) and then skipped,
// named missing without being asked, until its next heartbeat: a stopped
// member costs the timeout once.
//
// Answering: a query on vizo.query.<member> runs through the local handler
// on the subscription's thread, with `query_timeout` as its deadline; an
// answer larger than the connection's message limit is refused as 502.
//
// Thread safety: Front's handler may be called from any number of threads.
// The connection is the caller's and must outlive the Federation; the
// destructor says goodbye, unsubscribes and waits for the heartbeat thread,
// and must not run on a NATS callback thread.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "cluster/merge.h"

namespace vizo::cluster {

struct FederationOptions {
  std::string member;
  Duration query_timeout = Duration::Seconds(2);
  Duration heartbeat = Duration::Seconds(1);
  int missed_beats = 3;
};

class Federation {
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

  // Takes the handler that answers from this daemon alone (also used for
  // other members' queries) and returns the cluster's handler. Until it is
  // called, queries from other members are answered 503.
  api::Handler Front(api::Handler local);

  // The live members, this one included, sorted by name.
  std::vector<std::string> Members() const;

  // Members' vantages and the clashes among them, as one consistent value.
  struct View {
    std::vector<std::string> members;                          // sorted, this one included
    std::map<std::string, std::vector<std::string>> vantages;  // member -> ids
    Clashes clashes;
  };
  std::shared_ptr<const View> CurrentView() const;

  // Asks each of `members` (other than this one) its target, runs
  // `meanwhile` once the questions are out, then waits until each answered
  // or `deadline`; answers in the order of `members`.
  std::vector<MemberAnswer> Ask(const std::vector<std::string>& members,
                                const std::vector<std::string>& targets,
                                std::chrono::steady_clock::time_point deadline,
                                const std::function<void()>& meanwhile = {});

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
  api::Handler frontHandler(api::Handler local);  // front.cpp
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
  std::shared_ptr<const View> view_ VIZO_GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<Call>> calls_ VIZO_GUARDED_BY(mu_);
  uint64_t next_call_ VIZO_GUARDED_BY(mu_) = 0;
  api::Handler local_ VIZO_GUARDED_BY(mu_);
  bool stopping_ VIZO_GUARDED_BY(mu_) = false;
  bool beat_now_ VIZO_GUARDED_BY(mu_) = false;
  CondVar wake_;

  natsSubscription* query_sub_ = nullptr;
  natsSubscription* beat_sub_ = nullptr;
  natsSubscription* reply_sub_ = nullptr;
  std::thread beats_;
};

}  // namespace vizo::cluster
