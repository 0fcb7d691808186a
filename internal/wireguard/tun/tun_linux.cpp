#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/fd.h"
#include "wireguard/tun/checksum.h"
#include "wireguard/tun/linux.h"

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace vintrel::wireguard::tun {

using base::be16, base::be32, base::putBe16, base::putBe32;
namespace {

// The virtio-net header the kernel puts before every packet (host order).
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_UDP_L4 = 5;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;
constexpr size_t kVnetHdrLen = sizeof(virtio_net_hdr);
static_assert(kVnetHdrLen == 10);
constexpr size_t kReadBuffer = 65535 + kVnetHdrLen;
constexpr size_t kBatch = 128;

void ipv4HeaderChecksum(uint8_t* ip) {
  size_t ihl = (ip[0] & 15) * 4u;
  ip[10] = ip[11] = 0;
  uint16_t c = static_cast<uint16_t>(~checksumFold(checksumAdd(ip, ihl, 0)));
  std::memcpy(ip + 10, &c, 2);
}

// Fills in the transport checksum of a whole packet from scratch.
void transportChecksum(uint8_t* pkt, size_t len, size_t l4, size_t csumOff, uint8_t proto) {
  bool v6 = (pkt[0] >> 4) == 6;
  uint8_t* field = pkt + l4 + csumOff;
  field[0] = field[1] = 0;
  uint64_t sum = v6 ? pseudoHeaderSum(pkt + 8, pkt + 24, 16, proto, static_cast<uint32_t>(len - l4))
                    : pseudoHeaderSum(pkt + 12, pkt + 16, 4, proto, static_cast<uint32_t>(len - l4));
  sum = checksumAdd(pkt + l4, len - l4, sum);
  uint16_t c = static_cast<uint16_t>(~checksumFold(sum));
  if (proto == IPPROTO_UDP && c == 0) c = 0xffff;
  std::memcpy(field, &c, 2);
}

base::Error errnoError(std::string_view op) { return base::sysError(op, errno); }

class LinuxTun final : public Device {
 public:
  LinuxTun(int fd, std::string name, bool vnet, bool uso) : fd_(fd), name_(std::move(name)), vnet_(vnet), uso_(uso) {
    buf_.resize(kReadBuffer);
    events_.tryPush(kEventUp);
  }
  ~LinuxTun() override {
    (void)close();
    ::close(fd_);
  }

  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    while (true) {
      {
        std::lock_guard l(readMu_);
        auto n = readLocked(bufs, sizes, offset);
        if (!n || *n > 0) return n;
      }
      VTRY(waitReadable(kWaitForever));
    }
  }

  bool pollable() const override { return true; }

  base::Result<size_t> tryRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               size_t offset) override {
    std::unique_lock l(readMu_, std::try_to_lock);
    if (!l) return size_t{0};
    return readLocked(bufs, sizes, offset);
  }

  base::Status waitReadable(std::chrono::steady_clock::time_point until) override {
    pollfd p[2] = {{fd_, POLLIN, 0}, {closeFd_.fd(), POLLIN, 0}};
    while (true) {
      if (closed_) return base::fail(base::ErrClosed);
      if (left_.load(std::memory_order_acquire)) return {};
      if (base::pollUntil(p, 2, until) < 0) {
        if (errno == EINTR) continue;
        return base::fail(errnoError("tun: poll"));
      }
      if (p[1].revents) return base::fail(base::ErrClosed);
      return {};
    }
  }

  base::Result<size_t> readLocked(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  size_t offset) {
    auto n = takeLocked(bufs, sizes, offset);
    left_.store(pend_.active(), std::memory_order_release);
    return n;
  }

  // One read's worth without waiting: 0 when nothing is ready.
  base::Result<size_t> takeLocked(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  size_t offset) {
    size_t n = 0;
    while (true) {
      if (closed_) return base::fail(base::ErrClosed);
      n += drainPending(bufs.subspan(n), sizes.subspan(n), offset);
      if (n == bufs.size()) return n;
      ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return n;
        if (n > 0) return n;
        if (errno == EBADFD || errno == EBADF) return base::fail(base::ErrClosed);
        return base::fail(errnoError("tun: read"));
      }
      if (!vnet_) {
        pend_ = Pending{0, static_cast<size_t>(r), 0, 0, 0, false};
      } else {
        if (static_cast<size_t>(r) < kVnetHdrLen) continue;
        if (!preparePending(static_cast<size_t>(r))) continue;
      }
      // Stop once a batch cannot take another whole super-packet.
      if (n > 0 && bufs.size() - n < 8 && !pend_.active()) return n;
    }
  }

  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    if (closed_) return base::fail(base::ErrClosed);
    if (vnet_ && offset < kVnetHdrLen) return base::failf("tun: head room of {} bytes is too small", offset);
    if (!vnet_ || !coalesce_) {
      for (auto b : bufs) VTRY(writePacket(b.data() + offset, b.size() - offset, nullptr, 0));
      return bufs.size();
    }
    // Consecutive segments of one TCP flow go to the kernel as one
    // super-packet (its GRO), gathered with writev without copying.
    size_t i = 0;
    while (i < bufs.size()) {
      uint8_t* first = bufs[i].data() + offset;
      size_t firstLen = bufs[i].size() - offset;
      TcpInfo fi;
      if (!tcpInfo(first, firstLen, &fi) || fi.payload == 0) {
        VTRY(writePacket(first, firstLen, nullptr, 0));
        i++;
        continue;
      }
      iovec iov[kMaxCoalesce + 1];
      size_t n = 1, total = firstLen;
      uint32_t nextSeq = fi.seq + static_cast<uint32_t>(fi.payload);
      bool psh = fi.flags & kPSH;
      size_t j = i + 1;
      while (!psh && j < bufs.size() && n < kMaxCoalesce) {
        uint8_t* p = bufs[j].data() + offset;
        size_t len = bufs[j].size() - offset;
        TcpInfo pi;
        if (!tcpInfo(p, len, &pi) || pi.payload == 0 || pi.payload > fi.payload || pi.hdr != fi.hdr ||
            pi.seq != nextSeq || total + pi.payload > 65535 || !sameFlow(first, p, fi))
          break;
        iov[n].iov_base = p + pi.hdr;
        iov[n].iov_len = pi.payload;
        n++;
        total += pi.payload;
        nextSeq += static_cast<uint32_t>(pi.payload);
        psh = pi.flags & kPSH;
        j++;
        if (pi.payload < fi.payload) break;  // a short segment ends the train
      }
      if (n == 1) {
        VTRY(writePacket(first, firstLen, nullptr, 0));
        i++;
        continue;
      }
      // Rewrite the first packet's headers for the whole train.
      bool v6 = (first[0] >> 4) == 6;
      if (v6) {
        putBe16(first + 4, static_cast<uint16_t>(total - 40));
      } else {
        putBe16(first + 2, static_cast<uint16_t>(total));
        ipv4HeaderChecksum(first);
      }
      if (psh) first[fi.l4 + 13] |= kPSH;
      // The checksum field holds the pseudo-header sum; the kernel finishes it.
      uint64_t sum = v6 ? pseudoHeaderSum(first + 8, first + 24, 16, IPPROTO_TCP, static_cast<uint32_t>(total - fi.l4))
                        : pseudoHeaderSum(first + 12, first + 16, 4, IPPROTO_TCP, static_cast<uint32_t>(total - fi.l4));
      uint16_t partial = checksumFold(sum);
      std::memcpy(first + fi.l4 + 16, &partial, 2);
      virtio_net_hdr h{};
      h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
      h.gso_type = v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
      h.hdr_len = static_cast<uint16_t>(fi.hdr);
      h.gso_size = static_cast<uint16_t>(fi.payload);
      h.csum_start = static_cast<uint16_t>(fi.l4);
      h.csum_offset = 16;
      iov[0].iov_base = first;
      iov[0].iov_len = firstLen;
      VTRY(writePacket(first, firstLen, iov + 1, n - 1, &h));
      i = j;
    }
    return bufs.size();
  }

  size_t batchSize() const override { return kBatch; }

  base::Result<int> mtu() override {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return base::fail(errnoError("tun: socket"));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    int r = ioctl(s, SIOCGIFMTU, &ifr);
    int e = errno;
    ::close(s);
    if (r < 0) return base::fail(base::sysError("tun: get MTU", e));
    return ifr.ifr_mtu;
  }

  base::Result<std::string> name() override { return name_; }
  base::Queue<uint32_t>& events() override { return events_; }

  base::Status close() override {
    if (closed_.exchange(true)) return {};
    closeFd_.set();
    events_.close();
    return {};
  }

 private:
  std::mutex readMu_;  // buf_ and pend_: one reader at a time
  // Segments of a super-packet already read wait in buf_: the device may
  // show nothing while there is more to take.
  std::atomic<bool> left_{false};
  // The packet in buf_ (after its virtio header) and how far it is cut.
  struct Pending {
    size_t start = 0, len = 0;  // the whole packet in buf_
    size_t hdrLen = 0;          // IP + transport header of each segment
    size_t segSize = 0;         // 0: not a super-packet
    size_t next = 0;            // payload offset of the next segment
    bool done = true;
    bool active() const { return !done; }
  };

  // Reads the virtio header; false drops the packet.
  bool preparePending(size_t r) {
    virtio_net_hdr h;
    std::memcpy(&h, buf_.data(), sizeof h);
    uint8_t* pkt = buf_.data() + kVnetHdrLen;
    size_t len = r - kVnetHdrLen;
    pend_ = Pending{kVnetHdrLen, len, 0, 0, 0, false};
    uint8_t gso = h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
    if (gso == VIRTIO_NET_HDR_GSO_NONE) {
      if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && size_t(h.csum_start) + h.csum_offset + 2 <= len) {
        // The kernel left the pseudo-header sum in the field: finish it.
        uint64_t sum = checksumAdd(pkt + h.csum_start, len - h.csum_start, 0);
        uint16_t c = static_cast<uint16_t>(~checksumFold(sum));
        std::memcpy(pkt + h.csum_start + h.csum_offset, &c, 2);
      }
      return true;
    }
    if (h.gso_size == 0 || h.csum_start >= len) return false;
    size_t l4 = h.csum_start;
    size_t hdr;
    if (gso == VIRTIO_NET_HDR_GSO_TCPV4 || gso == VIRTIO_NET_HDR_GSO_TCPV6) {
      if (l4 + 20 > len) return false;
      hdr = l4 + (pkt[l4 + 12] >> 4) * 4u;
    } else if (gso == VIRTIO_NET_HDR_GSO_UDP_L4) {
      hdr = l4 + 8;
    } else {
      return false;
    }
    if (hdr > len) return false;
    pend_.hdrLen = hdr;
    pend_.segSize = h.gso_size;
    pend_.next = hdr;
    return true;
  }

  // Moves the pending packet, or as many of its segments as fit, out.
  size_t drainPending(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
    if (pend_.done) return 0;
    uint8_t* pkt = buf_.data() + pend_.start;
    size_t n = 0;
    if (pend_.segSize == 0) {
      if (bufs.empty()) return 0;
      size_t len = std::min(pend_.len, bufs[0].size() - offset);
      std::memcpy(bufs[0].data() + offset, pkt, len);
      sizes[0] = len;
      pend_.done = true;
      return 1;
    }
    bool v6 = (pkt[0] >> 4) == 6;
    size_t l4 = v6 ? 40 : (pkt[0] & 15) * 4u;
    // The transport header starts where the kernel said; trust the IP
    // header for IPv4 and the kernel for IPv6 (extension headers).
    size_t hdr = pend_.hdrLen;
    bool tcp = v6 ? false : pkt[9] == IPPROTO_TCP;
    if (v6) {
      // The last next-header before the transport header.
      tcp = true;
      uint8_t nh = pkt[6];
      size_t off = 40;
      while (off < hdr && nh != IPPROTO_TCP && nh != IPPROTO_UDP) {
        nh = pkt[off];
        off += (pkt[off + 1] + 1u) * 8;
      }
      tcp = nh == IPPROTO_TCP;
      l4 = off;
    }
    if (tcp) hdr = l4 + (pkt[l4 + 12] >> 4) * 4u;
    else hdr = l4 + 8;
    if (pend_.next < hdr) pend_.next = hdr;
    while (n < bufs.size() && pend_.next < pend_.len) {
      size_t seg = std::min(pend_.segSize, pend_.len - pend_.next);
      size_t idx = (pend_.next - hdr) / pend_.segSize;
      bool last = pend_.next + seg >= pend_.len;
      uint8_t* out = bufs[n].data() + offset;
      if (hdr + seg > bufs[n].size() - offset) {
        pend_.done = true;  // cannot happen with full-size buffers
        break;
      }
      std::memcpy(out, pkt, hdr);
      std::memcpy(out + hdr, pkt + pend_.next, seg);
      size_t total = hdr + seg;
      if (!v6) {
        putBe16(out + 2, static_cast<uint16_t>(total));
        putBe16(out + 4, static_cast<uint16_t>(be16(pkt + 4) + idx));
        ipv4HeaderChecksum(out);
      } else {
        putBe16(out + 4, static_cast<uint16_t>(total - 40));
      }
      if (tcp) {
        putBe32(out + l4 + 4, be32(pkt + l4 + 4) + static_cast<uint32_t>(idx * pend_.segSize));
        uint8_t& flags = out[l4 + 13];
        if (!last) flags &= static_cast<uint8_t>(~(0x01 | 0x08));  // FIN, PSH only on the last
        if (idx > 0) flags &= static_cast<uint8_t>(~0x80);         // CWR only on the first
        transportChecksum(out, total, l4, 16, IPPROTO_TCP);
      } else {
        putBe16(out + l4 + 4, static_cast<uint16_t>(total - l4));
        transportChecksum(out, total, l4, 6, IPPROTO_UDP);
      }
      sizes[n++] = total;
      pend_.next += seg;
    }
    if (pend_.next >= pend_.len) pend_.done = true;
    return n;
  }

  static constexpr size_t kMaxCoalesce = 64;
  static constexpr uint8_t kPSH = 0x08;

  struct TcpInfo {
    size_t l4 = 0, hdr = 0, payload = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
  };

  // A plain TCP segment that may join a train: no IP options or extension
  // headers, no fragments, and only ACK and PSH set.
  static bool tcpInfo(const uint8_t* p, size_t len, TcpInfo* t) {
    if (len < 20) return false;
    if ((p[0] >> 4) == 4) {
      if ((p[0] & 15) != 5 || p[9] != IPPROTO_TCP || be16(p + 2) != len) return false;
      if ((be16(p + 6) & 0x3fff) != 0) return false;  // MF or an offset
      t->l4 = 20;
    } else if ((p[0] >> 4) == 6) {
      if (len < 60 || p[6] != IPPROTO_TCP || be16(p + 4) + 40u != len) return false;
      t->l4 = 40;
    } else {
      return false;
    }
    if (len < t->l4 + 20) return false;
    size_t th = (p[t->l4 + 12] >> 4) * 4u;
    if (th < 20 || t->l4 + th > len) return false;
    t->flags = p[t->l4 + 13];
    if ((t->flags & ~(0x10 | kPSH)) != 0 || !(t->flags & 0x10)) return false;
    t->hdr = t->l4 + th;
    t->payload = len - t->hdr;
    t->seq = be32(p + t->l4 + 4);
    return true;
  }

  // Same addresses, ports, ack, window and options, and IP fields that GRO
  // keeps equal.
  static bool sameFlow(const uint8_t* a, const uint8_t* b, const TcpInfo& t) {
    if ((a[0] >> 4) == 4) {
      if (a[1] != b[1] || a[8] != b[8] || std::memcmp(a + 12, b + 12, 8) != 0) return false;
      if ((a[6] & 0x40) != (b[6] & 0x40)) return false;  // DF
    } else {
      if (std::memcmp(a, b, 4) != 0 || a[7] != b[7] || std::memcmp(a + 8, b + 8, 32) != 0) return false;
    }
    const uint8_t* ta = a + t.l4;
    const uint8_t* tb = b + t.l4;
    return std::memcmp(ta, tb, 4) == 0 &&                     // ports
           std::memcmp(ta + 8, tb + 8, 4) == 0 &&             // ack
           std::memcmp(ta + 14, tb + 14, 2) == 0 &&           // window
           std::memcmp(ta + 20, tb + 20, t.hdr - t.l4 - 20) == 0;  // options
  }

  // Writes one packet (with more payload in `more`) behind a virtio header
  // placed in its head room.
  base::Status writePacket(uint8_t* pkt, size_t len, iovec* more, size_t nmore, const virtio_net_hdr* h = nullptr) {
    iovec iov[kMaxCoalesce + 2];
    size_t n = 0;
    uint8_t* start = pkt;
    if (vnet_) {
      start -= kVnetHdrLen;
      if (h) std::memcpy(start, h, kVnetHdrLen);
      else std::memset(start, 0, kVnetHdrLen);
    }
    iov[n++] = {start, len + static_cast<size_t>(pkt - start)};
    for (size_t k = 0; k < nmore; k++) iov[n++] = more[k];
    while (true) {
      ssize_t r = ::writev(fd_, iov, static_cast<int>(n));
      if (r >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      // A packet the kernel refuses (bad header) must not stop the batch.
      if (errno == EINVAL) return {};
      if (errno == EBADF || errno == EBADFD) return base::fail(base::ErrClosed);
      return base::fail(errnoError("tun: write"));
    }
  }

  int fd_;
  base::EventFd closeFd_;
  std::string name_;
  bool vnet_;
  bool uso_;
  bool coalesce_ = true;
  std::atomic<bool> closed_{false};
  std::vector<uint8_t> buf_;
  Pending pend_;
  base::Queue<uint32_t> events_{16};
};

base::Status setMTUAndUp(const std::string& name, int mtu) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::fail(errnoError("tun: socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (mtu > 0) {
    ifr.ifr_mtu = mtu;
    if (ioctl(s, SIOCSIFMTU, &ifr) < 0) {
      auto e = errnoError(fmt::format("tun: set MTU {} on {}", mtu, name));
      ::close(s);
      return base::fail(e);
    }
  }
  if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
      auto e = errnoError(fmt::format("tun: bring {} up", name));
      ::close(s);
      return base::fail(e);
    }
  }
  ::close(s);
  return {};
}

}  // namespace

base::Result<std::shared_ptr<Device>> createTUN(const std::string& name, int mtu, LinuxOptions opts) {
  if (name.size() >= IFNAMSIZ) return base::failf("tun: interface name {:?} is longer than {} characters", name, IFNAMSIZ - 1);
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return base::fail(base::sysError("tun: /dev/net/tun is missing; load the tun module (modprobe tun)", e));
    return base::fail(base::sysError("tun: open /dev/net/tun (needs root or CAP_NET_ADMIN)", e));
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (opts.offload ? IFF_VNET_HDR : 0);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto e = base::sysError(fmt::format("tun: create {} (needs root or CAP_NET_ADMIN)", name), errno);
    ::close(fd);
    return base::fail(e);
  }
  bool vnet = opts.offload, uso = false;
  if (vnet) {
    int hdr = static_cast<int>(kVnetHdrLen);
    ioctl(fd, TUNSETVNETHDRSZ, &hdr);
    unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(fd, TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) == 0) {
      uso = true;
    } else if (ioctl(fd, TUNSETOFFLOAD, base) < 0) {
      // No offloads: the virtio header stays, always empty.
      ioctl(fd, TUNSETOFFLOAD, 0);
    }
  }
  std::string real = ifr.ifr_name;
  if (auto s = setMTUAndUp(real, mtu); !s) {
    ::close(fd);
    return base::fail(s.error());
  }
  return std::shared_ptr<Device>(std::make_shared<LinuxTun>(fd, real, vnet, uso));
}

}  // namespace vintrel::wireguard::tun
