// Capturing and sending on Linux: one AF_PACKET socket per watched
// interface, whose BPF filter lets through only what the forwarder may
// copy (outgoing, IPv4 UDP, unfragmented, to a broadcast or multicast
// address, no blocked port), and one raw UDP socket that sends the copies.
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <map>
#include <set>

#include "base/fd.h"
#include "lancast/lancast.h"

namespace vintrel::lancast {

namespace {

const netip::Prefix kMesh{netip::Addr::v4(100, 64, 0, 0), 10};

// ---- the capture filter ----

// A classic BPF program with jumps to named places, resolved at the end.
class bpfProgram {
 public:
  void stmt(uint16_t code, uint32_t k) { prog_.push_back({code, 0, 0, k}); }
  // A conditional jump: on true to `yes`, on false to `no` ("" falls through).
  void jump(uint16_t code, uint32_t k, std::string yes, std::string no) {
    fixups_.push_back({prog_.size(), std::move(yes), std::move(no)});
    prog_.push_back({code, 0, 0, k});
  }
  void label(const std::string& name) { labels_[name] = prog_.size(); }
  std::vector<sock_filter> done() {
    for (const auto& f : fixups_) {
      auto rel = [&](const std::string& l) -> uint8_t {
        return l.empty() ? 0 : uint8_t(labels_.at(l) - f.at - 1);
      };
      prog_[f.at].jt = rel(f.yes);
      prog_[f.at].jf = rel(f.no);
    }
    return prog_;
  }

 private:
  struct fixup {
    size_t at;
    std::string yes, no;
  };
  std::vector<sock_filter> prog_;
  std::vector<fixup> fixups_;
  std::map<std::string, size_t> labels_;
};

// Packets start at the network header (SOCK_DGRAM); the socket hears every
// protocol, so IPv4 is chosen here.
std::vector<sock_filter> captureFilter() {
  bpfProgram p;
  p.stmt(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_PROTOCOL));
  p.jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, "", "drop");
  p.stmt(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_PKTTYPE));
  p.jump(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, "", "drop");
  p.stmt(BPF_LD | BPF_B | BPF_ABS, 0);
  p.stmt(BPF_ALU | BPF_AND | BPF_K, 0xf0);
  p.jump(BPF_JMP | BPF_JEQ | BPF_K, 0x40, "", "drop");
  p.stmt(BPF_LD | BPF_B | BPF_ABS, 9);
  p.jump(BPF_JMP | BPF_JEQ | BPF_K, 17, "", "drop");
  p.stmt(BPF_LD | BPF_H | BPF_ABS, 6);
  p.jump(BPF_JMP | BPF_JSET | BPF_K, 0x3fff, "drop", "");
  p.stmt(BPF_LD | BPF_B | BPF_ABS, 16);
  p.jump(BPF_JMP | BPF_JGE | BPF_K, 224, "ports", "");
  p.stmt(BPF_LD | BPF_B | BPF_ABS, 19);
  p.jump(BPF_JMP | BPF_JEQ | BPF_K, 255, "", "drop");
  p.label("ports");
  p.stmt(BPF_LDX | BPF_B | BPF_MSH, 0);  // x = header length
  for (uint32_t off : {0u, 2u}) {
    p.stmt(BPF_LD | BPF_H | BPF_IND, off);
    p.jump(BPF_JMP | BPF_JEQ | BPF_K, 0, "drop", "");
    for (uint16_t port : kBlockedPorts) p.jump(BPF_JMP | BPF_JEQ | BPF_K, port, "drop", "");
  }
  p.stmt(BPF_RET | BPF_K, uint32_t(kReadBuffer));
  p.label("drop");
  p.stmt(BPF_RET | BPF_K, 0);
  return p.done();
}

base::Status attach(int fd, std::vector<sock_filter> prog) {
  sock_fprog fp{uint16_t(prog.size()), prog.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp) != 0)
    return base::fail(base::sysError("attach filter", errno));
  return {};
}

// ---- sending ----

class rawSender final : public sender {
 public:
  explicit rawSender(int fd) : fd_(fd) {}
  ~rawSender() override { ::close(fd_); }
  void send(std::span<const uint8_t> udp, const netip::Addr& to) override {
    sockaddr_storage ss;
    socklen_t sl = netip::AddrPort{to.unmap(), 0}.toSockaddr(&ss);
    (void)::sendto(fd_, udp.data(), udp.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), sl);
  }

 private:
  int fd_;
};

base::Result<std::unique_ptr<sender>> openRawSender() {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return base::fail(base::sysError("open raw UDP socket", errno));
  // Never read: no buffer, and a filter that keeps nothing.
  int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &zero, sizeof zero);
  (void)attach(fd, {{BPF_RET | BPF_K, 0, 0, 0}});
  return std::unique_ptr<sender>(std::make_unique<rawSender>(fd));
}

// ---- capturing ----

int maskBits(const sockaddr* m) {
  if (!m || m->sa_family != AF_INET) return 0;
  uint32_t v = ntohl(reinterpret_cast<const sockaddr_in*>(m)->sin_addr.s_addr);
  int bits = std::countl_one(v);
  return uint32_t(v << bits) == 0 || bits == 32 ? bits : 0;
}

std::vector<nic> listNics() {
  std::vector<nic> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    netip::Addr a = netip::AddrPort::fromSockaddr(ifa->ifa_addr).addr.unmap();
    // The tunnel's own addresses: what arrives from peers is never copied.
    if (kMesh.contains(a)) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const nic& n) { return n.name == ifa->ifa_name; });
    if (it == out.end()) {
      out.push_back({ifa->ifa_name, int(if_nametoindex(ifa->ifa_name)), {}});
      it = out.end() - 1;
    }
    it->addrs.push_back({a, maskBits(ifa->ifa_netmask)});
  }
  freeifaddrs(list);
  return out;
}

class packetWatcher final : public watcher {
 public:
  packetWatcher(std::function<void(std::span<const uint8_t>)> seen, base::Logger logf)
      : seen_(std::move(seen)), logf_(std::move(logf)) {}
  ~packetWatcher() override { close(); }

  void refresh(const std::vector<nic>& nics) override {
    // The interfaces holding the first 8 distinct addresses.
    std::vector<netip::Addr> addrs;
    std::map<int, const nic*> wanted;
    for (const auto& n : nics)
      for (const auto& p : n.addrs) {
        if (addrs.size() == kMaxWatched) break;
        if (std::find(addrs.begin(), addrs.end(), p.addr) != addrs.end()) continue;
        addrs.push_back(p.addr);
        wanted[n.index] = &n;
      }
    std::vector<std::unique_ptr<reader>> gone;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      for (auto it = socks_.begin(); it != socks_.end();) {
        if (!wanted.count(it->first) || it->second->dead) {
          gone.push_back(std::move(it->second));
          it = socks_.erase(it);
        } else {
          ++it;
        }
      }
      for (const auto& [index, n] : wanted) {
        if (socks_.count(index)) continue;
        auto r = open(index);
        if (!r) {
          if (failed_.insert(n->name).second) logf_("lan games: watch {}: {}", n->name, r.error());
          continue;
        }
        failed_.erase(n->name);
        socks_[index] = std::move(*r);
      }
    }
    for (auto& r : gone) r->stop();
  }

  void close() override {
    std::map<int, std::unique_ptr<reader>> all;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      all.swap(socks_);
    }
    for (auto& [i, r] : all) r->stop();
  }

 private:
  // One capture socket and its reader task.
  struct reader {
    int fd = -1;
    base::EventFd wake;
    std::atomic<bool> dead{false};
    std::jthread task;
    void stop() {
      wake.set();
      if (task.joinable()) task.join();
      ::close(fd);
    }
  };

  base::Result<std::unique_ptr<reader>> open(int index) {
    // Bound to no protocol until the filter is on, so nothing else queues.
    int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(base::sysError("open packet socket", errno));
    auto fail = [fd](base::Error e) {
      ::close(fd);
      return base::fail(std::move(e));
    };
    if (auto r = attach(fd, captureFilter()); !r) return fail(r.error());
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    // Packets leaving the machine reach only sockets of every protocol.
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = index;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) return fail(base::sysError("bind", errno));
    auto r = std::make_unique<reader>();
    if (!r->wake.open()) return fail(base::sysError("eventfd", errno));
    r->fd = fd;
    reader* raw = r.get();
    r->task = std::jthread([this, raw] { read(*raw); });
    return r;
  }

  void read(reader& r) {
    std::vector<uint8_t> buf(kReadBuffer);
    int errors = 0;
    for (;;) {
      pollfd p[2] = {{r.fd, POLLIN, 0}, {r.wake.fd(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (p[1].revents & POLLIN) return;
      if (n < 0 && errno == EINTR) continue;
      ssize_t got = n > 0 ? ::recv(r.fd, buf.data(), buf.size(), MSG_DONTWAIT) : -1;
      if (got >= 0) {
        errors = 0;
        if (got > 0) seen_(std::span<const uint8_t>(buf.data(), size_t(got)));
        continue;
      }
      if (errno == EAGAIN || errno == EINTR) continue;
      // Given up: the next rescan opens a new socket.
      if (++errors >= kReadErrorsInARow) {
        r.dead = true;
        return;
      }
    }
  }

  std::function<void(std::span<const uint8_t>)> seen_;
  base::Logger logf_;
  std::mutex mu_;
  std::map<int, std::unique_ptr<reader>> socks_;  // by interface index
  std::set<std::string> failed_;
  bool closed_ = false;
};

}  // namespace

system linuxSystem() {
  system s;
  s.openSender = openRawSender;
  s.nics = listNics;
  s.newWatcher = [](std::function<void(std::span<const uint8_t>)> seen, base::Logger logf) -> std::unique_ptr<watcher> {
    return std::make_unique<packetWatcher>(std::move(seen), std::move(logf));
  };
  return s;
}

}  // namespace vintrel::lancast
