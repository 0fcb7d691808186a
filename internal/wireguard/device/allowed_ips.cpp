#include "wireguard/device/allowed_ips.h"

#include <algorithm>
#include <cstring>

namespace vintrel::wireguard::device {

using Key = std::array<uint8_t, 16>;

struct AllowedIPs::Node {
  Key key{};  // masked to cidr bits
  uint8_t cidr = 0;
  Peer* peer = nullptr;
  Node* parent = nullptr;
  std::unique_ptr<Node> child[2];
};

namespace {

inline unsigned bitAt(const uint8_t* k, unsigned i) { return (k[i / 8] >> (7 - i % 8)) & 1; }

// Leading bits a and b have in common, up to max.
inline unsigned commonBits(const uint8_t* a, const uint8_t* b, unsigned max) {
  unsigned n = 0;
  for (unsigned i = 0; n < max; i++) {
    uint8_t x = a[i] ^ b[i];
    if (x) {
      n += __builtin_clz(static_cast<unsigned>(x)) - 24;
      break;
    }
    n += 8;
  }
  return n < max ? n : max;
}

Key maskedKey(const uint8_t* addr, unsigned len, unsigned cidr) {
  Key k{};
  std::memcpy(k.data(), addr, len);
  for (unsigned i = 0; i < 16; i++) {
    int keep = static_cast<int>(cidr) - static_cast<int>(i * 8);
    if (keep >= 8) continue;
    k[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return k;
}

using NodePtr = std::unique_ptr<AllowedIPs::Node>;

struct Placed {
  AllowedIPs::Node* node;
  Peer* previous;  // the peer the prefix belonged to before, if any
};

std::unique_ptr<AllowedIPs::Node> newNode(const Key& key, unsigned cidr, Peer* peer, AllowedIPs::Node* parent) {
  auto n = std::make_unique<AllowedIPs::Node>();
  n->key = key;
  n->cidr = static_cast<uint8_t>(cidr);
  n->peer = peer;
  n->parent = parent;
  return n;
}

Placed insertAt(NodePtr* slot, const Key& key, unsigned cidr, Peer* peer, uint64_t& steps) {
  AllowedIPs::Node* parent = nullptr;
  while (true) {
    ++steps;
    AllowedIPs::Node* n = slot->get();
    if (!n) {
      *slot = newNode(key, cidr, peer, parent);
      return {slot->get(), nullptr};
    }
    unsigned common = commonBits(n->key.data(), key.data(), std::min<unsigned>(n->cidr, cidr));
    if (common == n->cidr && n->cidr == cidr) {
      Peer* old = n->peer;
      n->peer = peer;  // the same prefix moves to the new peer
      return {n, old};
    }
    if (common == n->cidr) {  // n is a shorter prefix of key: go down
      parent = n;
      slot = &n->child[bitAt(key.data(), n->cidr)];
      continue;
    }
    if (common == cidr) {  // the new prefix contains n
      auto nn = newNode(key, cidr, peer, parent);
      n->parent = nn.get();
      nn->child[bitAt(n->key.data(), cidr)] = std::move(*slot);
      *slot = std::move(nn);
      return {slot->get(), nullptr};
    }
    // They part ways after `common` bits: a branch node without a peer.
    auto nn = newNode(maskedKey(key.data(), 16, common), common, nullptr, parent);
    auto leaf = newNode(key, cidr, peer, nn.get());
    Placed out{leaf.get(), nullptr};
    unsigned bn = bitAt(n->key.data(), common);
    n->parent = nn.get();
    nn->child[bn] = std::move(*slot);
    nn->child[1 - bn] = std::move(leaf);
    *slot = std::move(nn);
    return out;
  }
}

}  // namespace

AllowedIPs::AllowedIPs() = default;
AllowedIPs::~AllowedIPs() = default;

bool AllowedIPs::inV6(const Node* n) const {
  while (n->parent) n = n->parent;
  return n == root6_.get();
}

AllowedIPs::Node* AllowedIPs::find(const netip::Prefix& p) {
  if (!p.addr.valid() || p.bits < 0) return nullptr;
  unsigned len = p.addr.size();
  unsigned cidr = std::min<unsigned>(p.bits, len * 8);
  Key key = maskedKey(p.addr.data(), len, cidr);
  for (Node* n = (p.addr.is6() ? root6_ : root4_).get(); n; n = n->child[bitAt(key.data(), n->cidr)].get()) {
    ++steps_;
    if (commonBits(n->key.data(), key.data(), std::min<unsigned>(n->cidr, cidr)) < n->cidr) return nullptr;
    if (n->cidr == cidr) return n;
  }
  return nullptr;
}

void AllowedIPs::insert(const netip::Prefix& p, Peer* peer) {
  if (!p.addr.valid() || p.bits < 0 || !peer) return;
  unsigned len = p.addr.size();
  unsigned cidr = std::min<unsigned>(p.bits, len * 8);
  auto placed = insertAt(p.addr.is6() ? &root6_ : &root4_, maskedKey(p.addr.data(), len, cidr), cidr, peer, steps_);
  if (placed.previous == peer) return;
  if (placed.previous) unlist(placed.previous, placed.node);
  byPeer_[peer].push_back(placed.node);
}

void AllowedIPs::unlist(Peer* peer, Node* n) {
  auto it = byPeer_.find(peer);
  if (it == byPeer_.end()) return;
  auto& v = it->second;
  steps_ += v.size();
  std::erase(v, n);
  if (v.empty()) byPeer_.erase(it);
}

// Clears the node's peer and drops what no longer carries a peer and has at
// most one child, from the node up.
void AllowedIPs::clear(Node* n, bool v6) {
  n->peer = nullptr;
  NodePtr* root = v6 ? &root6_ : &root4_;
  while (n && !n->peer && !(n->child[0] && n->child[1])) {
    ++steps_;
    Node* parent = n->parent;
    NodePtr* slot = !parent ? root : parent->child[0].get() == n ? &parent->child[0] : &parent->child[1];
    NodePtr only = std::move(n->child[0] ? n->child[0] : n->child[1]);
    if (only) only->parent = parent;
    *slot = std::move(only);  // n goes
    n = parent;
  }
}

void AllowedIPs::remove(const netip::Prefix& p, Peer* peer) {
  Node* n = find(p);
  if (!n || !peer || n->peer != peer) return;
  unlist(peer, n);
  clear(n, p.addr.is6());
}

void AllowedIPs::removeByPeer(Peer* peer) {
  auto it = byPeer_.find(peer);
  if (it == byPeer_.end()) return;
  std::vector<Node*> nodes = std::move(it->second);
  byPeer_.erase(it);
  // Pruning drops only nodes without a peer, so every listed node lives
  // until its own turn.
  for (Node* n : nodes) clear(n, inV6(n));
}

Peer* AllowedIPs::lookup(const uint8_t* addr, bool v6) const {
  const Node* n = v6 ? root6_.get() : root4_.get();
  unsigned max = v6 ? 128 : 32;
  Peer* found = nullptr;
  while (n) {
    if (commonBits(n->key.data(), addr, n->cidr) < n->cidr) break;
    if (n->peer) found = n->peer;
    if (n->cidr >= max) break;
    n = n->child[bitAt(addr, n->cidr)].get();
  }
  return found;
}

std::vector<netip::Prefix> AllowedIPs::entriesForPeer(Peer* peer) const {
  std::vector<netip::Prefix> out;
  auto it = byPeer_.find(peer);
  if (it == byPeer_.end()) return out;
  std::vector<std::pair<bool, const Node*>> tagged;
  for (const Node* n : it->second) tagged.emplace_back(inV6(n), n);
  // The table's own order: IPv4 first, then by address, a prefix before the
  // longer ones inside it.
  std::sort(tagged.begin(), tagged.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return !a.first;
    if (a.second->key != b.second->key) return a.second->key < b.second->key;
    return a.second->cidr < b.second->cidr;
  });
  for (const auto& [v6, n] : tagged) {
    netip::Prefix p;
    p.addr = v6 ? netip::Addr::from16(n->key.data()) : netip::Addr::from4(n->key.data());
    p.bits = static_cast<int>(n->cidr);
    out.push_back(p);
  }
  return out;
}

size_t AllowedIPs::size() const {
  size_t c = 0;
  for (const auto& [peer, nodes] : byPeer_) c += nodes.size();
  return c;
}

}  // namespace vintrel::wireguard::device
