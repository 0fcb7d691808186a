// Device signing on the node: this device's lock key, its verified copy of
// the workspace's chain, advancing that copy with each map's updates, and
// leaving out the peers no trusted lock key has signed.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/map_records.h"
#include "lock/lock.h"

namespace vintrel::client {

inline constexpr char kLockKeyFile[] = "lock-key";
inline constexpr char kLockChainFile[] = "lock.json";
// The only key a damaged chain trusts: no signature names it, so no peer
// passes.
inline constexpr char kDamagedLockKey[] = "lk:damaged";

// This device's private lock key, made and stored the first time it is
// asked for. Callers racing to make it all end with the one that stays
// stored.
base::Result<lock::PrivateKey> LockKey(const std::string& stateDir);

// "lock.json": the accepted chain.
struct lockChain {
  std::vector<lock::Update> Updates;

  base::json::Value toJSON() const;
  // Strict: a file whose updates don't read is damaged.
  static base::Result<lockChain> parse(const base::json::Value& v);
};

struct loadedChain {
  std::vector<lock::Update> updates;
  lock::State st;
};
// The saved chain and its trust state (empty when there is no file).
base::Result<loadedChain> loadLockChain(const std::string& stateDir);

// The trust state of a chain that can't be read or verified.
lock::State damagedLockState();

struct advanced {
  std::vector<lock::Update> updates;
  lock::State st;
  std::optional<base::Error> err;  // the refusal that stopped it
};
// The node's chain and state after the updates of a map's lock record.
advanced advanceLock(const std::vector<lock::Update>& saved, const std::optional<lockInfo>& info,
                     const lock::State& st);

// Node signatures that verified, so that a map's filter checks only what
// is new since the last map: an Ed25519 verification per peer per map adds
// up with hundreds of peers.
class nodeSigCache {
 public:
  // CheckNodeSig, remembered.
  bool check(const lock::Signature& s, const std::string& nodeKey, const std::string& id);

 private:
  static constexpr size_t kMax = 4096;
  std::set<std::string> good_;
};

struct lockFiltered {
  std::vector<Peer> keep;
  std::vector<std::string> lockedOut;  // names, in map order
};
// The peers a trusted lock key signed, and the names of the others; every
// peer while device signing is off.
lockFiltered lockFilter(const lock::State& st, std::vector<Peer> peers, nodeSigCache* cache = nullptr);

// The node-signature record a peer carries in the map, if any.
std::optional<lock::Signature> peerLockSig(const Peer& p);

// The device-signing part of one run of the control loop (under its mu).
struct lockState {
  bool loaded = false;
  std::vector<lock::Update> updates;
  lock::State st;
  std::string key;  // this device's lock key text; empty when unreadable
  std::vector<std::string> lockedOut;
  bool selfSigned = false;
  std::string lastErr;  // the latest map's refusal
  std::string lastOut;  // locked-out names as last logged
  nodeSigCache sigs;
};

}  // namespace vintrel::client
