// A SinkFactory that records every factory and sink call, in order, as
// compact text, for tests of the listener's call sequence:
//   new s0 peer=192.0.2.1 local=65000 as=65001
//   register s0
//   add s0 10.0.0.0/8            (+ "#<path id>" when non-zero, " post" for post-policy)
//   remove s1 2001:db8::/32
//   flush s0 / unregister s0
// Thread-safe: the listener calls it from its connection threads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"
#include "ingest/bmp/sink.h"

namespace vizo::bmp::testing {

struct Event {
  std::string text;
  uint32_t received_unix = 0;
  uint64_t serial = 0;
  std::optional<WireAttrs> attrs;  // a copy, for announcements
};

inline std::string AddrText(const std::vector<uint8_t>& b) {
  return IPAddr::FromBytes(b.data(), b.size()).String();
}

inline std::string PrefixText(const WirePrefix& p) {
  return IPPrefix::From(IPAddr::FromBytes(p.addr.data(), p.addr_len), p.bits).String();
}

class Recorder : public SinkFactory {
 public:
  std::unique_ptr<Sink> New(const SessionAttrs& s) override {
    std::lock_guard<std::mutex> l(mu_);
    int id = next_++;
    std::string t = "new s" + std::to_string(id) +
                    " peer=" + (s.peer_addr ? AddrText(*s.peer_addr) : std::string("none")) +
                    " local=" + std::to_string(s.local_as) + " as=" + std::to_string(s.peer_as);
    Event e;
    e.text = t;
    events_.push_back(std::move(e));
    sessions_.push_back(s);
    return std::make_unique<RecSink>(this, id);
  }

  std::vector<std::string> Trace() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.text);
    return out;
  }
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  std::vector<SessionAttrs> Sessions() const {
    std::lock_guard<std::mutex> l(mu_);
    return sessions_;
  }
  // Sinks handed out and not yet flushed: must be 0 after a connection ends.
  int Live() const {
    std::lock_guard<std::mutex> l(mu_);
    return next_ - flushed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return events_.size();
  }
  // Polls (bounded) until the trace has at least n events.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    for (auto waited = std::chrono::milliseconds(0); waited < limit;
         waited += std::chrono::milliseconds(5)) {
      if (Size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Size() >= n;
  }

 private:
  class RecSink : public Sink {
   public:
    RecSink(Recorder* r, int id) : r_(r), id_(id) {}
    Status AddPath(const WirePrefix& p, const WirePath* path) override {
      r_->record("add", id_, &p, path);
      return Ok();
    }
    bool RemovePath(const WirePrefix& p, const WirePath* path) override {
      r_->record("remove", id_, &p, path);
      return false;
    }
    void Flush() override {
      r_->record("flush", id_, nullptr, nullptr);
      std::lock_guard<std::mutex> l(r_->mu_);
      if (!flushed_) ++r_->flushed_;
      flushed_ = true;
    }
    void Register() override { r_->record("register", id_, nullptr, nullptr); }
    void Unregister() override { r_->record("unregister", id_, nullptr, nullptr); }

   private:
    Recorder* r_;
    int id_;
    bool flushed_ = false;
  };

  void record(const char* what, int id, const WirePrefix* p, const WirePath* path) {
    Event e;
    e.text = std::string(what) + " s" + std::to_string(id);
    if (p != nullptr) e.text += " " + PrefixText(*p);
    if (path != nullptr) {
      e.received_unix = path->received_unix;
      if (path->attrs != nullptr) {
        if (path->attrs->path_id != 0) e.text += "#" + std::to_string(path->attrs->path_id);
        if (path->attrs->post_policy) e.text += " post";
        e.serial = path->attrs->serial;
        if (std::string(what) == "add") e.attrs = *path->attrs;
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(std::move(e));
  }

  mutable std::mutex mu_;
  int next_ = 0;
  int flushed_ = 0;
  std::vector<Event> events_;
  std::vector<SessionAttrs> sessions_;
};

}  // namespace vizo::bmp::testing
