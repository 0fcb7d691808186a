// portMapTUN: the lowest layer of the packet chain, right on the TUN. It
// lets a hosted service's proxy listen on a port the system picked on the
// service's virtual address while peers reach the service on its published
// port: inbound TCP to (address, published port) is rewritten to the
// proxy's port just before the system sees it, and outbound TCP from
// (address, proxy port) back to the published port as soon as it leaves the
// system. The TCP checksum is corrected incrementally (RFC 1624); nothing
// else changes. Every layer above sees only the published port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "netip/netip.h"
#include "wireguard/tun/layer.h"

namespace vintrel::filter {

// One direction's mappings: (address, port) to the port it becomes.
struct portTable {
  struct entry {
    uint64_t key;  // address << 16 | port
    uint16_t port;
  };
  std::vector<entry> entries;  // sorted by key
  const uint16_t* find(uint32_t addr, uint16_t port) const;
};

// Rewrites one packet in place when it is an unfragmented IPv4 TCP packet
// whose (destination, when inbound, or source) address and port are in the
// table. Returns whether it changed the packet.
bool rewritePort(std::span<uint8_t> pkt, const portTable& table, bool inbound);

class portMapTUN final : public wireguard::tun::layer {
 public:
  explicit portMapTUN(std::shared_ptr<wireguard::tun::Device> inner);

  // Installs one mapping in both directions; an earlier one with the same
  // keys is replaced. Only IPv4 addresses map.
  void add(const netip::Addr& addr, uint16_t published, uint16_t proxy);
  void remove(const netip::Addr& addr, uint16_t published, uint16_t proxy);

  // The packet path.
  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;

 protected:
  base::Result<size_t> afterRead(base::Result<size_t> r, std::span<const std::span<uint8_t>> bufs,
                                 std::span<size_t> sizes, size_t offset) override;

 private:
  struct tables {
    portTable in, out;
  };
  void publish();

  std::mutex mu_;  // writers of the tables
  std::vector<std::pair<uint64_t, uint16_t>> in_, out_;
  // What the packet path reads; while there is no mapping the path costs
  // one load of `mapped_`.
  std::atomic<bool> mapped_{false};
  std::atomic<std::shared_ptr<const tables>> current_;
};

}  // namespace vintrel::filter
