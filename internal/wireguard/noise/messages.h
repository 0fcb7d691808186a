// The four message formats of the protocol, as they lie on the wire (all
// integers little-endian), and the checks a received datagram must pass
// before anything reads its fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/error.h"
#include "wireguard/noise/crypto.h"

namespace vintrel::wireguard::noise {

enum MessageType : uint32_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;  // a keepalive
inline constexpr size_t kTimestampSize = 12;

struct Initiation {
  uint32_t type;  // with the three reserved zero bytes
  uint32_t sender;
  uint8_t ephemeral[32];
  uint8_t encStatic[32 + kTagSize];
  uint8_t encTimestamp[kTimestampSize + kTagSize];
  uint8_t mac1[kMacSize];
  uint8_t mac2[kMacSize];
};

struct Response {
  uint32_t type;
  uint32_t sender;
  uint32_t receiver;
  uint8_t ephemeral[32];
  uint8_t encEmpty[kTagSize];
  uint8_t mac1[kMacSize];
  uint8_t mac2[kMacSize];
};

struct CookieReply {
  uint32_t type;
  uint32_t receiver;
  uint8_t nonce[kXNonceSize];
  uint8_t encCookie[kMacSize + kTagSize];
};

struct TransportHeader {
  uint32_t type;
  uint32_t receiver;
  uint64_t counter;
};

static_assert(sizeof(Initiation) == kInitiationSize);
static_assert(sizeof(Response) == kResponseSize);
static_assert(sizeof(CookieReply) == kCookieReplySize);
static_assert(sizeof(TransportHeader) == kTransportHeaderSize);

// Where mac1 and mac2 start in the two handshake messages.
inline constexpr size_t kInitiationMac1 = offsetof(Initiation, mac1);
inline constexpr size_t kInitiationMac2 = offsetof(Initiation, mac2);
inline constexpr size_t kResponseMac1 = offsetof(Response, mac1);
inline constexpr size_t kResponseMac2 = offsetof(Response, mac2);

// The type of a received datagram when its size fits that type exactly
// (transport: at least a keepalive); an error otherwise.
base::Result<MessageType> messageType(std::span<const uint8_t> datagram);

// Copies a datagram of the right type and size into its message record.
template <class M>
base::Result<M> parseMessage(std::span<const uint8_t> datagram, MessageType want) {
  auto t = messageType(datagram);
  if (!t) return base::fail(t.error());
  if (*t != want || datagram.size() != sizeof(M)) return base::failf("message of type {} where {} was expected", uint32_t(*t), uint32_t(want));
  M m;
  std::memcpy(&m, datagram.data(), sizeof m);
  return m;
}

template <class M>
std::span<const uint8_t> asBytes(const M& m) {
  return {reinterpret_cast<const uint8_t*>(&m), sizeof m};
}

}  // namespace vintrel::wireguard::noise
