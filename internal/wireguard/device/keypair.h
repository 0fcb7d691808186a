// Session keypairs (current, previous and next per peer) and the table of
// local indices through which received messages find their keypair or
// handshake.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/context.h"
#include "wireguard/device/replay.h"
#include "wireguard/noise/crypto.h"

namespace vintrel::wireguard::device {

class Peer;

struct Keypair {
  noise::Key sendKey{};
  noise::Key recvKey{};
  std::atomic<uint64_t> sendNonce{0};
  ReplayFilter replay;  // used only by the peer's receiving task
  base::SteadyTime created{};
  bool isInitiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  std::weak_ptr<Peer> peer;

  ~Keypair();
};
using KeypairPtr = std::shared_ptr<Keypair>;

// A peer's three keypairs, guarded by one small lock.
struct Keypairs {
  mutable std::mutex mu;
  KeypairPtr previous, current, next;

  KeypairPtr currentKeypair() const {
    std::lock_guard l(mu);
    return current;
  }
};

// Local index -> the peer and, once a session exists, its keypair.
class IndexTable {
 public:
  struct Entry {
    std::weak_ptr<Peer> peer;
    std::weak_ptr<Keypair> keypair;  // empty while the index names a handshake
  };

  // A fresh random index naming the peer's handshake.
  uint32_t newIndexForHandshake(const std::shared_ptr<Peer>& peer);
  void swapIndexForKeypair(uint32_t index, const KeypairPtr& kp);
  void remove(uint32_t index);
  bool lookup(uint32_t index, Entry* out) const;
  void clear();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, Entry> table_;
};

}  // namespace vintrel::wireguard::device
