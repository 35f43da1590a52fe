// Small builders of the listener's records (sink.h) for the sink, factory and
// watcher tests, so each test reads as the BMP events it stands for.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/logger.h"
#include "ingest/bmp/factory.h"
#include "ingest/bmp/sink.h"
#include "rib/store.h"

namespace vizo::bmp::testing {

inline std::vector<uint8_t> Raw(std::string_view addr) {
  IPAddr a = IPAddr::MustParse(addr);
  const auto& b = a.As16();
  if (a.Is4()) return {b.begin() + 12, b.end()};
  return {b.begin(), b.end()};
}

inline WirePrefix Pfx(std::string_view text) {
  IPPrefix p = IPPrefix::MustParse(text);
  WirePrefix w;
  std::vector<uint8_t> raw = Raw(p.Addr().String());
  std::copy(raw.begin(), raw.end(), w.addr.begin());
  w.addr_len = static_cast<uint8_t>(raw.size());
  w.bits = static_cast<uint8_t>(p.Bits());
  return w;
}

inline SessionAttrs Session(std::string_view router, std::string_view peer, uint32_t local_as,
                            uint32_t peer_as) {
  SessionAttrs s;
  s.router_addr = Raw(router);
  s.peer_addr = Raw(peer);
  s.local_as = local_as;
  s.peer_as = peer_as;
  return s;
}

// Every attribute set gets a fresh serial, as the decoder gives them.
inline uint64_t NextSerial() {
  static std::atomic<uint64_t> n{1};
  return n++;
}

inline WireAttrs Attrs(std::string_view nh, bool post = false, uint32_t path_id = 0) {
  WireAttrs a;
  a.serial = NextSerial();
  a.post_policy = post;
  a.path_id = path_id;
  a.basic = WireBasic{};
  a.basic->next_hop = IPAddr::MustParse(nh);
  return a;
}

// A store with the vantages registered as "bmp", a factory over a fixed
// router → vantage map, and a log kept in memory.
struct Rig {
  std::unique_ptr<rib::Store> store = rib::NewStore();
  std::shared_ptr<MemoryLogSink> logs = std::make_shared<MemoryLogSink>();
  std::unique_ptr<Factory> factory;

  struct Router {
    std::string addr, vantage;
  };
  explicit Rig(std::initializer_list<Router> list, Level level = Level::kInfo,
               WriterOptions writer = {}, Duration hold_after_disconnect = {}) {
    std::vector<Router> routers(list);
    for (const auto& r : routers) store->Register(r.vantage, "bmp");
    factory = std::make_unique<Factory>(
        store.get(),
        [routers](const IPAddr& a) -> std::optional<std::string> {
          for (const auto& r : routers) {
            if (IPAddr::MustParse(r.addr) == a) return r.vantage;
          }
          return std::nullopt;
        },
        Logger(logs, level, LogFormat::kJSON), std::move(writer), hold_after_disconnect);
  }

  std::shared_ptr<rib::Table> T(const std::string& v, rib::RibKind k, int afi) {
    return store->FindTable(rib::Key{v, k, afi});
  }
  // The paths stored for a prefix, empty when none or no table.
  rib::PathList Paths(const std::string& v, rib::RibKind k, int afi, std::string_view prefix) {
    auto t = T(v, k, afi);
    if (!t) return {};
    return t->Get(IPPrefix::MustParse(prefix)).value_or(rib::PathList{});
  }
};

}  // namespace vizo::bmp::testing
