// The forwarding stack on Linux: the kernel's own TCP/IP in a private
// network namespace. Diverted packets are written to a second TUN inside
// it; transparent sockets (IP_TRANSPARENT, with nftables tproxy sending
// every TCP and UDP packet of that TUN to them) end the peers' connections
// and flows with the destination the peer addressed as their local side;
// the relays dial out through sockets of the node's own namespace.
//
// A connection attempt's SYN is held until the host's connection stands,
// then written to the TUN, so the peer's handshake completes only then; a
// destination that refuses or stays silent gets a reset.
//
// Relayed connections are carried by the few threads of tcpRelays, UDP
// flows by one thread; a thread is started per echo request only. Where
// the system gives no thread for one, that request is refused and the
// stack goes on.
#include <net/if.h>
// After net/if.h, which the kernel's headers then leave alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <linux/icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "netstack/limits.h"
#include "netstack/packets.h"
#include "netstack/relays.h"
#include "netstack/router.h"
#include "wireguard/tun/linux.h"

namespace vintrel::netstack {

namespace {

using steady = std::chrono::steady_clock;

constexpr char kTunName[] = "fwd0";
constexpr uint16_t kTproxyPort = 1;
constexpr char kTproxyMark[] = "1";
constexpr char kLocalTable[] = "100";

base::Error sysErr(std::string_view what) { return base::sysError(std::string(what), errno); }

sockaddr_in sa4(uint32_t addr, uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(addr);
  s.sin_port = htons(port);
  return s;
}

// Closes with a reset rather than a FIN.
void abortClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

base::Status writeSysctl(const std::string& key, const std::string& value) {
  std::string path = "/proc/sys/net/" + key;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(sysErr("open " + path));
  ssize_t n = ::write(fd, value.data(), value.size());
  int e = errno;
  ::close(fd);
  if (n < 0) return base::fail(base::sysError("write " + path, e));
  return {};
}

base::Status runTool(const std::string& prog, std::vector<std::string> args, std::optional<std::string> input = {}) {
  base::Command c{.program = prog, .args = std::move(args), .input = std::move(input), .timeout = std::chrono::seconds(10)};
  auto r = base::run(base::Context::background(), c);
  if (!r) return base::fail(r.error());
  return {};
}

base::Status linkUp(const char* name) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::fail(sysErr("socket"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  int r = ioctl(s, SIOCGIFFLAGS, &ifr);
  if (r == 0) {
    ifr.ifr_flags |= IFF_UP;
    r = ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  int e = errno;
  ::close(s);
  if (r != 0) return base::fail(base::sysError(fmt::format("set {} up", name), e));
  return {};
}

// The namespace's settings: buffer sizes and ports as the stack wants them,
// no reverse-path filter (peers' addresses are routed nowhere here), and
// every packet of the TUN delivered to the transparent sockets.
base::Status setUpNamespace() {
  const std::pair<const char*, const char*> sysctls[] = {
      {"ipv4/ip_local_port_range", "21000 29999"},
      {"ipv4/tcp_rmem", "4096 1048576 8388608"},
      {"ipv4/tcp_wmem", "4096 1048576 8388608"},
      {"ipv4/tcp_sack", "1"},
      {"ipv4/tcp_moderate_rcvbuf", "1"},
      {"ipv4/conf/all/rp_filter", "0"},
      {"ipv4/conf/default/rp_filter", "0"},
      {"ipv4/ip_forward", "0"},
  };
  for (const auto& [k, v] : sysctls) VTRY(writeSysctl(k, v));
  VTRY(linkUp("lo"));
  const std::string ip = "/usr/sbin/ip";
  VTRY(runTool(ip, {"route", "add", "default", "dev", kTunName}));
  VTRY(runTool(ip, {"route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", kLocalTable}));
  VTRY(runTool(ip, {"rule", "add", "fwmark", kTproxyMark, "lookup", kLocalTable}));
  VTRY(writeSysctl(fmt::format("ipv4/conf/{}/rp_filter", kTunName), "0"));
  std::string rules = fmt::format(
      "table ip vintrelfwd {{\n"
      "  chain pre {{\n"
      "    type filter hook prerouting priority mangle; policy accept;\n"
      "    iifname \"{0}\" meta l4proto tcp tproxy to :{1} meta mark set {2} accept\n"
      "    iifname \"{0}\" meta l4proto udp tproxy to :{1} meta mark set {2} accept\n"
      "  }}\n"
      "}}\n",
      kTunName, kTproxyPort, kTproxyMark);
  VTRY(runTool("/usr/sbin/nft", {"-f", "-"}, rules));
  return {};
}

base::Result<int> transparentSocket(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(sysErr("socket"));
  int one = 1;
  setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return fd;
}

// The transparent listeners of the namespace.
struct listeners {
  int tcp = -1, udp = -1;
};

base::Result<listeners> openListeners() {
  listeners l;
  VASSIGN(l.tcp, transparentSocket(SOCK_STREAM));
  auto any = sa4(0, kTproxyPort);
  if (bind(l.tcp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(l.tcp, 4096) != 0) {
    auto e = sysErr("listen for TCP");
    ::close(l.tcp);
    return base::fail(e);
  }
  auto u = transparentSocket(SOCK_DGRAM);
  if (!u) {
    ::close(l.tcp);
    return base::fail(u.error());
  }
  l.udp = *u;
  int one = 1;
  setsockopt(l.udp, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one);
  if (bind(l.udp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    auto e = sysErr("listen for UDP");
    ::close(l.tcp);
    ::close(l.udp);
    return base::fail(e);
  }
  setNonBlocking(l.tcp);
  setNonBlocking(l.udp);
  return l;
}

// A socket of the namespace that sends from the flow's destination back to
// the peer and takes the flow's later datagrams.
base::Result<int> flowSocket(const flowKey& k) {
  VASSIGN(int fd, transparentSocket(SOCK_DGRAM));
  auto local = sa4(k.dst, k.dport), peer = sa4(k.src, k.sport);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    auto e = sysErr("flow socket");
    ::close(fd);
    return base::fail(e);
  }
  setNonBlocking(fd);
  return fd;
}

uint32_t peerOf(const flowKey& k) { return k.src; }

class kernelStack final : public forwarder {
 public:
  kernelStack(outlet& out, const base::Clock& clock)
      : out_(out), clock_(clock), relays_(kMaxRelays, kMaxRelaysPerPeer, clock) {}
  ~kernelStack() override;

  base::Status start();
  void inject(std::span<const std::span<uint8_t>> bufs, size_t offset) override;

 private:
  // A connection attempt whose SYN waits for the host's dial.
  struct attempt {
    std::vector<uint8_t> syn;  // with kMinOffset of head room
    tcpHead head;
    int fd = -1;               // the host's connecting socket
    steady::time_point deadline;
    bool released = false;     // the SYN went in; waiting for accept
  };

  void startAttempt(const tcpHead& h, std::span<const uint8_t> pkt);
  void failAttempt(const flowKey& k);  // under amu_
  void dialLoop();
  void acceptLoop();
  void drainLoop();
  void udpLoop();
  void ping(std::span<const uint8_t> pkt);
  void pingOnce(echoRequest r);
  // A task that ends before the stack does; false when no thread could
  // be started for it.
  template <typename F>
  bool spawn(F f);

  outlet& out_;
  const base::Clock& clock_;  // the UDP flows' idle times
  int ns_ = -1;
  base::EventFd stopFd_;
  int epoll_ = -1;  // the dialer's
  listeners l_;
  std::shared_ptr<wireguard::tun::Device> tun_;
  std::atomic<bool> stop_{false};
  std::thread drain_, dialer_, acceptor_, udp_;

  std::mutex amu_;
  std::unordered_map<flowKey, attempt, flowKeyHash> attempts_;
  std::unordered_map<uint32_t, int> attemptsByPeer_;
  std::unordered_map<int, flowKey> attemptByFd_;

  std::mutex tmu_;  // tasks
  std::condition_variable tasksDone_;
  int tasks_ = 0;
  std::atomic<int> pings_{0};
  tcpRelays relays_;
};

template <typename F>
bool kernelStack::spawn(F f) {
  {
    std::lock_guard l(tmu_);
    tasks_++;
  }
  auto t = startThread([this, f = std::move(f)]() mutable {
    f();
    std::lock_guard l(tmu_);
    if (--tasks_ == 0) tasksDone_.notify_all();
  });
  if (t) {
    t->detach();
    return true;
  }
  std::lock_guard l(tmu_);
  if (--tasks_ == 0) tasksDone_.notify_all();
  return false;
}

base::Status kernelStack::start() {
  // Every relayed connection and flow holds two descriptors.
  base::raiseFileLimit();
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (!stopFd_.open() || epoll_ < 0) return base::fail(sysErr("forwarding stack"));
  // The namespace is made on a thread of its own, which then ends; the
  // descriptor keeps it, and every socket of it.
  struct made {
    int ns = -1;
    std::shared_ptr<wireguard::tun::Device> tun;
    listeners l;
  };
  std::optional<base::Result<made>> res;
  auto t = startThread([&] {
    auto fail = [&](base::Error e) { res.emplace(base::fail(std::move(e))); };
    if (unshare(CLONE_NEWNET) != 0) return fail(sysErr("new network namespace"));
    made m;
    m.ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m.ns < 0) return fail(sysErr("open the namespace"));
    auto dev = wireguard::tun::createTUN(kTunName, kStackMTU);
    if (!dev) {
      ::close(m.ns);
      return fail(dev.error());
    }
    m.tun = *dev;
    if (auto s = setUpNamespace(); !s) {
      (void)m.tun->close();
      ::close(m.ns);
      return fail(s.error());
    }
    auto l = openListeners();
    if (!l) {
      (void)m.tun->close();
      ::close(m.ns);
      return fail(l.error());
    }
    m.l = *l;
    res.emplace(std::move(m));
  });
  if (!t) return base::fail(t.error().wrap("forwarding stack"));
  t->join();
  if (!*res) return base::fail(res->error().wrap("forwarding stack"));
  ns_ = (*res)->ns;
  tun_ = (*res)->tun;
  l_ = (*res)->l;
  epoll_event ev{.events = EPOLLIN, .data = {.fd = stopFd_.fd()}};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, stopFd_.fd(), &ev);
  if (auto r = relays_.start(); !r) return base::fail(r.error().wrap("forwarding stack"));
  const std::pair<std::thread*, void (kernelStack::*)()> loops[] = {
      {&drain_, &kernelStack::drainLoop},
      {&dialer_, &kernelStack::dialLoop},
      {&acceptor_, &kernelStack::acceptLoop},
      {&udp_, &kernelStack::udpLoop},
  };
  for (auto [t, fn] : loops) {
    auto started = startThread([this, fn] { (this->*fn)(); });
    if (!started) return base::fail(started.error().wrap("forwarding stack"));
    *t = std::move(*started);
  }
  return {};
}

kernelStack::~kernelStack() {
  stop_ = true;
  stopFd_.set();
  out_.wake();
  if (tun_) (void)tun_->close();
  for (auto* t : {&drain_, &dialer_, &acceptor_, &udp_})
    if (t->joinable()) t->join();
  {
    std::unique_lock l(tmu_);
    tasksDone_.wait(l, [&] { return tasks_ == 0; });
  }
  for (auto& [k, a] : attempts_)
    if (a.fd >= 0) ::close(a.fd);
  for (int fd : {l_.tcp, l_.udp, epoll_, ns_})
    if (fd >= 0) ::close(fd);
}

void kernelStack::drainLoop() {
  while (!stop_) {
    auto r = out_.readFrom(*tun_, stop_);
    if (!r || !*r) return;
  }
}

void kernelStack::inject(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  thread_local std::vector<std::span<uint8_t>> pass;
  pass.clear();
  for (const auto& b : bufs) {
    auto pkt = std::span<const uint8_t>(b.data() + offset, b.size() - offset);
    switch (pkt[9]) {
      case 1:
        ping(pkt);
        break;
      case 6: {
        auto h = parseTCP(pkt);
        if (h && (h->flags & (kSYN | kACK | kRST)) == kSYN) {
          std::unique_lock l(amu_);
          auto it = attempts_.find(h->key);
          if (it == attempts_.end()) {
            l.unlock();
            startAttempt(*h, pkt);
            break;
          }
          // Repeats of a SYN still dialling are dropped; once released the
          // stack answers them itself.
          if (!it->second.released) break;
        }
        pass.push_back(b);
        break;
      }
      case 17:
        pass.push_back(b);
        break;
      default:
        break;
    }
  }
  if (!pass.empty()) (void)tun_->write(pass, offset);
}

void kernelStack::startAttempt(const tcpHead& h, std::span<const uint8_t> pkt) {
  uint32_t peer = peerOf(h.key);
  std::unique_lock l(amu_);
  if (attempts_.size() >= kMaxAttempts || attemptsByPeer_[peer] >= kMaxAttemptsPerPeer) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  auto dst = sa4(h.key.dst, h.key.dport);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    // Refused at once (a closed port of a near host, no route).
    ::close(fd);
    l.unlock();
    out_.emit(tcpReset(h));
    return;
  }
  attempt a;
  a.syn.resize(wireguard::tun::kMinOffset + pkt.size());
  std::memcpy(a.syn.data() + wireguard::tun::kMinOffset, pkt.data(), pkt.size());
  a.head = h;
  a.fd = fd;
  a.deadline = steady::now() + kDialTimeout;
  attempts_.emplace(h.key, std::move(a));
  attemptsByPeer_[peer]++;
  attemptByFd_[fd] = h.key;
  epoll_event ev{.events = EPOLLOUT, .data = {.fd = fd}};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void kernelStack::failAttempt(const flowKey& k) {
  auto it = attempts_.find(k);
  if (it == attempts_.end()) return;
  if (it->second.fd >= 0) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    attemptByFd_.erase(it->second.fd);
    ::close(it->second.fd);
  }
  if (--attemptsByPeer_[peerOf(k)] <= 0) attemptsByPeer_.erase(peerOf(k));
  attempts_.erase(it);
}

void kernelStack::dialLoop() {
  epoll_event evs[64];
  while (!stop_) {
    int n = epoll_wait(epoll_, evs, 64, 250);
    std::vector<std::vector<uint8_t>> release, resets;
    {
      std::lock_guard l(amu_);
      for (int i = 0; i < n; i++) {
        int fd = evs[i].data.fd;
        auto it = attemptByFd_.find(fd);
        if (it == attemptByFd_.end()) continue;
        flowKey k = it->second;
        auto& a = attempts_.at(k);
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          resets.push_back(tcpReset(a.head));
          failAttempt(k);
          continue;
        }
        // The host's connection stands: the SYN goes in, and the accepted
        // socket will find it under the same addresses.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        attemptByFd_.erase(fd);
        a.released = true;
        a.deadline = steady::now() + kAcceptTimeout;
        release.push_back(a.syn);
      }
      auto now = steady::now();
      std::vector<flowKey> late;
      for (auto& [k, a] : attempts_)
        if (now >= a.deadline) late.push_back(k);
      for (const auto& k : late) {
        auto& a = attempts_.at(k);
        if (!a.released) resets.push_back(tcpReset(a.head));
        failAttempt(k);
      }
    }
    for (auto& r : resets) out_.emit(r);
    if (!release.empty()) {
      std::vector<std::span<uint8_t>> bufs;
      for (auto& s : release) bufs.emplace_back(s);
      (void)tun_->write(bufs, wireguard::tun::kMinOffset);
    }
  }
}

void kernelStack::acceptLoop() {
  while (!stop_) {
    pollfd p[2] = {{l_.tcp, POLLIN, 0}, {stopFd_.fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    for (;;) {
      int s = accept4(l_.tcp, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) break;
      sockaddr_in local{}, peer{};
      socklen_t ll = sizeof local, pl = sizeof peer;
      getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll);
      getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl);
      flowKey k{ntohl(peer.sin_addr.s_addr), ntohl(local.sin_addr.s_addr), ntohs(peer.sin_port), ntohs(local.sin_port)};
      int host = -1;
      {
        std::lock_guard l(amu_);
        auto it = attempts_.find(k);
        if (it != attempts_.end() && it->second.released) {
          host = it->second.fd;
          it->second.fd = -1;
          failAttempt(k);
        }
      }
      if (host < 0) {
        abortClose(s);
        continue;
      }
      int one = 1;
      setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      if (!relays_.add(s, host, k.src)) {
        abortClose(s);
        abortClose(host);
      }
    }
  }
}

void kernelStack::udpLoop() {
  // One task carries every flow: the flows' two sockets in one epoll set,
  // idle ends checked each second.
  struct flow {
    flowKey key;
    int stack = -1, host = -1;
    flowIdle times;
  };
  std::unordered_map<flowKey, flow, flowKeyHash> flows;
  std::unordered_map<int, flowKey> byFd;
  std::unordered_map<uint32_t, int> perPeer;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  auto watch = [&](int fd) {
    epoll_event ev{.events = EPOLLIN, .data = {.fd = fd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  };
  watch(stopFd_.fd());
  watch(l_.udp);
  // This thread makes the flows' sockets of the namespace itself, stepping
  // into it and back: cheaper than a thread per flow, and no flow waits
  // for a thread that the system may not give.
  base::Fd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  bool lost = !home.open();  // can't come back: make no more flows
  auto stackSocket = [&](const flowKey& k) -> base::Result<int> {
    if (setns(ns_, CLONE_NEWNET) != 0) return base::fail(sysErr("enter the forwarding namespace"));
    auto fd = flowSocket(k);
    if (setns(home.get(), CLONE_NEWNET) != 0) {
      lost = true;
      if (fd) ::close(*fd);
      return base::fail(sysErr("leave the forwarding namespace"));
    }
    return fd;
  };
  auto drop = [&](const flowKey& k) {
    auto it = flows.find(k);
    if (it == flows.end()) return;
    for (int fd : {it->second.stack, it->second.host}) {
      if (fd < 0) continue;
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      byFd.erase(fd);
      ::close(fd);
    }
    if (--perPeer[k.src] <= 0) perPeer.erase(k.src);
    flows.erase(it);
  };
  auto buf = std::make_unique<uint8_t[]>(kMaxDatagram);
  auto open = [&](const flowKey& k) -> flow* {
    if (lost || flows.size() >= kMaxFlows || perPeer[k.src] >= kMaxFlowsPerPeer) return nullptr;
    int host = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (host < 0) return nullptr;
    auto dst = sa4(k.dst, k.dport);
    if (connect(host, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(host);
      return nullptr;
    }
    auto st = stackSocket(k);
    if (!st) {
      ::close(host);
      return nullptr;
    }
    flow f{k, *st, host, flowIdle::opened(k.dport, clock_.monotonic())};
    byFd[f.stack] = k;
    byFd[f.host] = k;
    watch(f.stack);
    watch(f.host);
    perPeer[k.src]++;
    return &(flows[k] = f);
  };
  auto lastSweep = clock_.monotonic();
  epoll_event evs[64];
  while (!stop_) {
    int n = epoll_wait(ep, evs, 64, 1000);
    for (int i = 0; i < n && !stop_; i++) {
      int fd = evs[i].data.fd;
      if (fd == stopFd_.fd()) break;
      if (fd == l_.udp) {
        // New flows, and datagrams that came before their flow's socket.
        for (int burst = 0; burst < 64; burst++) {
          sockaddr_in from{};
          char cbuf[CMSG_SPACE(sizeof(sockaddr_in))];
          iovec iov{buf.get(), kMaxDatagram};
          msghdr m{};
          m.msg_name = &from;
          m.msg_namelen = sizeof from;
          m.msg_iov = &iov;
          m.msg_iovlen = 1;
          m.msg_control = cbuf;
          m.msg_controllen = sizeof cbuf;
          ssize_t r = recvmsg(l_.udp, &m, MSG_DONTWAIT);
          if (r < 0) break;
          sockaddr_in orig{};
          bool have = false;
          for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) {
              std::memcpy(&orig, CMSG_DATA(c), sizeof orig);
              have = true;
            }
          if (!have) continue;
          flowKey k{ntohl(from.sin_addr.s_addr), ntohl(orig.sin_addr.s_addr), ntohs(from.sin_port),
                    ntohs(orig.sin_port)};
          auto it = flows.find(k);
          flow* f = it != flows.end() ? &it->second : open(k);
          if (!f) continue;
          f->times.lastUp = clock_.monotonic();
          if (::send(f->host, buf.get(), size_t(r), MSG_NOSIGNAL) < 0 && errno != EAGAIN) drop(k);
        }
        continue;
      }
      auto it = byFd.find(fd);
      if (it == byFd.end()) continue;
      flowKey k = it->second;
      flow& f = flows.at(k);
      bool up = fd == f.stack;
      int to = up ? f.host : f.stack;
      bool bad = false;
      for (int burst = 0; burst < 64; burst++) {
        ssize_t r = ::recv(fd, buf.get(), kMaxDatagram, MSG_DONTWAIT);
        if (r < 0) {
          // A refused datagram (ICMP port unreachable) ends the flow.
          if (errno != EAGAIN && errno != EINTR) bad = true;
          break;
        }
        (up ? f.times.lastUp : f.times.lastDown) = clock_.monotonic();
        if (::send(to, buf.get(), size_t(r), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != ENOBUFS) {
          bad = true;
          break;
        }
      }
      if (bad) drop(k);
    }
    auto now = clock_.monotonic();
    if (now - lastSweep >= std::chrono::seconds(1)) {
      lastSweep = now;
      std::vector<flowKey> idle;
      for (auto& [k, f] : flows)
        if (f.times.over(now)) idle.push_back(k);
      for (const auto& k : idle) drop(k);
    }
  }
  std::vector<flowKey> all;
  for (auto& [k, f] : flows) all.push_back(k);
  for (const auto& k : all) drop(k);
  ::close(ep);
}

void kernelStack::ping(std::span<const uint8_t> pkt) {
  auto r = parseEcho(pkt);
  if (!r) return;
  if (pings_.fetch_add(1) + 1 > kMaxPings) {
    pings_.fetch_sub(1);
    return;
  }
  bool started = spawn([this, r = std::move(*r)]() mutable {
    pingOnce(std::move(r));
    pings_.fetch_sub(1);
  });
  if (!started) pings_.fetch_sub(1);
}

// Pings the destination through a raw ICMP socket of the host and answers
// the peer only when the destination answered.
void kernelStack::pingOnce(echoRequest r) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  if (fd < 0) return;
  icmp_filter filt{};
  filt.data = ~uint32_t(1u << ICMP_ECHOREPLY);
  setsockopt(fd, SOL_RAW, ICMP_FILTER, &filt, sizeof filt);
  auto dst = sa4(r.dst, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  // Our own identifier, so that replies to other pingers of the host
  // don't count; the peer's comes back in the reply we build.
  static std::atomic<uint16_t> nextId{uint16_t(getpid() * 31)};
  uint16_t id = nextId.fetch_add(1);
  std::vector<uint8_t> req(8 + r.payload.size(), 0);
  req[0] = 8;
  req[4] = uint8_t(id >> 8);
  req[5] = uint8_t(id);
  req[6] = uint8_t(r.seq >> 8);
  req[7] = uint8_t(r.seq);
  if (!r.payload.empty()) std::memcpy(req.data() + 8, r.payload.data(), r.payload.size());
  uint16_t c = internetChecksum(req);
  req[2] = uint8_t(c >> 8);
  req[3] = uint8_t(c);
  bool ok = false;
  if (::send(fd, req.data(), req.size(), 0) >= 0) {
    auto deadline = steady::now() + kPingTimeout;
    std::vector<uint8_t> in(req.size() + 128);
    while (!stop_ && !ok) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
      if (left <= 0) break;
      pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_.fd(), POLLIN, 0}};
      if (poll(p, 2, int(left)) <= 0 || p[1].revents) break;
      ssize_t n = ::recv(fd, in.data(), in.size(), 0);
      if (n < 20) continue;
      size_t ihl = size_t(in[0] & 0xf) * 4;
      if (size_t(n) < ihl + 8) continue;
      const uint8_t* m = in.data() + ihl;
      ok = m[0] == ICMP_ECHOREPLY && m[4] == req[4] && m[5] == req[5] && m[6] == req[6] && m[7] == req[7];
    }
  }
  ::close(fd);
  if (ok) out_.emit(echoReply(r.id, r.seq, r.payload, r.dst, r.src));
}

}  // namespace

base::Result<std::unique_ptr<forwarder>> newForwarder(outlet& out, const base::Clock& clock) {
  auto s = std::make_unique<kernelStack>(out, clock);
  if (auto r = s->start(); !r) return base::fail(r.error());
  return std::unique_ptr<forwarder>(std::move(s));
}

}  // namespace vintrel::netstack
