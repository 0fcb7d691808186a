// Wake-on-LAN: the machine's wakeable LAN interfaces (reported to the
// coordination server with every map poll) and the magic packets that wake
// a sleeping machine on one of those networks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "netip/netip.h"

namespace vintrel::wol {

using namespace std::chrono_literals;

// The list stops after the interface that brings it to this many entries.
inline constexpr size_t kMaxIfaces = 8;
inline constexpr int kMinMaskBits = 8;
inline constexpr int kMaxMaskBits = 30;
inline constexpr int kPasses = 3;
inline constexpr auto kPassPause = 200ms;
inline constexpr uint16_t kPorts[] = {9, 7};
inline constexpr size_t kMagicPacketSize = 102;

inline const base::Sentinel ErrNoCard{"no network card to wake"};
inline const base::Sentinel ErrNotOnNetwork{"this machine isn't on that network now"};

// One LAN address of a wakeable interface; JSON keys in this order.
struct Iface {
  std::string name;
  std::string mac;     // "00:11:22:33:44:55"
  std::string prefix;  // "192.168.1.23/24", host bits kept

  base::json::Value toJSON() const;
  bool operator==(const Iface&) const = default;
};

// An interface as the operating system lists it.
struct osIface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Backed by a network card, itself or through the links it sits on (a
  // bridge or bond over one): not a container or VM bridge, a veth or a
  // tunnel, whose networks repeat from machine to machine.
  bool device = false;
  std::vector<uint8_t> hw;
  std::vector<netip::Prefix> addrs;
};

// The machine's interfaces in index order; empty when they can't be read.
// Tests put a fake here.
extern std::function<std::vector<osIface>()> listInterfaces;
// Where the kernel lists the interfaces ("/sys/class/net"): an interface
// is backed by a card when IF/device exists, or when one of its lower_*
// links leads to one that is. Tests point it at a tree of their own.
extern std::string sysNetDir;

// The wakeable LAN addresses: up, not loopback, backed by a device, a
// 6-byte hardware address, not a virtual adapter by name; private IPv4
// addresses with masks of 8 to 30 bits. Never fails.
std::vector<Iface> Ifaces();
std::vector<Iface> ifacesFrom(const std::vector<osIface>& list);

// Whether the name starts (ignoring case) with a virtual adapter's prefix.
bool isVirtual(std::string_view name);

// The subnet broadcast address of an IPv4 prefix.
netip::Addr broadcast(const netip::Prefix& p);

// A hardware address in colon, hyphen or dot form; empty when it isn't one.
std::vector<uint8_t> parseMAC(std::string_view text);

// Six 0xFF bytes, then the address 16 times.
std::array<uint8_t, kMagicPacketSize> magicPacket(std::span<const uint8_t, 6> mac);

// A UDP socket bound to one interface's address, able to broadcast.
class wakeSocket {
 public:
  virtual ~wakeSocket() = default;
  virtual base::Status sendTo(netip::Addr dst, uint16_t port, std::span<const uint8_t> data) = 0;
};
using socketOpener = std::function<base::Result<std::unique_ptr<wakeSocket>>(const std::string& ifaceName, netip::Addr local)>;
// The real one; tests put a fake here.
extern socketOpener openWakeSocket;

// Sends the magic packets of the hardware addresses on every interface of
// ifaces whose network is one of networks (three passes, 200 ms apart, to
// the subnet broadcast and 255.255.255.255, ports 9 and 7); the number of
// networks reached. ErrNoCard without a usable address, ErrNotOnNetwork
// without a matching interface, else the last error when nothing went out.
base::Result<int> Wake(const base::Context& ctx, const std::vector<std::string>& macs,
                       const std::vector<std::string>& networks, const std::vector<Iface>& ifaces,
                       base::Clock& clock = base::systemClock());

}  // namespace vintrel::wol
