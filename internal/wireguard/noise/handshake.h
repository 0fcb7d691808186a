// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s as the protocol uses it: the pure
// steps of building and checking the two handshake messages and deriving
// the session keys. The callers own locking, peer lookup and indices.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "wireguard/noise/crypto.h"
#include "wireguard/noise/messages.h"
#include "wireguard/noise/tai64n.h"

namespace vintrel::wireguard::noise {

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

enum class HandshakeState { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };

// One side's static key pair.
struct Identity {
  Key priv{};
  Key pub{};
};

// The handshake state a peer keeps between the two messages.
struct Handshake {
  HandshakeState state = HandshakeState::kZeroed;
  Hash hash{};
  Hash chainKey{};
  Key presharedKey{};
  Key remoteStatic{};
  Key precomputedStaticStatic{};  // DH(own static, peer static); zero if invalid
  Key localEphemeral{};           // private
  Key remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  Tai64n lastTimestamp{};

  // Forgets the in-flight handshake (keys of the peer stay).
  void clear();
};

// What checking an initiation's static part reveals.
struct InitiationStatic {
  Key peerStatic;
  Hash hash;
  Hash chainKey;
  Key ephemeral;
};

// Builds an initiation to hs.remoteStatic; hs becomes kInitiationCreated.
// False when the peer's key gives no valid shared secret.
bool createInitiation(const Identity& me, Handshake& hs, uint32_t localIndex, const Tai64n& now, Initiation* msg);

// First half of consuming an initiation: decrypts the sender's static key.
std::optional<InitiationStatic> openInitiationStatic(const Identity& me, const Initiation& msg);
// Second half, once the peer is known: decrypts the timestamp and finishes
// the hash and chain key. False when it does not authenticate.
bool openInitiationTimestamp(InitiationStatic& st, const Key& precomputedStaticStatic, const Initiation& msg,
                             Tai64n* timestamp);
// Stores a consumed initiation in hs (kInitiationConsumed).
void acceptInitiation(Handshake& hs, const InitiationStatic& st, const Initiation& msg, const Tai64n& timestamp);

// Builds the response to a consumed initiation; hs becomes kResponseCreated.
bool createResponse(Handshake& hs, uint32_t localIndex, Response* msg);
// Checks a response against hs (kInitiationCreated) and, when it
// authenticates, moves hs to kResponseConsumed.
bool consumeResponse(const Identity& me, Handshake& hs, const Response& msg);

struct SessionKeys {
  Key send;
  Key receive;
};
// Derives the transport keys after kResponseCreated (responder) or
// kResponseConsumed (initiator) and zeroes the handshake secrets.
std::optional<SessionKeys> deriveSession(Handshake& hs, bool* isInitiator);

}  // namespace vintrel::wireguard::noise
