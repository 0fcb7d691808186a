// Device signing: a signed, append-only chain of updates that names the
// trusted Ed25519 lock keys of a workspace, and node signatures by those keys
// that decide which machines a node connects to. Pure logic: no files, no
// network, no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::lock {

using Value = base::json::Value;

// ---- limits and texts ----

inline constexpr char kKeyPrefix[] = "lk:";
// Keys and signatures in one update, and keys a state trusts.
inline constexpr size_t kMaxKeys = 32;
inline constexpr size_t kMaxTrusted = 32;
inline constexpr size_t kMaxDisablementHashes = 8;
inline constexpr size_t kMaxSecretBytes = 128;
// Updates in one chain: the saved chain and a map's chain alike.
inline constexpr size_t kMaxChain = 1000;

inline constexpr char kUpdateTag[] = "velmora-lock-update:v1";
inline constexpr char kNodeTag[] = "velmora-lock-node:v1:";

inline constexpr char kGenesis[] = "genesis";
inline constexpr char kAddKey[] = "add-key";
inline constexpr char kRemoveKey[] = "remove-key";
inline constexpr char kDisable[] = "disable";

// ---- keys (keys.cpp) ----

using PublicKey = std::array<uint8_t, 32>;

// An Ed25519 key pair as RFC 8032 writes a private key: the 32-byte seed
// followed by the 32-byte public key.
struct PrivateKey {
  std::array<uint8_t, 64> bytes{};
  std::span<const uint8_t, 32> seed() const { return std::span<const uint8_t, 32>(bytes.data(), 32); }
  std::span<const uint8_t, 32> pub() const { return std::span<const uint8_t, 32>(bytes.data() + 32, 32); }
};

// A new key pair from the system's secure random source.
base::Result<PrivateKey> GenerateKey();
// The pair of a 32-byte seed.
base::Result<PrivateKey> KeyFromSeed(std::span<const uint8_t, 32> seed);
// The pair in 64 bytes; refused unless the public half is the seed's own.
base::Result<PrivateKey> PrivateFromBytes(std::span<const uint8_t> b);
// "lk:" and the standard base64 of the public half.
std::string KeyOf(const PrivateKey& k);
// The 32-byte key of a lock key text in its one canonical form.
base::Result<PublicKey> ParsePublic(std::string_view text);

// Pure Ed25519 (no pre-hash, no context) of msg; the 64-byte signature.
base::Result<std::array<uint8_t, 64>> ed25519Sign(const PrivateKey& k, std::string_view msg);
bool ed25519Verify(const PublicKey& pub, std::string_view msg, std::span<const uint8_t> sig);

// A disablement secret: 52 characters of the base32 alphabet, two
// independent random texts of 26.
base::Result<std::string> NewSecret();
// Lower-case hexadecimal SHA-256 of the secret's bytes.
std::string HashSecret(std::string_view secret);

// 64 lower-case hexadecimal digits.
bool isHex64(std::string_view s);
// A copy sorted ascending by bytes, without repeats.
std::vector<std::string> sortedSet(std::vector<std::string> l);

// ---- updates (update.cpp) ----

// A signature by a lock key: over an update's body, or over a node's key
// and machine id (a node signature).
struct Signature {
  std::string key;  // lock key text
  std::string sig;  // standard base64 of 64 bytes

  Value toJSON() const;
  // Lenient: members of the wrong type read as empty (and then never verify).
  static Signature fromJSON(const Value& v);
  bool operator==(const Signature&) const = default;
};

struct Update {
  std::string kind;
  std::vector<std::string> keys;
  std::vector<std::string> disablementHashes;
  std::string prev;
  std::string secret;
  std::vector<Signature> signatures;

  // The signed text: one line per field, each ending in "\n".
  std::string Body() const;
  // SHA-256 of the body and the signatures in key order, as 64 hex digits.
  std::string ID() const;
  // Replaces this key's signature (if any) with a new one over the body,
  // then sorts the signatures by key.
  base::Status Sign(const PrivateKey& k);
  // The first rule the update breaks on its own.
  base::Status Check() const;

  // Keys in the order kind, keys, disablementHashes, prev, secret,
  // signatures; empty ones left out.
  Value toJSON() const;
  // Strict: a member of the wrong type is an error, unknown members are
  // ignored.
  static base::Result<Update> fromJSON(const Value& v);
  bool operator==(const Update&) const = default;
};

// An unsigned genesis of the keys and the hashes of the secrets.
Update Genesis(const std::vector<std::string>& keys, const std::vector<std::string>& secrets);

// ---- trust state (state.cpp) ----

struct State {
  std::vector<std::string> keys;               // trusted, sorted
  std::vector<std::string> disablementHashes;  // of the genesis in force
  std::string head;                            // ID of the last update applied
  bool disabled = false;
  // Hashes whose secrets a "disable" put on the chain: anyone can read
  // them there, so no later genesis may take them again.
  std::vector<std::string> revealed;

  bool Enabled() const { return !keys.empty() && !disabled; }
  bool Trusts(std::string_view key) const;

  // The next state, or the refusal; this state is never changed.
  base::Result<State> Apply(const Update& u) const;
  // True only for a present signature by a trusted key that verifies over
  // the node's key and machine id, while the state is enabled.
  bool VerifyNode(const std::optional<Signature>& sig, std::string_view nodeKey, std::string_view machineId) const;

  // keys, disablementHashes, head, disabled; each left out when empty.
  Value toJSON() const;
  bool operator==(const State&) const = default;
};

// The state of a whole chain starting from the empty state.
base::Result<State> Verify(const std::vector<Update>& updates);

// ---- node signatures (node.cpp) ----

// "velmora-lock-node:v1:" + node key + machine id.
std::string nodeSigText(std::string_view nodeKey, std::string_view machineId);
base::Result<Signature> SignNode(const PrivateKey& k, std::string_view nodeKey, std::string_view machineId);
// The signature's key parses, the node key is a 32-byte key in standard
// base64 (so the text splits one way only), and the signature verifies.
bool CheckNodeSig(const Signature& s, std::string_view nodeKey, std::string_view machineId);

}  // namespace vintrel::lock
