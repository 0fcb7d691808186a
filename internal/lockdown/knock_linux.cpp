// Knocks are heard below the firewall: an AF_PACKET socket sees datagrams
// before the input hook drops them, so a locked-down server (or one whose
// own firewall drops UDP) still hears its knock. A classic BPF filter
// passes only UDP to the knock port of a knock's length, sent to this host.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fd.h"
#include "lockdown/constants.h"
#include "lockdown/system.h"

namespace vintrel::lockdown {

using base::be16;

namespace {

// The UDP length of a knock: header and payload.
constexpr uint16_t kKnockUDPLen = 8 + kKnockSize;
// Enough for the largest IPv4 header, UDP and the knock.
constexpr size_t kSnap = 256;
// How often a listener that waits for another's lock looks again.
constexpr auto kLockPoll = 200ms;

// Offsets are from the network header (SOCK_DGRAM packet sockets). Jumps
// count from the next instruction; 21 is "drop".
std::array<sock_filter, 22> knockFilter() {
  auto ld = [](uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; };
  auto jeq = [](uint32_t k, uint8_t jt, uint8_t jf) { return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, jt, jf, k}; };
  return {{
      /* 0 */ ld(BPF_LD | BPF_B | BPF_ABS, SKF_AD_OFF + SKF_AD_PKTTYPE),
      /* 1 */ jeq(PACKET_HOST, 0, 19),
      /* 2 */ ld(BPF_LD | BPF_H | BPF_ABS, SKF_AD_OFF + SKF_AD_PROTOCOL),
      /* 3 */ jeq(ETH_P_IP, 1, 0),      // -> 5
      /* 4 */ jeq(ETH_P_IPV6, 9, 16),   // -> 14
      // IPv4: UDP, not a fragment, to the knock port, a knock's length.
      /* 5 */ ld(BPF_LD | BPF_B | BPF_ABS, 9),
      /* 6 */ jeq(IPPROTO_UDP, 0, 14),
      /* 7 */ ld(BPF_LD | BPF_H | BPF_ABS, 6),
      /* 8 */ sock_filter{BPF_JMP | BPF_JSET | BPF_K, 12, 0, 0x3fff},
      /* 9 */ sock_filter{BPF_LDX | BPF_B | BPF_MSH, 0, 0, 0},
      /* 10 */ ld(BPF_LD | BPF_H | BPF_IND, 2),
      /* 11 */ jeq(kKnockPort, 0, 9),
      /* 12 */ ld(BPF_LD | BPF_H | BPF_IND, 4),
      /* 13 */ jeq(kKnockUDPLen, 6, 7),  // -> 20
      // IPv6: UDP right after the fixed header.
      /* 14 */ ld(BPF_LD | BPF_B | BPF_ABS, 6),
      /* 15 */ jeq(IPPROTO_UDP, 0, 5),
      /* 16 */ ld(BPF_LD | BPF_H | BPF_ABS, 42),
      /* 17 */ jeq(kKnockPort, 0, 3),
      /* 18 */ ld(BPF_LD | BPF_H | BPF_ABS, 44),
      /* 19 */ jeq(kKnockUDPLen, 0, 1),
      /* 20 */ sock_filter{BPF_RET | BPF_K, 0, 0, kSnap},
      /* 21 */ sock_filter{BPF_RET | BPF_K, 0, 0, 0},
  }};
}

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<knockFrame> parseKnockFrame(std::span<const uint8_t> p, uint16_t ethertype) {
  std::span<const uint8_t> udp;
  netip::Addr src;
  if (ethertype == ETH_P_IP) {
    if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
    size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    size_t total = be16(p.data() + 2);
    if (ihl < 20 || total < ihl || total > p.size() || p[9] != IPPROTO_UDP) return std::nullopt;
    if (be16(p.data() + 6) & 0x3fff) return std::nullopt;  // a fragment
    src = netip::Addr::from4(p.data() + 12);
    udp = p.subspan(ihl, total - ihl);
  } else if (ethertype == ETH_P_IPV6) {
    if (p.size() < 40 || (p[0] >> 4) != 6 || p[6] != IPPROTO_UDP) return std::nullopt;
    size_t payload = be16(p.data() + 4);
    if (40 + payload > p.size()) return std::nullopt;
    src = netip::Addr::from16(p.data() + 8);
    udp = p.subspan(40, payload);
  } else {
    return std::nullopt;
  }
  if (udp.size() < 8 || be16(udp.data() + 2) != kKnockPort) return std::nullopt;
  size_t len = be16(udp.data() + 4);
  if (len < 8 || len > udp.size()) return std::nullopt;
  return knockFrame{src, udp.subspan(8, len - 8)};
}

base::Status System::Listen(const base::Context& ctx, const KnockFunc& fn, const HeldFunc& held) {
  // One process listens at a time: whoever holds the lock file.
  std::string lockPath = (std::filesystem::path(stateDir_) / kKnockLockFile).string();
  fdCloser lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return base::fail(base::sysError("open " + lockPath, errno));
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return base::fail(base::sysError("lock " + lockPath, errno));
    if (ctx.waitFor(kLockPoll)) return {};
  }

  // No protocol yet: nothing is queued before the filter is in place.
  fdCloser sock(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return base::fail(base::sysError("packet socket", errno));
  auto filter = knockFilter();
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
    return base::fail(base::sysError("packet filter", errno));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
    return base::fail(base::sysError("packet socket bind", errno));

  // The cancel callback may still run on another thread after we return:
  // it shares the waker, so it never writes to a closed (perhaps reused) descriptor.
  auto wake = std::make_shared<base::Waker>();
  if (wake->fd < 0) return base::fail(base::sysError("eventfd", errno));
  auto reg = ctx.onCancel([wake] { wake->wake(); });
  if (held) held();

  std::array<uint8_t, kSnap> buf;
  while (!ctx.done()) {
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake->fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("poll", errno));
    }
    if (fds[1].revents) break;
    for (;;) {
      sockaddr_ll from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return base::fail(base::sysError("receive", errno));
      }
      if (from.sll_pkttype != PACKET_HOST) continue;
      auto f = parseKnockFrame(std::span(buf.data(), static_cast<size_t>(n)), ntohs(from.sll_protocol));
      if (f) fn(f->payload, f->source);
    }
  }
  return {};
}

}  // namespace vintrel::lockdown
