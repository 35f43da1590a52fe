#include "rib/entries.h"

#include <bit>
#include <climits>
#include <cstdlib>
#include <new>
#include <utility>

#include "rib/text_table.h"

namespace vizo::rib {
namespace detail {
namespace {

// Capacity of an entry's heap array for k paths: exact up to 16 (the common
// case of a few peers wastes nothing), then steps of at most 25% so that
// very wide entries are not copied on every append.
uint32_t MoreCap(uint32_t k) {
  if (k <= 16) return k;
  const uint32_t step = std::bit_floor(k) >> 2;
  return (k + step - 1) / step * step;
}

}  // namespace

EntryStore::EntryStore() {
  addrs_.push_back(IPAddr());
  addr_ids_.emplace(IPAddr(), 0);
}

EntryStore::~EntryStore() {
  for (Slot& s : slots_) std::free(s.more);
}

EntryStore::EntryStore(EntryStore&& o) noexcept : EntryStore() {
  *this = std::move(o);
}

EntryStore& EntryStore::operator=(EntryStore&& o) noexcept {
  slots_.swap(o.slots_);
  free_.swap(o.free_);
  addrs_.swap(o.addrs_);
  addr_ids_.swap(o.addr_ids_);
  sources_.swap(o.sources_);
  source_ids_.swap(o.source_ids_);
  std::swap(last_peer_, o.last_peer_);
  std::swap(last_gen_, o.last_gen_);
  std::swap(last_src_, o.last_src_);
  return *this;
}

void EntryStore::Resize(Slot& s, uint32_t from, uint32_t to) {
  const uint32_t cap = MoreCap(to);
  if (cap == MoreCap(from)) return;
  if (cap == 0) {
    std::free(s.more);
    s.more = nullptr;
    return;
  }
  void* p = std::realloc(s.more, cap * sizeof(PathRec));
  if (p == nullptr) {
    if (to > from) throw std::bad_alloc();
    return;  // a failed shrink keeps the larger block
  }
  s.more = static_cast<PathRec*>(p);
}

uint32_t EntryStore::New(const PathRec& first) {
  const Slot s{first, 1, nullptr};
  if (!free_.empty()) {
    const uint32_t e = free_.back();
    free_.pop_back();
    slots_[e] = s;
    return e;
  }
  slots_.push_back(s);
  return static_cast<uint32_t>(slots_.size() - 1);
}

void EntryStore::Free(uint32_t e) {
  std::free(slots_[e].more);
  slots_[e] = Slot{};
  free_.push_back(e);
}

void EntryStore::Append(uint32_t e, const PathRec& r) {
  Slot& s = slots_[e];
  const uint32_t k = s.n - 1;
  Resize(s, k, k + 1);
  s.more[k] = r;
  s.n++;
}

void EntryStore::Erase(uint32_t e, uint32_t i) {
  Slot& s = slots_[e];
  const uint32_t n = s.n;
  if (n == 1) {
    s.n = 0;
    return;
  }
  if (i == 0) {
    s.first = s.more[0];
    i = 1;
  }
  std::memmove(s.more + i - 1, s.more + i, (n - 1 - i) * sizeof(PathRec));
  Resize(s, n - 1, n - 2);
  s.n--;
}

uint32_t EntryStore::RemoveSources(uint32_t e, const std::vector<bool>& drop) {
  Slot& s = slots_[e];
  const uint32_t n = s.n;
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; i++) {
    const PathRec r = At(e, i);
    if (drop[r.src]) continue;
    if (w != i) At(e, w) = r;
    w++;
  }
  if (w != n) {
    Resize(s, n - 1, w == 0 ? 0 : w - 1);
    s.n = w;
  }
  return n - w;
}

uint32_t EntryStore::AddrID(const IPAddr& a) {
  auto [it, added] = addr_ids_.try_emplace(a, static_cast<uint32_t>(addrs_.size()));
  if (added) addrs_.push_back(a);
  return it->second;
}

uint32_t EntryStore::FindAddr(const IPAddr& a) const {
  auto it = addr_ids_.find(a);
  return it == addr_ids_.end() ? kNone : it->second;
}

uint32_t EntryStore::SourceID(uint32_t peer, uint64_t gen) {
  const Source s{peer, gen};
  auto [it, added] = source_ids_.try_emplace(s, static_cast<uint32_t>(sources_.size()));
  if (added) sources_.push_back(s);
  return it->second;
}

PathRec EntryStore::Encode(const Path& p) {
  PathRec r;
  if (last_src_ == kNone || p.Gen != last_gen_ || !(p.Peer == last_peer_)) {
    last_src_ = SourceID(AddrID(p.Peer), p.Gen);
    last_peer_ = p.Peer;
    last_gen_ = p.Gen;
  }
  r.src = last_src_;
  r.next_hop = AddrID(p.NextHop);
  r.as_path = TextTable::ID(p.ASPath);
  r.communities = TextTable::ID(p.Communities);
  r.large_communities = TextTable::ID(p.LargeCommunities);
  r.origin_best = TextTable::ID(p.Origin) << 1 | (p.Best ? 1 : 0);
  r.local_pref = p.LocalPref;
  r.med = p.MED;
  r.path_id = p.PathID;
  const int64_t ns = p.Received.IsZero() ? INT64_MIN : p.Received.UnixNanos();
  std::memcpy(r.received, &ns, sizeof ns);
  return r;
}

Path EntryStore::Decode(const PathRec& r) const {
  Path p;
  const Source& s = sources_[r.src];
  p.Peer = addrs_[s.peer];
  p.Gen = s.gen;
  p.NextHop = addrs_[r.next_hop];
  p.ASPath = TextTable::ByID(r.as_path);
  p.Communities = TextTable::ByID(r.communities);
  p.LargeCommunities = TextTable::ByID(r.large_communities);
  p.Origin = TextTable::ByID(r.origin_best >> 1);
  p.Best = (r.origin_best & 1) != 0;
  p.LocalPref = r.local_pref;
  p.MED = r.med;
  p.PathID = r.path_id;
  int64_t ns;
  std::memcpy(&ns, r.received, sizeof ns);
  p.Received = ns == INT64_MIN ? Timestamp() : Timestamp::FromUnixNanos(ns);
  return p;
}

void EntryStore::DecodeEntry(uint32_t e, std::vector<Path>* out) const {
  const uint32_t n = Size(e);
  out->clear();
  out->reserve(n);
  for (uint32_t i = 0; i < n; i++) out->push_back(Decode(At(e, i)));
}

uint32_t EntryStore::FindPath(uint32_t e, uint32_t peer, uint32_t path_id) const {
  const uint32_t n = Size(e);
  for (uint32_t i = 0; i < n; i++) {
    const PathRec& r = At(e, i);
    if (r.path_id == path_id && PeerOf(r) == peer) return i;
  }
  return kNone;
}

bool EntryStore::SourcesBelow(uint32_t peer, uint64_t gen, std::vector<bool>* drop) const {
  drop->assign(sources_.size(), false);
  bool any = false;
  for (size_t i = 0; i < sources_.size(); i++) {
    if (sources_[i].peer == peer && sources_[i].gen < gen) {
      (*drop)[i] = true;
      any = true;
    }
  }
  return any;
}

size_t EntryStore::MemoryBytes() const {
  size_t b = slots_.capacity() * sizeof(Slot) + free_.capacity() * sizeof(uint32_t);
  for (const Slot& s : slots_) {
    if (s.n > 1) b += MoreCap(s.n - 1) * sizeof(PathRec);
  }
  // Dictionaries: vectors plus about 40 bytes per hash node and bucket.
  b += addrs_.capacity() * sizeof(IPAddr) + addr_ids_.size() * 48;
  b += sources_.capacity() * sizeof(Source) + source_ids_.size() * 48;
  return b;
}

}  // namespace detail

using detail::EntryStore;
using detail::WithKey;

Trie::Trie() : impl_(std::make_unique<Impl>()) {}
Trie::~Trie() = default;
Trie::Trie(Trie&&) noexcept = default;
Trie& Trie::operator=(Trie&&) noexcept = default;

Trie::Impl& Trie::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

void Trie::Insert(const IPPrefix& p, Entry e) {
  if (e.Paths.empty()) {
    Delete(p);
    return;
  }
  Impl& im = impl();
  WithKey(p, [&](const auto& k, int len) {
    bool inserted;
    uint32_t* v = im.Of(k).Insert(k, len, EntryStore::kNone, &inserted);
    if (!inserted) im.entries.Free(*v);
    const uint32_t id = im.entries.New(im.entries.Encode(e.Paths[0]));
    for (size_t i = 1; i < e.Paths.size(); i++)
      im.entries.Append(id, im.entries.Encode(e.Paths[i]));
    *v = id;
  });
}

void Trie::Append(const IPPrefix& p, const Path& path) {
  Impl& im = impl();
  WithKey(p, [&](const auto& k, int len) {
    bool inserted;
    uint32_t* v = im.Of(k).Insert(k, len, EntryStore::kNone, &inserted);
    const detail::PathRec r = im.entries.Encode(path);
    if (inserted) {
      *v = im.entries.New(r);
    } else {
      im.entries.Append(*v, r);
    }
  });
}

std::optional<Entry> Trie::Get(const IPPrefix& p) const {
  std::optional<Entry> out;
  if (!impl_) return out;
  WithKey(p, [&](const auto& k, int len) {
    if (const uint32_t* v = impl_->Of(k).Find(k, len)) {
      out.emplace();
      impl_->entries.DecodeEntry(*v, &out->Paths);
    }
  });
  return out;
}

bool Trie::Delete(const IPPrefix& p) {
  bool found = false;
  if (!impl_) return found;
  WithKey(p, [&](const auto& k, int len) {
    uint32_t old;
    if (impl_->Of(k).Erase(k, len, &old)) {
      impl_->entries.Free(old);
      found = true;
    }
  });
  return found;
}

std::optional<Entry> Trie::LongestMatch(const IPPrefix& p, IPPrefix* matched) const {
  std::optional<Entry> out;
  if (!impl_) return out;
  WithKey(p, [&](const auto& k, int len) {
    int mlen;
    uint32_t v;
    if (!impl_->Of(k).Longest(k, len, &mlen, &v)) return;
    auto mk = k;
    detail::MaskKey(mk, mlen);
    if (matched != nullptr) *matched = detail::PrefixOf(mk, mlen);
    out.emplace();
    impl_->entries.DecodeEntry(v, &out->Paths);
  });
  return out;
}

void Trie::WalkSubnets(const IPPrefix& p,
                       const std::function<bool(const IPPrefix&, const Entry&)>& visit) const {
  if (!impl_) return;
  WithKey(p, [&](const auto& k, int len) {
    impl_->Of(k).Walk(&k, len, nullptr, 0, [&](const auto& key, int l, uint32_t v) {
      Entry e;
      impl_->entries.DecodeEntry(v, &e.Paths);
      return visit(detail::PrefixOf(key, l), e);
    });
  });
}

void Trie::WalkAll(const std::function<bool(const IPPrefix&, const Entry&)>& visit) const {
  if (!impl_) return;
  bool go_on = true;
  auto each = [&](const auto& key, int l, uint32_t v) {
    Entry e;
    impl_->entries.DecodeEntry(v, &e.Paths);
    go_on = visit(detail::PrefixOf(key, l), e);
    return go_on;
  };
  impl_->v4.Walk(nullptr, 0, nullptr, 0, each);
  if (go_on) impl_->v6.Walk(nullptr, 0, nullptr, 0, each);
}

size_t Trie::Count4() const {
  return impl_ ? impl_->v4.size() : 0;
}
size_t Trie::Count6() const {
  return impl_ ? impl_->v6.size() : 0;
}

}  // namespace vizo::rib
