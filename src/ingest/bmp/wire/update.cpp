#include "ingest/bmp/wire/update.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstring>
#include <optional>

#include "ingest/bmp/wire/protocol.h"

namespace vizo::bmp::wire {

uint64_t NextSerial() {
  // Threads take serials in blocks so that decoding on several connections
  // does not contend on one counter.
  static std::atomic<uint64_t> next{1};
  constexpr uint64_t kBlock = 4096;
  thread_local uint64_t cur = 0, end = 0;
  if (cur == end) {
    cur = next.fetch_add(kBlock, std::memory_order_relaxed);
    end = cur + kBlock;
  }
  return cur++;
}

namespace {

tl::unexpected<Error> Skip(const char* text) {
  return Fail(Error::New(text));
}

// Engages an optional vector, reusing the capacity kept in `spare`.
template <typename T>
T& Engage(std::optional<T>& opt, T& spare) {
  if (!opt) opt.emplace(std::move(spare));
  return *opt;
}
// Disengages it, keeping its capacity in `spare`.
template <typename T>
void Disengage(std::optional<T>& opt, T& spare) {
  if (!opt) return;
  spare = std::move(*opt);
  spare.clear();
  opt.reset();
}

// A number from bytes a cursor already handed out whole.
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The number of AS numbers a path counts for (RFC 6793 §4.2.3, RFC 4271
// §9.1.2.2): a sequence its length, a set one, confederation segments none.
size_t PathLength(const std::vector<WireASSegment>& segs, size_t from) {
  size_t n = 0;
  for (size_t i = from; i < segs.size(); ++i) {
    if (segs[i].type == kASSequence) n += segs[i].asns.size();
    if (segs[i].type == kASSet) n += 1;
  }
  return n;
}

// Appends the segments of an already checked AS path to `segs`.
void AppendSegments(std::span<const uint8_t> raw, int width, std::vector<WireASSegment>& segs,
                    size_t& used) {
  Cursor v(raw);
  uint8_t type, count;
  while (v.u8(type) && v.u8(count)) {
    if (used == segs.size()) segs.emplace_back();
    WireASSegment& s = segs[used++];
    s.type = type;
    std::span<const uint8_t> raw_asns;
    // A checked path holds every number it counts; sized once, then filled.
    if (!v.bytes(size_t{count} * static_cast<size_t>(width), raw_asns)) {
      s.asns.clear();
      return;
    }
    s.asns.resize(count);
    const uint8_t* p = raw_asns.data();
    if (width == 4) {
      for (uint32_t& as : s.asns) {
        as = Be32(p);
        p += 4;
      }
    } else {
      for (uint32_t& as : s.asns) {
        as = uint32_t{p[0]} << 8 | p[1];
        p += 2;
      }
    }
  }
}

// The attributes field as a key that leaves out the prefixes of
// MP_REACH_NLRI and MP_UNREACH_NLRI and those two attributes' length fields
// (every other byte is kept): two fields with equal keys decode the same but
// for those prefixes. Also gives where the prefixes sit. False when the
// field does not walk cleanly; the full decode then finds what is wrong.
bool AttrKey(std::span<const uint8_t> attrs, std::vector<uint8_t>& key, size_t& key_len,
             std::span<const uint8_t>& reach, std::span<const uint8_t>& unreach) {
  reach = unreach = {};
  // The key is never longer than the field: the buffer only ever grows to
  // the longest field seen, and the key is its first key_len bytes.
  if (key.size() < attrs.size()) key.resize(attrs.size());
  uint8_t* out = key.data();
  // The key is the field with a few holes: the bytes between holes go in
  // with one copy each, so a field without MP attributes is one copy.
  const uint8_t* from = attrs.data();
  auto copy_to = [&](const uint8_t* to) {
    const size_t n = static_cast<size_t>(to - from);
    if (n > 0) std::memcpy(out, from, n);
    out += n;
  };
  Cursor c(attrs);
  bool clean = true;
  while (!c.empty()) {
    const uint8_t* start = c.rest().data();
    uint8_t flags, type;
    uint16_t len = 0;
    if (!c.u8(flags) || !c.u8(type)) {
      clean = false;
      break;
    }
    if (flags & kAttrExtLen) {
      if (!c.u16(len)) clean = false;
    } else {
      uint8_t l8 = 0;
      if (!c.u8(l8)) clean = false;
      len = l8;
    }
    std::span<const uint8_t> v;
    if (!clean || !c.bytes(len, v)) {
      clean = false;
      break;
    }
    if (type != kAttrMPReach && type != kAttrMPUnreach) continue;
    // AFI, SAFI and for MP_REACH_NLRI the next hop with its length and the
    // reserved byte: the part before the prefixes, self-delimiting, so the
    // key stays unambiguous without the length field.
    size_t fixed = 3;
    if (type == kAttrMPReach) {
      if (v.size() < 4) {
        clean = false;
        break;
      }
      fixed = 5 + size_t{v[3]};
    }
    if (v.size() < fixed) {
      clean = false;
      break;
    }
    copy_to(start + 2);  // up to this attribute's flags and type
    from = v.data();     // its length field left out
    copy_to(v.data() + fixed);
    from = v.data() + v.size();  // and its prefixes
    (type == kAttrMPReach ? reach : unreach) = v.subspan(fixed);
  }
  // A field that does not walk cleanly gets no key that is used.
  if (clean) copy_to(attrs.data() + attrs.size());
  key_len = static_cast<size_t>(out - key.data());
  return clean;
}

}  // namespace

bool UpdateDecoder::reusable(bool keyed, const UpdateHint& hint, bool nlri_empty) const {
  return keyed && memo_.valid && memo_.as4 == hint.as4 && memo_.post_policy == hint.post_policy &&
         memo_.nlri_empty == nlri_empty && key_len_ == memo_key_len_ &&
         (key_len_ == 0 || std::memcmp(key_.data(), memo_key_.data(), key_len_) == 0);
}

Status UpdateDecoder::decodeAttributes(std::span<const uint8_t> attrs, AttrState& st, Action& worst,
                                       int& withdraw_attr) {
  std::bitset<256> seen;
  Cursor c(attrs);
  while (!c.empty()) {
    uint8_t flags, type;
    uint16_t len;
    Cursor v;
    bool header = c.u8(flags) && c.u8(type);
    if (header && (flags & kAttrExtLen)) {
      header = c.u16(len);
    } else if (header) {
      uint8_t l8;
      header = c.u8(l8);
      len = l8;
    }
    if (!header || !c.take(len, v)) {
      // RFC 7606 §4: an attribute overrunning the attributes field. The
      // total length still locates the NLRI, so its routes are withdrawn.
      if (worst < Action::kTreatAsWithdraw) withdraw_attr = kAttrOverrun;
      worst = std::max(worst, Action::kTreatAsWithdraw);
      break;
    }
    if (seen[type]) {
      // RFC 7606 §3.g: repeated MP attributes make the UPDATE unusable;
      // later copies of any other attribute are discarded.
      if (type == kAttrMPReach || type == kAttrMPUnreach) {
        return Skip("bmp: repeated MP_REACH_NLRI or MP_UNREACH_NLRI");
      }
      ++stats_.attribute_discard;
      continue;
    }
    seen.set(type);
    Action a = DecodeAttribute(flags, type, v, st);
    if (a == Action::kSessionReset) return Skip("bmp: malformed MP_REACH_NLRI or MP_UNREACH_NLRI");
    if (a == Action::kAttributeDiscard) ++stats_.attribute_discard;
    if (a == Action::kTreatAsWithdraw && worst < a) withdraw_attr = type;
    worst = std::max(worst, a);
  }
  return Ok();
}

Status UpdateDecoder::decideBlock(Block& b, int afi_index, const UpdateHint& hint) {
  b.add_path = false;
  if (b.empty()) return Ok();
  Encoding e = DecideEncoding(b.bytes, b.addr_len == 4 ? 32 : 128, keys_);
  // RFC 7606 §5.3: NLRI that cannot be parsed leaves nothing to withdraw.
  if (e == Encoding::kInvalid) return Skip("bmp: malformed NLRI");
  b.add_path = e == Encoding::kAddPath;
  ++(b.add_path ? stats_.blocks_add_path : stats_.blocks_plain);
  if (b.add_path != hint.add_path[static_cast<size_t>(afi_index)]) {
    ++stats_.blocks_against_negotiated;
  }
  return Ok();
}

Result<DecodedUpdate> UpdateDecoder::Decode(std::span<const uint8_t> body, const UpdateHint& hint) {
  Cursor c(body);
  uint16_t withdrawn_len, attrs_len;
  Cursor withdrawn, attrs;
  // RFC 7606 §4: lengths that do not add up leave no field locatable.
  if (!c.u16(withdrawn_len) || !c.take(withdrawn_len, withdrawn) || !c.u16(attrs_len) ||
      !c.take(attrs_len, attrs)) {
    ++stats_.skipped;
    return Skip("bmp: UPDATE lengths exceed the message");
  }
  std::span<const uint8_t> reach, unreach;
  const bool keyed = AttrKey(attrs.rest(), key_, key_len_, reach, unreach);
  const bool nlri_empty = c.rest().empty();
  const bool reuse = reusable(keyed, hint, nlri_empty);
  // Made only when the set is decoded afresh: a reused one needs none.
  std::optional<AttrState> fresh;
  Shape shape;
  if (reuse) {
    shape = memo_.shape;
  } else {
    memo_.valid = false;
    AttrState& st = fresh.emplace();
    st.as4 = hint.as4;
    const uint64_t discards = stats_.attribute_discard;
    if (auto s = decodeAttributes(attrs.rest(), st, shape.worst, shape.withdraw_attr); !s) {
      ++stats_.skipped;
      return tl::unexpected(s.error());
    }
    shape.discards = stats_.attribute_discard - discards;
    shape.as_path_fallback = st.as_path_fallback;
    shape.has_mp_reach = st.has_mp_reach;
    shape.mp_reach_unicast = st.mp_reach_unicast;
    shape.mp_reach_addr_len = st.mp_reach_addr_len;
    shape.mp_unreach_unicast = st.mp_unreach_unicast;
    shape.mp_unreach_addr_len = st.mp_unreach_addr_len;
    reach = st.mp_reach_nlri;
    unreach = st.mp_unreach_nlri;
  }
  if (shape.as_path_fallback) ++stats_.as_path_other_width;
  if (reuse) stats_.attribute_discard += shape.discards;

  DecodedUpdate u;
  u.withdrawn = {withdrawn.rest(), 4, false};
  u.nlri = {c.rest(), 4, false};
  if (shape.mp_unreach_unicast) u.mp_unreach = {unreach, shape.mp_unreach_addr_len, false};
  if (shape.mp_reach_unicast) u.mp_reach = {reach, shape.mp_reach_addr_len, false};
  for (Block* b : {&u.withdrawn, &u.mp_unreach, &u.nlri, &u.mp_reach}) {
    if (auto s = decideBlock(*b, b->addr_len == 4 ? 0 : 1, hint); !s) {
      ++stats_.skipped;
      return tl::unexpected(s.error());
    }
  }

  // RFC 4724 §2: End-of-RIB is an UPDATE with nothing in it for IPv4
  // unicast, and one whose only content is an empty MP_UNREACH_NLRI for other
  // families (we also accept IPv4 in that form).
  if (u.withdrawn.empty() && u.nlri.empty() && !shape.has_mp_reach) {
    if (attrs.rest().empty()) {
      u.end_of_rib = 4;
    } else if (shape.mp_unreach_unicast && u.mp_unreach.empty()) {
      u.end_of_rib = shape.mp_unreach_addr_len == 4 ? 4 : 6;
    }
  }
  u.treat_as_withdraw = shape.worst >= Action::kTreatAsWithdraw;
  if (u.treat_as_withdraw) u.withdraw_attr = shape.withdraw_attr;
  if (u.treat_as_withdraw) ++stats_.treat_as_withdraw;
  if (reuse) {
    attrs_.serial = NextSerial();  // still one per UPDATE, as sinks expect
    attrs_.path_id = 0;            // callers set it per prefix
    ++stats_.attrs_reused;
  } else {
    buildAttrs(*fresh, u, hint.post_policy);
    if (keyed && !mp_next_hop_pending_) {
      memo_ = Memo{true, hint.as4, hint.post_policy, nlri_empty, shape};
      memo_key_.swap(key_);
      memo_key_len_ = key_len_;
    }
  }
  ++stats_.updates;
  return u;
}

void UpdateDecoder::buildASPath(const AttrState& st) {
  std::vector<WireASSegment>& segs = Engage(attrs_.as_path, spare_segments_);
  size_t used = 0;
  AppendSegments(st.as_path, st.as_path_4octet ? 4 : 2, segs, used);
  segs.resize(used);
  // RFC 6793 §4.2.3: a 2-octet AS_PATH is completed by AS4_PATH. A 4-octet
  // one already holds the true numbers, and an AS4_PATH beside it is stale.
  if (st.as_path_4octet || !st.has_as4_path) return;
  size_t path_len = PathLength(segs, 0);
  size_t first_as4 = segs.size();
  AppendSegments(st.as4_path, 4, segs, used);
  segs.resize(used);
  size_t as4_len = PathLength(segs, first_as4);
  if (path_len < as4_len) {
    // AS4_PATH longer than AS_PATH: ignore AS4_PATH.
    segs.resize(first_as4);
    return;
  }
  // Keep as many leading AS numbers of AS_PATH as AS4_PATH lacks, cutting a
  // sequence where needed; confederation segments go along while they lead
  // or follow a kept segment. Then AS4_PATH follows.
  size_t need = path_len - as4_len;
  size_t keep = 0;
  for (; keep < first_as4; ++keep) {
    WireASSegment& s = segs[keep];
    if (s.type == kASConfedSequence || s.type == kASConfedSet) continue;
    if (need == 0) break;
    if (s.type == kASSet) {
      need -= 1;
    } else {
      size_t take = std::min(need, s.asns.size());
      s.asns.resize(take);
      need -= take;
    }
  }
  segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(keep),
             segs.begin() + static_cast<std::ptrdiff_t>(first_as4));
}

void UpdateDecoder::buildAttrs(const AttrState& st, const DecodedUpdate& u, bool post_policy) {
  attrs_.serial = attrs_.built = NextSerial();
  attrs_.path_id = 0;
  attrs_.post_policy = post_policy;

  // A path without AS_PATH has no AS4_PATH to complete either (RFC 6793 §4.2.3).
  if (st.has_as_path) {
    buildASPath(st);
  } else {
    Disengage(attrs_.as_path, spare_segments_);
  }

  if (st.has_communities) {
    auto& v = Engage(attrs_.communities, spare_communities_);
    // The attribute's check made its length a multiple of 4.
    v.resize(st.communities.size() / 4);
    const uint8_t* p = st.communities.data();
    for (uint32_t& x : v) {
      x = Be32(p);
      p += 4;
    }
  } else {
    Disengage(attrs_.communities, spare_communities_);
  }

  if (st.has_large) {
    auto& v = Engage(attrs_.large_communities, spare_large_);
    // The attribute's check made its length a multiple of 12.
    v.resize(st.large.size() / 12);
    const uint8_t* p = st.large.data();
    for (auto& x : v) {
      for (uint32_t& w : x) {
        w = Be32(p);
        p += 4;
      }
    }
  } else {
    Disengage(attrs_.large_communities, spare_large_);
  }

  mp_next_hop_pending_ = false;
  if (st.has_origin || st.has_next_hop || st.has_med || st.has_local_pref || st.mp_reach_unicast) {
    WireBasic b;
    b.origin = st.origin;
    b.med = st.med;
    b.local_pref = st.local_pref;
    if (st.has_next_hop) b.next_hop = st.next_hop;
    // The NLRI field's routes use NEXT_HOP, MP_REACH_NLRI's its own next hop
    // (RFC 4760 §3). Start with the one for the routes reported first.
    if (st.mp_reach_unicast) {
      if (u.nlri.empty()) {
        b.next_hop = st.mp_next_hop;
      } else if (b.next_hop != std::optional<IPAddr>(st.mp_next_hop)) {
        mp_next_hop_pending_ = true;
        mp_next_hop_ = st.mp_next_hop;
      }
    }
    attrs_.basic = b;
  } else {
    attrs_.basic.reset();
  }
}

void UpdateDecoder::UseMPReachNextHop() {
  if (!mp_next_hop_pending_ || !attrs_.basic) return;
  mp_next_hop_pending_ = false;
  attrs_.basic->next_hop = mp_next_hop_;
  attrs_.serial = NextSerial();
}

}  // namespace vizo::bmp::wire
