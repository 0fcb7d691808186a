// Device signing on the node: this device's lock key, its verified copy of
// the workspace's chain, advancing that copy with each map's updates, and
// leaving out the peers no trusted lock key has signed.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "client/map_records.h"
#include "client/status.h"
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

// The device-signing part of one run of the control loop: the saved chain,
// loaded on first use, advanced and enforced with each map. Safe from any
// thread.
class nodeLock {
 public:
  nodeLock(std::string stateDir, base::Logger log);

  // Reads the lock key and the saved chain, once.
  void load();
  // Advances the chain with the map's lock record (saving it when the head
  // moves) and leaves out of the map the peers no trusted key signed.
  void enforce(mapResponse& map);
  // The status record; none while device signing is off.
  std::optional<LockInfo> status() const;
  // The chain's head and this device's lock key, for a map request.
  std::pair<std::string, std::string> headAndKey() const;

 private:
  void loadLocked();

  const std::string stateDir_;
  const base::Logger log_;
  // Held for a whole enforce, the file write included, so the status never
  // sees a chain without its filter.
  mutable std::mutex mu_;
  bool loaded_ = false;
  std::vector<lock::Update> updates_;
  lock::State st_;
  std::string key_;  // this device's lock key text; empty when unreadable
  std::vector<std::string> lockedOut_;
  bool selfSigned_ = false;
  std::string lastErr_;  // the latest map's refusal
  std::string lastOut_;  // locked-out names as last logged
  nodeSigCache sigs_;
};

}  // namespace vintrel::client
