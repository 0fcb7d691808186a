// The LAN games forwarder: this machine's own UDP broadcasts and multicasts
// on its LANs, captured per interface (AF_PACKET with a BPF filter) and
// sent as unicast copies, same ports and payload, to the mesh addresses of
// the peers the network map chose. It only sends; copies that peers send
// here arrive as ordinary datagrams.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "netip/netip.h"

namespace vintrel::lancast {

using namespace std::chrono_literals;

inline constexpr size_t kMaxPeers = 32;
inline constexpr size_t kMaxWatched = 8;  // addresses
inline constexpr auto kRescan = 10s;
inline constexpr size_t kMaxPayload = 1200;
inline constexpr size_t kReadBuffer = 65536;
inline constexpr int kReadErrorsInARow = 6;
inline constexpr auto kDuplicateWindow = 150ms;
inline constexpr size_t kRecentPrune = 256;
inline constexpr double kTokensPerSecond = 30;
inline constexpr double kBurst = 60;

// UDP ports whose traffic is never copied, as source or destination.
inline constexpr uint16_t kBlockedPorts[] = {7, 9, 53, 67, 68, 123, 137, 138, 161, 162, 1900, 3702, 5353, 5355, 17500, 57621};

// One listed interface: its name, index and IPv4 prefixes (address kept).
struct nic {
  std::string name;
  int index = 0;
  std::vector<netip::Prefix> addrs;
};

// What a captured packet is copied as.
struct broadcast {
  uint16_t src = 0, dst = 0;
  std::span<const uint8_t> payload;
};

// Whether a whole IPv4 packet is one of this machine's broadcasts to copy.
std::optional<broadcast> classify(std::span<const uint8_t> pkt, std::span<const netip::Prefix> own);
// The directed broadcast address of a prefix.
netip::Addr lastAddr(const netip::Prefix& p);
// A UDP datagram (header and payload) with its RFC 768 checksum for the
// given addresses, written into out.
void datagram(std::vector<uint8_t>& out, const broadcast& b, const netip::Addr& from, const netip::Addr& to);
// The IPv4 prefixes of the listed interfaces, in order.
std::vector<netip::Prefix> ownAddrs(const std::vector<nic>& nics);

// Duplicates within 150 ms and more than 30 a second (bursts of 60) are
// refused.
class gate {
 public:
  gate();
  bool allow(uint16_t src, uint16_t dst, std::span<const uint8_t> payload, base::SteadyTime now);

 private:
  struct entry {
    uint64_t hash;
    base::SteadyTime at;
  };
  uint64_t seed_;
  std::vector<entry> recent_;  // storage kept: no allocation per datagram
  double tokens_ = kBurst;
  base::SteadyTime last_{};
};

// Captures this machine's broadcasts on a set of interfaces.
class watcher {
 public:
  virtual ~watcher() = default;
  // Stops capturing for good and waits for the readers.
  virtual void close() = 0;
  // Brings the capture sockets in line with the interface list.
  virtual void refresh(const std::vector<nic>& nics) = 0;
};

// Sends finished UDP datagrams; the system adds the IPv4 header.
class sender {
 public:
  virtual ~sender() = default;
  virtual void send(std::span<const uint8_t> udp, const netip::Addr& to) = 0;
};

// The operating system, replaceable in tests.
struct system {
  std::function<base::Result<std::unique_ptr<sender>>()> openSender;
  std::function<std::vector<nic>()> nics;
  // A watcher handing every captured packet to seen.
  std::function<std::unique_ptr<watcher>(std::function<void(std::span<const uint8_t>)> seen, base::Logger logf)>
      newWatcher;
  base::Clock* clock = nullptr;
};
system linuxSystem();

class Forwarder {
 public:
  explicit Forwarder(base::Logger logf, system sys = linuxSystem());
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // This node's mesh address and the peers that get copies (the first 32);
  // switches forwarding on or off to match. A failure to switch on is kept
  // as the problem; the next Set tries again.
  void Set(netip::Addr self, std::vector<netip::Addr> peers);

  struct status {
    size_t peers = 0;
    uint64_t carried = 0;
    std::string problem;
  };
  status Status();
  void Close() { Set({}, {}); }

  // A packet the watcher of generation gen captured.
  void seen(uint64_t gen, std::span<const uint8_t> pkt);

 private:
  // One switch-on: its watcher, the rescan task and its stop.
  struct session;
  base::Status onLocked();
  std::shared_ptr<session> offLocked();
  void keepUp(session* s);

  base::Logger logf_;
  system sys_;
  base::Clock* clock_;

  std::mutex mu_;
  netip::Addr self_;
  std::vector<netip::Addr> peers_;
  std::unique_ptr<sender> conn_;
  std::shared_ptr<session> on_;
  std::string problem_;
  std::vector<netip::Prefix> own_;
  std::unique_ptr<gate> gate_;
  uint64_t gen_ = 0;
  std::vector<uint8_t> out_;  // the copy being built
  std::atomic<uint64_t> carried_{0};
};

}  // namespace vintrel::lancast
