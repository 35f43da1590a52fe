// A small store for the search and diff tests, and a way to ask the
// handlers as a client would.
#pragma once

#include <boost/json.hpp>
#include <string>

#include "api/http.h"
#include "rib/store.h"
#include "rpki/path_state.h"

namespace vizo::search::testing {

// The defaults let a test name just the fields it is about. Designated initializers must follow
// the declaration order, so moving a field here breaks the calls that name several.
struct PathSpec {
  std::string peer{};
  uint32_t path_id = 0;
  std::string next_hop{};
  std::string as_path{};
  std::string communities{};
  std::string large_communities{};
  uint32_t local_pref = 100;
  uint32_t med = 0;
  bool best = false;
};

inline rib::Path MakePath(const PathSpec& s) {
  rib::Path p;
  // With no peer given, Peer keeps its default-constructed value, since MustParse is not asked to
  // read an empty text.
  if (!s.peer.empty()) p.Peer = IPAddr::MustParse(s.peer);
  p.PathID = s.path_id;
  p.NextHop = IPAddr::MustParse(s.next_hop.empty() ? "192.0.2.1" : s.next_hop);
  p.ASPath = rib::Intern(s.as_path);
  p.Communities = rib::Intern(s.communities);
  p.LargeCommunities = rib::Intern(s.large_communities);
  p.LocalPref = s.local_pref;
  p.MED = s.med;
  p.Origin = rib::Intern("i");
  p.Best = s.best;
  return p;
}

inline void Put(rib::Store& store, const std::string& v, rib::RibKind k, int afi,
                const std::string& prefix, const PathSpec& s) {
  store.Table(rib::Key{v, k, afi})->Upsert(IPPrefix::MustParse(prefix), MakePath(s));
}

struct Reply {
  int status = 0;
  boost::json::value body;
  std::string raw;
};

// Calls the handler directly, without a router, so the vantage that would come from the URL path
// is put into params by hand as "v". raw_query goes in as written, so callers must percent-encode
// it themselves.
template <class H>
Reply Ask(rib::Store& store, H handler, const std::string& raw_query, std::string vantage = "",
          const rpki::SetSource& rpki = {}) {
  api::Request req;
  req.method = "GET";
  req.raw_query = raw_query;
  if (!vantage.empty()) req.params.emplace_back("v", vantage);
  api::Response res;
  handler(store, req, res, rpki);
  Reply r;
  r.status = res.Status();
  r.raw = res.Body();
  // With an error code, a body that is not JSON does not throw; raw still holds the text for the
  // failure message.
  boost::system::error_code ec;
  r.body = boost::json::parse(r.raw, ec);
  return r;
}

inline std::string Message(const Reply& r) {
  if (!r.body.is_object() || !r.body.as_object().contains("error")) return "";
  return std::string(r.body.at("error").at("message").as_string());
}

}  // namespace vizo::search::testing
