#include "wireguard/device/keypair.h"

namespace vintrel::wireguard::device {

Keypair::~Keypair() {
  noise::wipe(sendKey.data(), sendKey.size());
  noise::wipe(recvKey.data(), recvKey.size());
}

uint32_t IndexTable::newIndexForHandshake(const std::shared_ptr<Peer>& peer) {
  while (true) {
    uint32_t idx;
    noise::randomBytes(&idx, sizeof idx);
    std::unique_lock l(mu_);
    if (table_.contains(idx)) continue;
    table_[idx] = Entry{peer, {}};
    return idx;
  }
}

void IndexTable::swapIndexForKeypair(uint32_t index, const KeypairPtr& kp) {
  std::unique_lock l(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  it->second.keypair = kp;
}

void IndexTable::remove(uint32_t index) {
  std::unique_lock l(mu_);
  table_.erase(index);
}

bool IndexTable::lookup(uint32_t index, Entry* out) const {
  std::shared_lock l(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return false;
  *out = it->second;
  return true;
}

void IndexTable::clear() {
  std::unique_lock l(mu_);
  table_.clear();
}

}  // namespace vintrel::wireguard::device
