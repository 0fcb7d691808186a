// Path discovery ("disco"): the node's disco keys, the sealed disco packet
// and the codec of its five messages. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"

namespace vintrel::disco {

// Message types.
inline constexpr uint8_t kPing = 1;
inline constexpr uint8_t kPong = 2;
inline constexpr uint8_t kEndpoints = 3;
inline constexpr uint8_t kSprayRequest = 4;
inline constexpr uint8_t kSprayGo = 5;

inline constexpr size_t kMaxEndpoints = 16;
inline constexpr size_t kMaxRanges = 8;

// Packet layout: magic (6), sender key (32), nonce (12), sealed message.
inline constexpr uint8_t kMagic[6] = {'V', 'L', 'd', 's', 'c', 0x01};
inline constexpr size_t kHeaderLen = 50;
inline constexpr size_t kTagLen = 16;

// An X25519 public key; all zero stands for "no disco key".
struct Public {
  std::array<uint8_t, 32> b{};

  bool isZero() const;
  // Standard base64 with padding.
  std::string String() const;
  auto operator<=>(const Public&) const = default;
};

using TxID = std::array<uint8_t, 12>;

// The sealing key for one pair of disco keys (AES-256-GCM). Immutable once
// made; several threads may seal and open with it at once.
class Shared {
 public:
  Shared() = default;
  explicit Shared(const std::array<uint8_t, 32>& key) : key_(key) {}
  const std::array<uint8_t, 32>& key() const { return key_; }

 private:
  std::array<uint8_t, 32> key_{};
};

// An X25519 private key.
class Key {
 public:
  Key() = default;
  explicit Key(const std::array<uint8_t, 32>& priv);

  std::string String() const;
  disco::Public Public() const { return pub_; }
  base::Result<disco::Shared> Shared(const disco::Public& peer) const;

 private:
  std::array<uint8_t, 32> priv_{};
  disco::Public pub_{};
};

base::Result<Key> GenerateKey();
base::Result<Key> ParsePrivate(std::string_view text);
base::Result<Public> ParsePublic(std::string_view text);

using PortRange = std::pair<uint16_t, uint16_t>;  // low, high

struct Message {
  uint8_t Type = 0;
  disco::TxID TxID{};
  netip::AddrPort Src;
  std::vector<netip::AddrPort> Endpoints;
  std::vector<PortRange> Ranges;
};

// Encodes a message into its plaintext form.
std::vector<uint8_t> Encode(const Message& m);
base::Result<Message> Decode(std::span<const uint8_t> b);

std::vector<uint8_t> Seal(const disco::Shared& s, const Public& sender, const Message& m);
// Seal with a given nonce instead of a fresh one: for known-answer tests.
using Nonce = std::array<uint8_t, 12>;
std::vector<uint8_t> sealWithNonce(const disco::Shared& s, const Public& sender, const Message& m,
                                   const Nonce& nonce);
base::Result<Message> Open(const disco::Shared& s, std::span<const uint8_t> pkt);

// True when the datagram is longer than the header and starts with the magic.
bool Looks(std::span<const uint8_t> pkt);
// The sender's key from a packet that Looks like disco.
Public Sender(std::span<const uint8_t> pkt);

TxID NewTxID();

}  // namespace vintrel::disco
