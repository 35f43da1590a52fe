// What Table::Replace reports to a table's sink: the difference between
// the contents it took out and those it put in, path by path, keyed as
// Upsert keys paths (peer, path id). Runs on the replacing thread after the
// install, so the install and the readers do not wait for it; the new
// contents are read in steps under the read lock, the old ones are the
// caller's own by then.
#include <algorithm>

#include "rib/table.h"

namespace vizo::rib {

namespace {

// Prefixes read per read-lock acquisition, and changes per report.
constexpr size_t kStep = 2048;
constexpr size_t kBatch = 4096;

// Attributes as Upsert compares them: receive time and session generation
// do not make a change.
bool sameAttrs(const Path& a, const Path& b) {
  return a.NextHop == b.NextHop && a.ASPath == b.ASPath && a.Communities == b.Communities &&
         a.LargeCommunities == b.LargeCommunities && a.LocalPref == b.LocalPref &&
         a.MED == b.MED && a.Origin == b.Origin && a.Best == b.Best;
}

PathChange withdrawal(const IPPrefix& prefix, const Path& p) {
  PathChange c{prefix, true, {}};
  c.P.Peer = p.Peer;
  c.P.PathID = p.PathID;
  return c;
}

// The changes from `before` to `after` of one prefix: announces in the new
// order, then withdrawals in the old.
void diffPaths(const IPPrefix& prefix, const PathList& before, const PathList& after,
               std::vector<PathChange>& out) {
  boost::container::small_vector<bool, 4> kept(before.size(), false);
  for (const Path& n : after) {
    auto o = std::find_if(before.begin(), before.end(), [&](const Path& p) {
      return p.Peer == n.Peer && p.PathID == n.PathID;
    });
    if (o != before.end()) kept[static_cast<size_t>(o - before.begin())] = true;
    if (o == before.end() || !sameAttrs(*o, n)) out.push_back({prefix, false, n});
  }
  for (size_t i = 0; i < before.size(); i++) {
    if (!kept[i]) out.push_back(withdrawal(prefix, before[i]));
  }
}

}  // namespace

void Table::reportReplaced(Trie& old, ChangeSink& sink) const {
  std::vector<PathChange> out;
  auto flush = [&](size_t at_least) {
    if (out.size() < at_least || out.empty()) return;
    sink.Changed(out);
    out.clear();
  };
  struct Item {
    IPPrefix prefix;
    PathList paths;
  };
  std::vector<Item> step;
  const PathList none;
  for (const char* range : {"0.0.0.0/0", "::/0"}) {
    const IPPrefix all = IPPrefix::MustParse(range);
    IPPrefix from;
    do {
      step.clear();
      from = Scan(all, from, kStep, [&](const IPPrefix& p, const ScanEntry& e) {
        // Built in place: moving an empty list in makes GCC warn falsely.
        Item& item = step.emplace_back();
        item.prefix = p;
        e.DecodeAll(&item.paths);
        return true;
      });
      for (const Item& it : step) {
        // What is left of the old contents afterwards went away.
        std::optional<Entry> before = old.Get(it.prefix);
        if (before) old.Delete(it.prefix);
        diffPaths(it.prefix, before ? before->Paths : none, it.paths, out);
        flush(kBatch);
      }
    } while (from.IsValid());
  }
  old.WalkAll([&](const IPPrefix& p, const Entry& e) {
    for (const Path& path : e.Paths) out.push_back(withdrawal(p, path));
    flush(kBatch);
    return true;
  });
  flush(1);
}

}  // namespace vizo::rib
