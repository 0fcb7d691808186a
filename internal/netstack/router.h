// netstackRouter: the forwarding layer of the engine's packet chain, between
// the port-map wrapper (below, towards the operating system) and the packet
// filter (above, towards the peers). Packets from peers that are bound for
// a prefix this node serves, or for an app address, are taken out of the
// path and handed to the forwarding stack, which ends the peer's connection
// and relays it through the host's own sockets. The stack's output joins
// the packets read from the operating system on their way to the peers.
//
// While nothing is served the router steps aside: read() and write() go
// straight to the device below (one relaxed load per batch), so a node
// that serves nothing pays no copy and no hand-off.
//
// While something is served, a task reads the device below into a ring of
// slots allocated once; read() copies from that ring and from the stack's
// ring into the caller's buffers. Writes decide packet by packet under the
// shared side of one lock and pass the rest down as one batch.
//
// One reader at a time reads the device below: the caller of read() while
// nothing is served, the task while something is. The caller hands the
// device to the task at the start of a read once serving began; the task
// hands it back after its read in flight once serving ended. A caller
// blocked in the device when serving begins is woken by a datagram the
// router sends out of the TUN itself (dropped again on its way up), so
// the stack's first answers don't wait for the system's next packet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "wireguard/tun/layer.h"
#include "netip/netip.h"
#include "netstack/registry.h"

namespace vintrel::netstack {

inline constexpr size_t kQueuePackets = 256;
inline constexpr size_t kSlotSize = wireguard::tun::kMinOffset + wireguard::tun::kMaxPacket;

// How the engine drives the router.
class routeServer {
 public:
  virtual ~routeServer() = default;
  // The same as serve with no routes and no address: the app addresses stay.
  virtual void close() = 0;
  // Replaces the served prefixes; a valid self replaces the own mesh
  // address. Makes or ends the stack as needed; its error says why the
  // stack could not be made (the tables are kept, and the next call tries
  // again).
  virtual base::Status serve(const std::vector<netip::Prefix>& routes, netip::Addr self) = 0;
};

// Where the stack's output goes.
class outlet {
 public:
  virtual ~outlet() = default;
  // Queues one packet towards the peers (a copy); dropped once closed.
  virtual void emit(std::span<const uint8_t> pkt) = 0;
  // Reads one batch from dev straight into the queue, waiting for room.
  // Returns false when the router closed or stop is set; the read's error
  // otherwise.
  virtual base::Result<bool> readFrom(wireguard::tun::Device& dev, const std::atomic<bool>& stop) = 0;
  // Wakes readFrom calls waiting for room, so that they see stop.
  virtual void wake() = 0;
};

// The user-space stack that ends diverted connections. Destroying it closes
// it: every relayed connection and flow ends.
class forwarder {
 public:
  virtual ~forwarder() = default;
  // Takes the packets bufs[i][offset..]; copies what it keeps.
  virtual void inject(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
};

using forwarderFactory = std::function<base::Result<std::unique_ptr<forwarder>>(outlet&)>;
// The kernel stack in a namespace of its own (stack_linux.cpp); clock
// times the UDP flows' idle ends.
base::Result<std::unique_ptr<forwarder>> newForwarder(outlet& out, const base::Clock& clock = base::systemClock());

// The served tables in the form the packet path tests.
struct serveTables {
  std::vector<std::pair<uint32_t, uint32_t>> routes;  // network, mask (host order)
  std::unordered_set<uint32_t> apps;
  uint32_t self = 0;
};

// The diversion rule for one packet (IPv4 only). own: the host's interface
// addresses, sorted; never diverted, so that the host firewall still
// judges packets to them.
bool forwardable(std::span<const uint8_t> pkt, const serveTables& t, const std::vector<uint32_t>& own);

// The host's IPv4 interface addresses, sorted (replaceable for tests).
extern std::function<std::vector<uint32_t>()> hostAddrs;

// The datagram that wakes a read blocked in the TUN: UDP to this address
// and port, sent out of the interface by name.
inline constexpr uint32_t kWakeAddr = 0x646464fe;  // 100.100.100.254
inline constexpr uint16_t kWakePort = 9;
bool isWake(std::span<const uint8_t> pkt);
// Sends the wake datagram out of the interface iface.
void wakeInterface(const std::string& iface);

class netstackRouter final : public wireguard::tun::layer, public appServer, public outlet {
 public:
  // Starts the reading task and registers the router as the current one.
  // wake: ends a read blocked in the device below (by default the wake
  // datagram out of the device's interface).
  explicit netstackRouter(std::shared_ptr<wireguard::tun::Device> inner,
                          forwarderFactory make = [](outlet& out) { return newForwarder(out); },
                          std::function<void()> wake = nullptr);
  ~netstackRouter() override;

  // The engine's handle on the served prefixes.
  routeServer& routes() { return server_; }
  base::Status serve(const std::vector<netip::Prefix>& routes, netip::Addr self);
  // appServer
  base::Status setApps(const std::vector<netip::Addr>& addrs, bool merge) override;
  // outlet
  void emit(std::span<const uint8_t> pkt) override;
  base::Result<bool> readFrom(wireguard::tun::Device& dev, const std::atomic<bool>& stop) override;
  void wake() override;

  // tun::Device
  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  base::Result<size_t> tryRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               size_t offset) override;
  base::Status waitReadable(std::chrono::steady_clock::time_point until) override;
  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  // Ends the stack, unregisters and closes the device below.
  base::Status close() override;

  // Whether a stack exists now (tests).
  bool stackRunning();

 private:
  // A ring of packet slots filled by one producer and emptied by read().
  struct ring {
    ring();
    ~ring();
    uint8_t* slot(size_t i) const { return mem + (i % kQueuePackets) * kSlotSize; }
    size_t avail() const { return tail - head; }
    size_t room() const { return kQueuePackets - avail(); }
    uint8_t* mem = nullptr;
    size_t len[kQueuePackets]{};
    size_t head = 0, tail = 0;  // under qmu_
  };

  void readOS();
  // read and tryRead; wait: block for the first packet.
  base::Result<size_t> take(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                            bool wait);
  base::Result<size_t> readRings(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                                 bool& again, bool wait);
  // Something for read() in the rings, or the device to take back.
  bool ringsReadyLocked() const;
  // Drops wake datagrams from a batch read from the device below.
  size_t dropWakes(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t n, size_t offset);
  base::Status updateLocked();
  void refreshOwn();
  struct server final : routeServer {
    netstackRouter* r;
    void close() override { (void)r->serve({}, {}); }
    base::Status serve(const std::vector<netip::Prefix>& routes, netip::Addr self) override {
      return r->serve(routes, self);
    }
  } server_;

  forwarderFactory make_;
  std::function<void()> wake_;
  // Whether a stack takes packets (set under mu_); the packet path's only
  // check while nothing is served.
  std::atomic<bool> divert_{false};
  // Who reads the device below: the caller of read() or the task. Only the
  // caller moves it to the task and only the task moves it back (under qmu_).
  enum { kCaller, kTask };
  std::atomic<int> owner_{kCaller};
  // The caller owns the device and the rings are drained (set by reads,
  // which the caller serialises; waitReadable looks at it).
  std::atomic<bool> direct_{true};
  // Wake datagrams sent and not yet seen.
  std::atomic<int> wakes_{0};
  // Queues towards the peers.
  std::mutex qmu_;
  std::condition_variable ready_, room_;
  ring os_, stack_;
  std::deque<std::vector<uint8_t>> misc_;  // echo replies and resets
  std::optional<base::Error> osErr_;       // after the packets of os_
  std::optional<base::Error> readErr_;     // touched by read() only
  std::atomic<bool> readErrSet_{false};    // readErr_ holds one
  bool done_ = false;                      // under qmu_
  bool stackFirst_ = false;                // read() only
  std::thread reader_;
  std::once_flag closeOnce_;

  // The served tables and the stack.
  std::shared_mutex mu_;
  std::vector<netip::Prefix> routes_;
  std::optional<std::unordered_set<uint32_t>> apps_;
  netip::Addr self_;
  std::shared_ptr<const serveTables> tables_;  // under mu_
  std::unique_ptr<forwarder> fwd_;
  std::atomic<std::shared_ptr<const std::vector<uint32_t>>> own_;
  std::atomic<int64_t> ownAt_{0};  // steady seconds of the last refresh
};

}  // namespace vintrel::netstack
