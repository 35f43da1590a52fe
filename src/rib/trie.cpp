/*
 * Forwards each call to an Impl that keeps one prefix index per address family, plus slots and a
 * path dictionary that both families share. WithKey turns a prefix into a key of its family and
 * runs the lambda on it; results leave through captured locals, whose initial values are the
 * answer when nothing is found. Writers encode paths into records held by slots, and readers
 * decode a slot into a fresh Entry.
 */
#include "rib/trie.h"

#include <utility>

#include "rib/entries.h"

namespace vizo::rib {

using detail::PathDict;
using detail::Slot;
using detail::WithKey;

Trie::Trie() : impl_(std::make_unique<Impl>()) {}
Trie::~Trie() = default;
Trie::Trie(Trie&&) noexcept = default;
Trie& Trie::operator=(Trie&&) noexcept = default;

// Writers that store come through here, so a moved-from Trie can be filled again; the other
// methods test impl_ and treat null as empty.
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
    // Encoded before the insert because a new slot is created already holding its first path.
    const detail::PathRec first = im.dict.Encode(e.Paths[0]);
    Slot* s = im.Insert(k, len, first, &inserted);
    if (!inserted) {
      // The old slot's contents must be released before the assignment overwrites the slot that
      // refers to them.
      im.slots.Release(*s);
      *s = detail::MakeSlot(first);
    }
    // Starts at 1 since path 0 is in the slot: of three paths, 1 and 2 are appended, keeping their
    // order.
    for (size_t i = 1; i < e.Paths.size(); i++) im.slots.Append(*s, im.dict.Encode(e.Paths[i]));
  });
}

void Trie::Append(const IPPrefix& p, const Path& path) {
  Impl& im = impl();
  WithKey(p, [&](const auto& k, int len) {
    const detail::PathRec r = im.dict.Encode(path);
    bool inserted;
    Slot* s = im.Insert(k, len, r, &inserted);
    // A newly created slot already holds r; appending here too would store the path twice.
    if (!inserted) im.slots.Append(*s, r);
  });
}

std::optional<Entry> Trie::Get(const IPPrefix& p) const {
  std::optional<Entry> out;
  if (!impl_) return out;
  WithKey(p, [&](const auto& k, int len) {
    if (const Slot* s = impl_->Find(k, len)) {
      out.emplace();
      impl_->dict.DecodeEntry(impl_->slots, *s, &out->Paths);
    }
  });
  return out;
}

size_t Trie::PathCount(const IPPrefix& p) const {
  size_t n = 0;
  if (!impl_) return n;
  WithKey(p, [&](const auto& k, int len) {
    if (const Slot* s = impl_->Find(k, len)) n = impl_->slots.Count(*s);
  });
  return n;
}

bool Trie::Delete(const IPPrefix& p) {
  bool found = false;
  if (!impl_) return found;
  WithKey(p, [&](const auto& k, int len) { found = impl_->Erase(k, len); });
  return found;
}

std::optional<Entry> Trie::LongestMatch(const IPPrefix& p, IPPrefix* matched) const {
  std::optional<Entry> out;
  if (!impl_) return out;
  WithKey(p, [&](const auto& k, int len) {
    int mlen;
    const uint32_t* id = impl_->Of(k).Longest(k, len, &mlen);
    if (id == nullptr) return;
    const Slot* s = &impl_->slots[*id];
    auto mk = k;
    detail::MaskKey(mk, mlen);
    if (matched != nullptr) *matched = detail::PrefixOf(mk, mlen);
    out.emplace();
    impl_->dict.DecodeEntry(impl_->slots, *s, &out->Paths);
  });
  return out;
}

void Trie::WalkSubnets(const IPPrefix& p,
                       const std::function<bool(const IPPrefix&, const Entry&)>& visit) const {
  if (!impl_) return;
  WithKey(p, [&](const auto& k, int len) {
    impl_->Of(k).Walk(&k, len, nullptr, 0, [&](const auto& key, int l, uint32_t id) {
      Entry e;
      impl_->dict.DecodeEntry(impl_->slots, impl_->slots[id], &e.Paths);
      return visit(detail::PrefixOf(key, l), e);
    });
  });
}

void Trie::WalkAll(const std::function<bool(const IPPrefix&, const Entry&)>& visit) const {
  if (!impl_) return;
  // Carries a visitor's stop out of the IPv4 walk, so that the IPv6 walk does not start after it.
  bool go_on = true;
  auto each = [&](const auto& key, int l, uint32_t id) {
    Entry e;
    impl_->dict.DecodeEntry(impl_->slots, impl_->slots[id], &e.Paths);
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
