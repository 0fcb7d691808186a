// The relay protocol's wire formats, shared by the client and the test
// relay server: typed length-prefixed frames on the stream, and the
// datagrams of the UDP side path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/stream.h"
#include "netip/netip.h"
#include "relay/stream.h"

namespace vintrel::relay {

using NodeKey = std::array<uint8_t, 32>;
using SessionID = std::array<uint8_t, 16>;

// Frame types.
inline constexpr uint8_t kFrameHello = 1;
inline constexpr uint8_t kFrameWelcome = 2;
inline constexpr uint8_t kFrameError = 3;
inline constexpr uint8_t kFrameSend = 4;
inline constexpr uint8_t kFrameRecv = 5;
inline constexpr uint8_t kFrameRenewTicket = 6;
inline constexpr uint8_t kFrameKeepAlive = 7;
inline constexpr uint8_t kFramePeerGone = 8;

inline constexpr size_t kFrameHeaderLen = 5;
inline constexpr size_t kMaxPacket = 65536;
inline constexpr size_t kMaxPayload = kMaxPacket + 32;

// Side-path datagram types.
inline constexpr uint8_t kUDPBind = 0xC1;
inline constexpr uint8_t kUDPBindAck = 0xC2;
inline constexpr uint8_t kUDPSend = 0xC3;
inline constexpr uint8_t kUDPRecv = 0xC4;
inline constexpr uint8_t kUDPPeerGone = 0xC5;
inline constexpr size_t kUDPBindLen = 1 + 16 + 8;
inline constexpr size_t kUDPSendHeaderLen = 1 + 16 + 32;

inline const base::Sentinel ErrFrameTooLarge{"relay: frame too large"};

// Reads from a Stream through a 4096-byte buffer, so that bytes that came
// right behind the HTTP response stay for the frame reader.
class BufReader {
 public:
  explicit BufReader(http::Stream* s) : s_(s) {}
  base::Status readFull(std::span<uint8_t> out, std::optional<base::SteadyTime> deadline);
  // One line without its "\r\n" (or "\n"); at most 4096 bytes.
  base::Result<std::string> readLine(std::optional<base::SteadyTime> deadline);
  size_t buffered() const { return w_ - r_; }

 private:
  base::Status fill(std::optional<base::SteadyTime> deadline);
  http::Stream* s_;
  std::array<uint8_t, 4096> buf_;
  size_t r_ = 0, w_ = 0;
};

// Reads one frame into payload (its storage reused); returns the type.
// A stream that ends inside a frame gives http::ErrUnexpectedEOF.
base::Result<uint8_t> readFrame(BufReader& br, std::vector<uint8_t>& payload,
                                std::optional<base::SteadyTime> deadline);

// Appends one frame made of the payload parts to out.
base::Status appendFrame(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> a,
                         std::span<const uint8_t> b = {});

struct UDPOffer {
  uint16_t port = 0;
  SessionID sid{};
};
// A welcome payload of exactly 19 bytes starting with 1 offers a side path.
std::optional<UDPOffer> parseWelcome(std::span<const uint8_t> payload);
std::array<uint8_t, 19> makeWelcome(const UDPOffer& o);

// One datagram received on the client's side path.
struct SideDatagram {
  enum Kind { Ignore, BindAck, Packet, PeerGone } kind = Ignore;
  uint64_t nonce = 0;                // BindAck
  NodeKey key{};                     // Packet, PeerGone
  std::span<const uint8_t> packet;   // Packet: points into the datagram
};
SideDatagram parseSideDatagram(std::span<const uint8_t> d);

inline uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
inline void putBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

}  // namespace vintrel::relay
