// The allowed-addresses table: a path-compressed binary trie per address
// family mapping prefixes to peers, searched by longest prefix. Outgoing
// packets find their peer here; incoming ones must come from an address
// that maps back to the peer that sent them.
//
// Not synchronised: the device guards it with a reader-writer lock, held
// once per batch on the data path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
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

  struct Node;

 private:
  std::unique_ptr<Node> root4_, root6_;
};

}  // namespace vintrel::wireguard::device
