// The allowed-addresses table: a path-compressed binary trie per address
// family mapping prefixes to peers, searched by longest prefix. Outgoing
// packets find their peer here; incoming ones must come from an address
// that maps back to the peer that sent them.
//
// Each peer's nodes are listed beside the trie and nodes know their
// parent, so that a peer's prefixes are found and removed without walking
// the whole table: maps of many thousand peers replace every peer's set.
//
// Not synchronised: the device guards it with a reader-writer lock, held
// once per batch on the data path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "netip/netip.h"

namespace vintrel::wireguard::device {

class Peer;

class AllowedIPs {
 public:
  AllowedIPs();
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Maps the prefix (host bits ignored) to peer. A prefix that already
  // belongs to another peer moves to this one.
  void insert(const netip::Prefix& prefix, Peer* peer);
  // Removes the prefix if it belongs to peer.
  void remove(const netip::Prefix& prefix, Peer* peer);
  void removeByPeer(Peer* peer);
  // The peer owning the longest prefix containing the address, or null.
  // `addr` points at 4 or 16 address bytes (network order).
  Peer* lookup(const uint8_t* addr, bool v6) const;
  Peer* lookup(const netip::Addr& a) const { return a.valid() ? lookup(a.data(), a.is6()) : nullptr; }
  // Every prefix of peer.
  std::vector<netip::Prefix> entriesForPeer(Peer* peer) const;
  size_t size() const;
  // Nodes that insertions and removals have looked at so far: what a
  // change costs, for tests.
  uint64_t steps() const { return steps_; }

  struct Node;

 private:
  Node* find(const netip::Prefix& p);
  void unlist(Peer* peer, Node* n);
  void clear(Node* n, bool v6);
  bool inV6(const Node* n) const;

  std::unique_ptr<Node> root4_, root6_;
  std::unordered_map<Peer*, std::vector<Node*>> byPeer_;
  uint64_t steps_ = 0;
};

}  // namespace vintrel::wireguard::device
