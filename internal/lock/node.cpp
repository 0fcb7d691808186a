// Node signatures: a lock key vouching for one machine's node key and id.
#include "base/codec.h"
#include "base/text.h"
#include "lock/lock.h"

namespace vintrel::lock {

namespace {

// A node key as maps carry it: standard base64 of 32 bytes, 44 characters.
// Its fixed length is what keeps "tag + node key + id" from splitting two
// ways, so nothing is verified over any other node key text.
bool validNodeKey(std::string_view k) {
  auto b = base::base64Decode(k);
  return b && b->size() == 32;
}

}  // namespace

std::string nodeSigText(std::string_view nodeKey, std::string_view machineId) {
  std::string t = kNodeTag;
  t += nodeKey;
  t += machineId;
  return t;
}

base::Result<Signature> SignNode(const PrivateKey& k, std::string_view nodeKey, std::string_view machineId) {
  if (!validNodeKey(nodeKey))
    return base::failf("can't sign the node key {}: it isn't 32 bytes of base64", base::quote(nodeKey));
  VASSIGN(auto sig, ed25519Sign(k, nodeSigText(nodeKey, machineId)));
  return Signature{KeyOf(k), base::base64Encode(sig)};
}

bool CheckNodeSig(const Signature& s, std::string_view nodeKey, std::string_view machineId) {
  auto pub = ParsePublic(s.key);
  if (!pub || !validNodeKey(nodeKey)) return false;
  auto sig = base::base64Decode(s.sig);
  return sig && ed25519Verify(*pub, nodeSigText(nodeKey, machineId), *sig);
}

}  // namespace vintrel::lock
