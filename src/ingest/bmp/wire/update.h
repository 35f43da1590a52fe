// UpdateDecoder: one BGP UPDATE (RFC 4271 §4.3, RFC 4760, RFC 6793, RFC 7911,
// RFC 4724) into the records of records.h.
//
// Decode reads the whole UPDATE before anything is reported: the attributes
// through the table in attrs.h, then each NLRI block's encoding (nlri.h).
// Its result is one of
//   - an error: the UPDATE is skipped whole (RFC 7606 "session reset", or a
//     structure that cannot be read at all); nothing was announced;
//   - a DecodedUpdate with the four NLRI blocks, already checked, and the
//     treat-as-withdraw verdict (RFC 7606 §2): then every announcement is to
//     be reported as a withdrawal.
// The attribute set is decoded once per UPDATE into Attrs(), with a fresh
// serial, and shared by all its prefixes; callers set path_id per prefix.
//
// An UPDATE whose attributes equal the previous UPDATE's, but for the
// prefixes inside MP_REACH_NLRI and MP_UNREACH_NLRI, under the same hint,
// keeps Attrs() as it is but for a fresh serial, without decoding them again:
// a table dump sends each prefix in a message of its own, and consecutive
// prefixes often share their attributes. The NLRI blocks are decided afresh. Not when the previous
// UPDATE had a separate MP_REACH_NLRI next hop (UseMPReachNextHop changed
// Attrs() after it was built).
//
// Allocation: Attrs() and the decoder's scratch keep their capacity between
// UPDATEs, so a stream of similar UPDATEs decodes without heap allocation.
// Not thread-safe; one decoder per connection.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "ingest/bmp/wire/attrs.h"
#include "ingest/bmp/wire/nlri.h"
#include "ingest/bmp/wire/records.h"

namespace vizo::bmp::wire {

// What the listener knows of the session that carried the UPDATE.
struct UpdateHint {
  bool as4 = true;  // AS numbers in AS_PATH are 4 bytes (A flag clear, 4-octet session)
  std::array<bool, 2> add_path{};  // negotiated ADD-PATH, IPv4 / IPv6 unicast
  bool post_policy = false;
};

struct Block {
  std::span<const uint8_t> bytes;
  uint8_t addr_len = 4;  // 4: IPv4 sink, 16: IPv6 sink
  bool add_path = false;
  bool empty() const { return bytes.empty(); }
};

struct DecodedUpdate {
  Block withdrawn;   // the withdrawn routes field (IPv4)
  Block mp_unreach;  // MP_UNREACH_NLRI prefixes, when IPv4/IPv6 unicast
  Block nlri;        // the NLRI field (IPv4)
  Block mp_reach;    // MP_REACH_NLRI prefixes, when IPv4/IPv6 unicast
  bool treat_as_withdraw = false;
  // Why treat_as_withdraw: the type code of the first attribute whose
  // malformation called for it, or kAttrOverrun; -1 otherwise.
  int withdraw_attr = -1;
  int end_of_rib = 0;  // 4 or 6 when the UPDATE is an End-of-RIB marker
};

// An attribute's length ran past the path attributes field (RFC 7606 §4).
inline constexpr int kAttrOverrun = 256;

// Counters over the decoder's life, for diagnostics.
struct DecodeStats {
  uint64_t updates = 0;                    // decoded successfully
  uint64_t skipped = 0;                    // errors: UPDATE dropped whole
  uint64_t treat_as_withdraw = 0;          // UPDATEs whose announcements became withdrawals
  uint64_t attribute_discard = 0;          // attributes ignored as malformed
  uint64_t as_path_other_width = 0;        // AS_PATHs that parsed only with the other AS width
  uint64_t blocks_add_path = 0;            // non-empty blocks decoded with path identifiers
  uint64_t blocks_plain = 0;               // non-empty blocks decoded without
  uint64_t blocks_against_negotiated = 0;  // of those, decoded against the negotiated mode
  uint64_t attrs_reused = 0;               // UPDATEs that reused the previous attribute set
};

class UpdateDecoder {
 public:
  // Decodes the UPDATE body (the bytes after the 19-byte BGP header).
  Result<DecodedUpdate> Decode(std::span<const uint8_t> body, const UpdateHint& hint);

  // The attribute set of the last successful Decode, as it applies to the
  // NLRI field. Valid until the next Decode.
  WireAttrs& Attrs() { return attrs_; }
  // Switches Attrs() to the MP_REACH_NLRI next hop, with a fresh serial when
  // that changes it. Call before reporting the mp_reach block.
  void UseMPReachNextHop();

  const DecodeStats& Stats() const { return stats_; }

 private:
  Status decodeAttributes(std::span<const uint8_t> attrs, AttrState& st, Action& worst,
                          int& withdraw_attr);
  Status decideBlock(Block& b, int afi_index, const UpdateHint& hint);
  bool reusable(bool keyed, const UpdateHint& hint, bool nlri_empty) const;
  void buildAttrs(const AttrState& st, const DecodedUpdate& u, bool post_policy);
  void buildASPath(const AttrState& st);

  WireAttrs attrs_;
  // Capacity kept while an optional attribute is absent.
  std::vector<WireASSegment> spare_segments_;
  std::vector<uint32_t> spare_communities_;
  std::vector<std::array<uint32_t, 3>> spare_large_;
  std::vector<PrefixKey> keys_;
  bool mp_next_hop_pending_ = false;
  IPAddr mp_next_hop_;
  DecodeStats stats_;

  // What decides the NLRI blocks and the verdicts: from the attribute walk,
  // or kept from the previous UPDATE.
  struct Shape {
    bool has_mp_reach = false;
    bool mp_reach_unicast = false;
    uint8_t mp_reach_addr_len = 0;
    bool mp_unreach_unicast = false;
    uint8_t mp_unreach_addr_len = 0;
    Action worst = Action::kAccept;
    int withdraw_attr = -1;  // see DecodedUpdate
    uint64_t discards = 0;   // attributes discarded as malformed
    bool as_path_fallback = false;
  };
  // The previous UPDATE's attributes, for reuse.
  struct Memo {
    bool valid = false;
    bool as4 = true;
    bool post_policy = false;
    bool nlri_empty = false;  // its NLRI field was empty (it picks the first next hop)
    Shape shape;
  };
  Memo memo_;
  std::vector<uint8_t> memo_key_, key_;  // keys in their first *_len_ bytes
  size_t memo_key_len_ = 0, key_len_ = 0;
};

// A process-wide unique, never zero, attribute-set serial.
uint64_t NextSerial();

}  // namespace vizo::bmp::wire
