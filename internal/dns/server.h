// The resolver's listeners on one address, port 53: UDP read by a few
// threads in batches, answered from the tables on the spot; TCP and every
// hand-off on the reactor. Hand-offs are limited per source address and in
// all, so one client can't hold the rest up.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "dns/resolver.h"
#include "netip/netip.h"

namespace vintrel::dns {

inline constexpr int kListenTries = 40;
inline constexpr auto kListenRetry = std::chrono::milliseconds(250);
inline constexpr size_t kUDPQueryBuf = 1500;
inline constexpr int kUDPBatch = 32;
inline constexpr int kMaxUDPReaders = 4;
inline constexpr uint32_t kMaxHandOffsPerSource = 64;
inline constexpr uint32_t kMaxHandOffs = 4096;
inline constexpr uint32_t kMaxTCPPerSource = 32;
inline constexpr uint32_t kMaxTCP = 512;

// Counts work per source address under a cap per source and in all.
class sourceLimit {
 public:
  sourceLimit(uint32_t perSource, uint32_t total) : per_(perSource), total_(total) {}
  bool acquire(const netip::Addr& a);
  void release(const netip::Addr& a);

 private:
  struct hash {
    size_t operator()(const netip::Addr& a) const { return a.hash(); }
  };
  std::mutex mu_;
  std::unordered_map<netip::Addr, uint32_t, hash> counts_;
  uint32_t per_, total_, all_ = 0;
};

class listener {
 public:
  // Binds UDP and then TCP on addr and port (IPv4 only). While the address
  // is not on the machine yet it tries again, up to tries times 250 ms
  // apart; any other failure (the port taken) is returned at once.
  static base::Result<std::unique_ptr<listener>> open(const base::Context& ctx, devuzIRU& r, netip::Addr addr,
                                                      uint16_t port = kPort, int tries = kListenTries);
  ~listener();  // closes both sockets and waits for the readers
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  netip::AddrPort udpAddr() const { return udpAddr_; }
  netip::AddrPort tcpAddr() const { return tcpAddr_; }

  struct udpSocket;
  struct tcpState;

 private:
  listener(devuzIRU& r) : r_(r) {}
  void readUDP();

  devuzIRU& r_;
  std::shared_ptr<udpSocket> udp_;
  std::shared_ptr<tcpState> tcp_;
  netip::AddrPort udpAddr_, tcpAddr_;
  base::EventFd stop_;  // ends the readers
  std::vector<std::thread> readers_;
};

}  // namespace vintrel::dns
