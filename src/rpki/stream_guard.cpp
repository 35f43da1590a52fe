#include "rpki/stream_guard.h"

namespace vizo::rpki {
namespace {

// PDU types (RFC 8210 §5).
constexpr uint8_t kSerialQuery = 1;
constexpr uint8_t kResetQuery = 2;
constexpr uint8_t kCacheResponse = 3;
constexpr uint8_t kIPv4Prefix = 4;
constexpr uint8_t kIPv6Prefix = 6;
constexpr uint8_t kEndOfData = 7;
constexpr uint8_t kCacheReset = 8;
constexpr uint8_t kRouterKey = 9;
constexpr uint8_t kErrorReport = 10;

uint32_t Length(const uint8_t* h) {
  return uint32_t{h[4]} << 24 | uint32_t{h[5]} << 16 | uint32_t{h[6]} << 8 | h[7];
}

}  // namespace

void StreamGuard::Reset() {
  *this = StreamGuard(max_records_);
}

void StreamGuard::OnSent(std::span<const uint8_t> bytes, int64_t held) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (out_left_ > 0) {
      const size_t n = std::min<size_t>(out_left_, bytes.size() - i);
      out_left_ -= static_cast<uint32_t>(n);
      i += n;
      continue;
    }
    // RTRlib hands each PDU it sends to one send call, whole or from its
    // start, so a PDU's header is always in one piece here.
    if (bytes.size() - i < 8) return;
    const uint8_t type = bytes[i + 1];
    const uint32_t len = Length(&bytes[i]);
    if (type == kSerialQuery || type == kResetQuery) {
      in_transfer_ = true;
      announced_ = 0;
      base_ = type == kSerialQuery ? held : 0;
    }
    if (len < 8) return;
    out_left_ = len;
  }
}

// Refused at the record that goes over, wherever the read that brought it
// was cut, so RTRlib never holds more than the cap of a transfer.
void StreamGuard::Announce() {
  announced_++;
  if (base_ + announced_ > max_records_) over_cap_ = true;
}

void StreamGuard::OnHeader() {
  type_ = header_[1];
  const uint32_t len = Length(header_);
  if (len < 8 || len > kMaxPDU) {
    lost_ = true;
    return;
  }
  body_left_ = len - 8;
  body_seen_ = 0;
  switch (type_) {
    case kCacheResponse:
      in_transfer_ = true;
      announced_ = 0;
      break;
    case kRouterKey:
      // Its flags sit in the header.
      if (header_[2] & 1) Announce();
      break;
    case kEndOfData:
    case kCacheReset:
    case kErrorReport:
      in_transfer_ = false;
      break;
    default:
      break;
  }
}

bool StreamGuard::OnReceived(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size() && !lost_ && !over_cap_;) {
    if (body_left_ == 0) {
      header_[header_fill_++] = bytes[i++];
      if (header_fill_ == 8) {
        header_fill_ = 0;
        OnHeader();
      }
      continue;
    }
    // The announce flag is a prefix PDU's first byte after the header.
    if (body_seen_ == 0 && (type_ == kIPv4Prefix || type_ == kIPv6Prefix) && (bytes[i] & 1)) {
      Announce();
    }
    const size_t n = std::min<size_t>(body_left_, bytes.size() - i);
    body_left_ -= static_cast<uint32_t>(n);
    body_seen_ += static_cast<uint32_t>(n);
    i += n;
    if (body_left_ == 0 && type_ == kEndOfData) in_transfer_ = false;
  }
  return !lost_ && !over_cap_;
}

}  // namespace vizo::rpki
