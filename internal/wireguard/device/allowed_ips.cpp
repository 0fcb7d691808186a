#include "wireguard/device/allowed_ips.h"

#include <cstring>

namespace vintrel::wireguard::device {

using Key = std::array<uint8_t, 16>;

struct AllowedIPs::Node {
  Key key{};  // masked to cidr bits
  uint8_t cidr = 0;
  Peer* peer = nullptr;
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

void insertAt(NodePtr* slot, const Key& key, unsigned cidr, Peer* peer) {
  while (true) {
    AllowedIPs::Node* n = slot->get();
    if (!n) {
      auto nn = std::make_unique<AllowedIPs::Node>();
      nn->key = key;
      nn->cidr = static_cast<uint8_t>(cidr);
      nn->peer = peer;
      *slot = std::move(nn);
      return;
    }
    unsigned common = commonBits(n->key.data(), key.data(), std::min<unsigned>(n->cidr, cidr));
    if (common == n->cidr && n->cidr == cidr) {
      n->peer = peer;  // the same prefix moves to the new peer
      return;
    }
    if (common == n->cidr) {  // n is a shorter prefix of key: go down
      slot = &n->child[bitAt(key.data(), n->cidr)];
      continue;
    }
    auto nn = std::make_unique<AllowedIPs::Node>();
    if (common == cidr) {  // the new prefix contains n
      nn->key = key;
      nn->cidr = static_cast<uint8_t>(cidr);
      nn->peer = peer;
      unsigned b = bitAt(n->key.data(), cidr);
      nn->child[b] = std::move(*slot);
      *slot = std::move(nn);
      return;
    }
    // They part ways after `common` bits: a branch node without a peer.
    auto leaf = std::make_unique<AllowedIPs::Node>();
    leaf->key = key;
    leaf->cidr = static_cast<uint8_t>(cidr);
    leaf->peer = peer;
    nn->key = maskedKey(key.data(), 16, common);
    nn->cidr = static_cast<uint8_t>(common);
    unsigned bn = bitAt(n->key.data(), common);
    nn->child[bn] = std::move(*slot);
    nn->child[1 - bn] = std::move(leaf);
    *slot = std::move(nn);
    return;
  }
}

// Drops nodes that no longer carry a peer and have at most one child.
void prune(NodePtr* slot) {
  AllowedIPs::Node* n = slot->get();
  if (!n) return;
  prune(&n->child[0]);
  prune(&n->child[1]);
  if (n->peer) return;
  if (!n->child[0]) *slot = std::move(n->child[1]);
  else if (!n->child[1]) *slot = std::move(n->child[0]);
}

template <class F>
void walk(const AllowedIPs::Node* n, F&& f) {
  if (!n) return;
  f(*n);
  walk(n->child[0].get(), f);
  walk(n->child[1].get(), f);
}

template <class F>
void walkMut(AllowedIPs::Node* n, F&& f) {
  if (!n) return;
  f(*n);
  walkMut(n->child[0].get(), f);
  walkMut(n->child[1].get(), f);
}

}  // namespace

AllowedIPs::AllowedIPs() = default;
AllowedIPs::~AllowedIPs() = default;

void AllowedIPs::insert(const netip::Prefix& p, Peer* peer) {
  if (!p.addr.valid() || p.bits < 0) return;
  unsigned len = p.addr.size();
  unsigned cidr = std::min<unsigned>(p.bits, len * 8);
  insertAt(p.addr.is6() ? &root6_ : &root4_, maskedKey(p.addr.data(), len, cidr), cidr, peer);
}

void AllowedIPs::remove(const netip::Prefix& p, Peer* peer) {
  if (!p.addr.valid() || p.bits < 0) return;
  unsigned len = p.addr.size();
  unsigned cidr = std::min<unsigned>(p.bits, len * 8);
  Key key = maskedKey(p.addr.data(), len, cidr);
  NodePtr* root = p.addr.is6() ? &root6_ : &root4_;
  Node* n = root->get();
  while (n) {
    if (commonBits(n->key.data(), key.data(), std::min<unsigned>(n->cidr, cidr)) < n->cidr) return;
    if (n->cidr == cidr) {
      if (n->peer == peer) n->peer = nullptr;
      break;
    }
    n = n->child[bitAt(key.data(), n->cidr)].get();
  }
  prune(root);
}

void AllowedIPs::removeByPeer(Peer* peer) {
  for (NodePtr* root : {&root4_, &root6_}) {
    walkMut(root->get(), [&](Node& n) {
      if (n.peer == peer) n.peer = nullptr;
    });
    prune(root);
  }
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
  for (const Node* root : {root4_.get(), root6_.get()}) {
    bool v6 = root == root6_.get();
    walk(root, [&](const Node& n) {
      if (n.peer != peer) return;
      netip::Prefix p;
      p.addr = v6 ? netip::Addr::from16(n.key.data()) : netip::Addr::from4(n.key.data());
      p.bits = static_cast<int>(n.cidr);
      out.push_back(p);
    });
  }
  return out;
}

size_t AllowedIPs::size() const {
  size_t c = 0;
  for (const Node* root : {root4_.get(), root6_.get()})
    walk(root, [&](const Node& n) { c += n.peer != nullptr; });
  return c;
}

}  // namespace vintrel::wireguard::device
