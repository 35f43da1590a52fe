#include "rpki/vrp_set.h"

extern "C" {
#include <rtrlib/rtrlib.h>
}

#include <cstdlib>

namespace vizo::rpki {
namespace {

lrtr_ip_addr ToLib(const IPAddr& a) {
  lrtr_ip_addr out{};
  if (a.Is4()) {
    out.ver = LRTR_IPV4;
    out.u.addr4.addr = a.V4();
    return out;
  }
  out.ver = LRTR_IPV6;
  const auto& b = a.As16();
  for (int i = 0; i < 4; i++) {
    out.u.addr6.addr[i] = uint32_t{b[4 * i]} << 24 | uint32_t{b[4 * i + 1]} << 16 |
                          uint32_t{b[4 * i + 2]} << 8 | uint32_t{b[4 * i + 3]};
  }
  return out;
}

VRP FromLib(const pfx_record& r) {
  IPAddr a;
  if (r.prefix.ver == LRTR_IPV4) {
    a = IPAddr::From4(r.prefix.u.addr4.addr);
  } else {
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < 16; i++) {
      b[i] = static_cast<uint8_t>(r.prefix.u.addr6.addr[i / 4] >> (24 - 8 * (i % 4)));
    }
    a = IPAddr::From16(b);
  }
  return VRP{IPPrefix::From(a, r.min_len), r.max_len, r.asn};
}

// Whether a covering VRP makes the route valid under our rules.
bool Matches(uint32_t vrp_asn, uint8_t vrp_max, int route_bits, std::optional<uint32_t> origin) {
  return origin && *origin != 0 && vrp_asn == *origin && route_bits <= vrp_max;
}

}  // namespace

struct VRPSet::Table {
  // Written only while Build runs; afterwards only read, which the trie's own
  // reader lock allows from many threads at once.
  mutable pfx_table t;
  Table() { pfx_table_init(&t, nullptr); }
  ~Table() { pfx_table_free(&t); }
};

std::string_view StateName(State s) {
  switch (s) {
    case State::kValid:
      return "valid";
    case State::kInvalid:
      return "invalid";
    case State::kNotFound:
      break;
  }
  return "not-found";
}

std::optional<State> ParseState(std::string_view s) {
  if (s == "valid") return State::kValid;
  if (s == "invalid") return State::kInvalid;
  if (s == "not-found") return State::kNotFound;
  return std::nullopt;
}

VRP VRPSet::FromRecord(const void* r) {
  return FromLib(*static_cast<const pfx_record*>(r));
}

VRPSet::VRPSet() : table_(std::make_unique<Table>()) {}
VRPSet::~VRPSet() = default;

std::shared_ptr<const VRPSet> VRPSet::Empty() {
  static const std::shared_ptr<const VRPSet> empty(new VRPSet());
  return empty;
}

std::shared_ptr<const VRPSet> VRPSet::Build(std::span<const VRP> vrps) {
  std::shared_ptr<VRPSet> set(new VRPSet());
  for (const VRP& v : vrps) {
    if (!v.Prefix.IsValid() || !v.Prefix.IsCanonical()) continue;
    const int width = v.Prefix.Addr().Is4() ? 32 : 128;
    if (v.MaxLength < v.Prefix.Bits() || v.MaxLength > width) continue;
    pfx_record r{};
    r.asn = v.ASN;
    r.prefix = ToLib(v.Prefix.Addr());
    r.min_len = static_cast<uint8_t>(v.Prefix.Bits());
    r.max_len = v.MaxLength;
    r.socket = nullptr;
    if (pfx_table_add(&set->table_->t, &r) != PFX_SUCCESS) continue;  // a duplicate
    (v.Prefix.Addr().Is4() ? set->count4_ : set->count6_)++;
  }
  return set;
}

State VRPSet::Validate(const IPPrefix& route, std::optional<uint32_t> origin) const {
  const IPPrefix p = route.Masked();
  const lrtr_ip_addr addr = ToLib(p.Addr());
  const auto bits = static_cast<uint8_t>(p.Bits());
  // RTRlib already refuses to let an AS 0 VRP match (RFC 7607), but that is
  // its choice, not its contract: without a real origin only "covered" is
  // taken from it.
  pfxv_state lib = BGP_PFXV_STATE_NOT_FOUND;
  const uint32_t asn = origin.value_or(0);
  if (pfx_table_validate(&table_->t, asn, &addr, bits, &lib) != PFX_SUCCESS) {
    return State::kNotFound;
  }
  if (lib == BGP_PFXV_STATE_NOT_FOUND) return State::kNotFound;
  if (asn == 0) return State::kInvalid;
  return lib == BGP_PFXV_STATE_VALID ? State::kValid : State::kInvalid;
}

Explanation VRPSet::Explain(const IPPrefix& route, std::optional<uint32_t> origin) const {
  const IPPrefix p = route.Masked();
  const lrtr_ip_addr addr = ToLib(p.Addr());
  const auto bits = static_cast<uint8_t>(p.Bits());
  pfx_record* reasons = nullptr;
  unsigned int n = 0;
  pfxv_state lib = BGP_PFXV_STATE_NOT_FOUND;
  Explanation out;
  // The library stops collecting at the first VRP that matches; asking for
  // AS 0, which nothing matches, makes it report every covering VRP.
  if (pfx_table_validate_r(&table_->t, &reasons, &n, 0, &addr, bits, &lib) == PFX_SUCCESS) {
    for (unsigned int i = 0; i < n; i++) {
      const pfx_record& r = reasons[i];
      (Matches(r.asn, r.max_len, p.Bits(), origin) ? out.matched : out.unmatched)
          .push_back(FromLib(r));
    }
  }
  std::free(reasons);
  out.state = !out.matched.empty()     ? State::kValid
              : !out.unmatched.empty() ? State::kInvalid
                                       : State::kNotFound;
  return out;
}

}  // namespace vizo::rpki
