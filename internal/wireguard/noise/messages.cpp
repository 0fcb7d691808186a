#include "wireguard/noise/messages.h"

namespace vintrel::wireguard::noise {

base::Result<MessageType> messageType(std::span<const uint8_t> d) {
  if (d.size() < 4) return base::failf("datagram of {} bytes is too short for a message", d.size());
  uint32_t t;
  std::memcpy(&t, d.data(), 4);
  size_t n = d.size();
  switch (t) {
    case kInitiation:
      if (n == kInitiationSize) return kInitiation;
      break;
    case kResponse:
      if (n == kResponseSize) return kResponse;
      break;
    case kCookieReply:
      if (n == kCookieReplySize) return kCookieReply;
      break;
    case kTransport:
      if (n >= kTransportMinSize) return kTransport;
      break;
    default:
      return base::failf("unknown message type {}", t);
  }
  return base::failf("message of type {} has a bad size of {} bytes", t, n);
}

}  // namespace vintrel::wireguard::noise
