// The interface list and the broadcast sockets on Linux.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "wol/wol.h"

namespace vintrel::wol {

namespace {

// Bridges over bonds over VLANs: the kernel nests links no deeper.
constexpr int kMaxLinkDepth = 8;

// Whether the interface sits on a device: IF/device, or a lower_* link
// (the ports of a bridge or bond, the parent of a VLAN) that does.
bool backedByDevice(const std::string& name, int depth = 0) {
  std::string dir = sysNetDir + "/" + name;
  if (::access((dir + "/device").c_str(), F_OK) == 0) return true;
  if (depth >= kMaxLinkDepth) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string entry = e.path().filename().string();
    if (entry.starts_with("lower_") && backedByDevice(entry.substr(6), depth + 1)) return true;
  }
  return false;
}

int maskBits(const sockaddr* mask) {
  if (!mask) return -1;
  auto ap = netip::AddrPort::fromSockaddr(mask);
  if (!ap.addr.valid()) return -1;
  int bits = 0;
  for (size_t i = 0; i < ap.addr.size(); ++i) bits += __builtin_popcount(ap.addr.data()[i]);
  return bits;
}

std::vector<osIface> readInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::map<unsigned, osIface> byIndex;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    unsigned idx = if_nametoindex(i->ifa_name);
    if (idx == 0) continue;
    osIface& o = byIndex[idx];
    o.name = i->ifa_name;
    o.up = i->ifa_flags & IFF_UP;
    o.loopback = i->ifa_flags & IFF_LOOPBACK;
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      o.hw.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) {
      auto ap = netip::AddrPort::fromSockaddr(i->ifa_addr);
      int bits = maskBits(i->ifa_netmask);
      if (ap.addr.valid() && bits >= 0) o.addrs.push_back(netip::Prefix{ap.addr.withoutZone(), bits});
    }
  }
  freeifaddrs(list);
  std::vector<osIface> out;
  for (auto& [idx, o] : byIndex) {
    o.device = backedByDevice(o.name);
    out.push_back(std::move(o));
  }
  return out;
}

class udpWakeSocket final : public wakeSocket {
 public:
  explicit udpWakeSocket(int fd) : fd_(fd) {}
  ~udpWakeSocket() override { ::close(fd_); }
  base::Status sendTo(netip::Addr dst, uint16_t port, std::span<const uint8_t> data) override {
    sockaddr_storage ss{};
    socklen_t len = netip::AddrPort::of(dst, port).toSockaddr(&ss);
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
      return base::fail(base::sysError(fmt::format("write udp {}", netip::AddrPort::of(dst, port).string()), errno));
    return {};
  }

 private:
  int fd_;
};

base::Result<std::unique_ptr<wakeSocket>> openUDP(const std::string& ifaceName, netip::Addr local) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  auto sock = std::make_unique<udpWakeSocket>(fd);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0)
    return base::fail(base::sysError("allow broadcast", errno));
  // 255.255.255.255 leaves on the interface's own link; without the right
  // to bind to a device (root) the route decides.
  (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifaceName.c_str(), socklen_t(ifaceName.size()));
  sockaddr_storage ss{};
  socklen_t len = netip::AddrPort::of(local, 0).toSockaddr(&ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0)
    return base::fail(base::sysError(fmt::format("listen udp4 {}:0", local.string()), errno));
  return std::unique_ptr<wakeSocket>(std::move(sock));
}

}  // namespace

std::string sysNetDir = "/sys/class/net";
std::function<std::vector<osIface>()> listInterfaces = readInterfaces;
socketOpener openWakeSocket = openUDP;

}  // namespace vintrel::wol
