// StreamGuard: watches the bytes of one RTR session (RFC 8210 §5) as RTRlib
// writes and reads them, so that limits RTRlib does not have are enforced
// below it, at the transport.
//
// RTRlib keeps every Prefix PDU of a transfer in memory until End of Data,
// without bound, and waits up to a minute for the rest of a PDU. The guard
// frames the byte stream (it never trusts a length beyond the cap it checks,
// and only reads the type, the length and the announce flag of a PDU) and
// answers two questions for the transport:
//   - whether the transfer in progress, on top of what the cache already has
//     in RTRlib's table, announces more records than allowed (then the read
//     fails and RTRlib drops the session, its partial transfer with it);
//   - whether a read is inside a transfer or a PDU, where a stall is an error
//     after the configured timeout rather than the wait for a Serial Notify.
//
// Not thread-safe: one guard per connection, used on RTRlib's socket thread.
#pragma once

#include <cstdint>
#include <span>

namespace vizo::rpki {

class StreamGuard {
 public:
  // The longest PDU framed; RTRlib itself refuses anything much shorter.
  static constexpr uint32_t kMaxPDU = 1 << 16;

  explicit StreamGuard(int64_t max_records) : max_records_(max_records) {}

  // A new connection: nothing in flight.
  void Reset();

  // Bytes RTRlib sends. A Serial Query keeps `held`, the records the cache
  // already has in RTRlib's table, as the base of the count; a Reset Query
  // replaces them, so its base is zero.
  void OnSent(std::span<const uint8_t> bytes, int64_t held);

  // Bytes RTRlib received. False once the stream is refused: the transfer
  // went over the cap, or a header no RTR peer sends (a length below 8 or
  // above kMaxPDU) lost the framing. A refused stream stays refused until
  // Reset.
  bool OnReceived(std::span<const uint8_t> bytes);

  bool OverCap() const { return over_cap_; }
  bool LostFraming() const { return lost_; }
  // A query is unanswered, a transfer has not reached End of Data, or a PDU
  // is half read.
  bool Busy() const { return in_transfer_ || header_fill_ > 0 || body_left_ > 0; }
  int64_t Announced() const { return announced_; }

 private:
  void OnHeader();
  void Announce();

  int64_t max_records_;
  int64_t base_ = 0;
  int64_t announced_ = 0;
  bool in_transfer_ = false;
  bool over_cap_ = false;
  bool lost_ = false;

  uint8_t header_[8] = {};
  uint32_t header_fill_ = 0;
  uint32_t body_left_ = 0;
  uint32_t body_seen_ = 0;
  uint8_t type_ = 0;

  // Outgoing framing, only to see each PDU's type.
  uint32_t out_left_ = 0;
};

}  // namespace vizo::rpki
