#include "api/internal/event_json.h"

#include <algorithm>

namespace vizo::api {

void eventJSON(JSONWriter& w, const history::Event& e) {
  w.BeginObject();
  w.Key("afi");
  w.Int(e.table.AFI);
  w.Key("kind");
  w.String(history::KindName(e.kind));
  if (e.kind == history::Kind::kAnnounce) {
    w.Key("path");
    toPathJSON(w, e.path);
  }
  w.Key("path_id");
  w.Uint(e.path.PathID);
  w.Key("peer");
  if (e.path.Peer.IsValid()) {
    w.Addr(e.path.Peer);
  } else {
    w.String("");
  }
  w.Key("prefix");
  w.Prefix(e.prefix);
  w.Key("rib");
  w.String(rib::RibKindName(e.table.Rib));
  w.Key("seq");
  w.Uint(e.seq);
  w.Key("time");
  w.Time(e.time);
  w.Key("vantage");
  w.String(e.table.Vantage);
  w.EndObject();
}

std::string eventLine(const history::Event& e) {
  std::string out;
  JSONWriter w(out);
  eventJSON(w, e);
  // The writer puts each member on a line of its own; strings never hold a
  // raw newline (the escaper writes \n), so dropping every newline and the
  // indentation after it leaves the same JSON on one line.
  size_t o = 0;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\n') {
      while (i + 1 < out.size() && out[i + 1] == ' ') i++;
      continue;
    }
    out[o++] = out[i];
  }
  out.resize(o);
  return out;
}

}  // namespace vizo::api
