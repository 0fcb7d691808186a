#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/fd.h"
#include "wireguard/conn/udp.h"
#include "wireguard/conn/udp_send.h"
#include "wireguard/conn/udp_socket.h"

namespace vintrel::wireguard::conn {
namespace {

using netip::AddrPort;

constexpr int kSocketBuffer = 7 << 20;
constexpr size_t kBatch = 128;
constexpr size_t kGROBuffer = 65536;
constexpr size_t kGROBuffers = 8;
constexpr size_t kMaxCachedEndpoints = 4096;
// A full send buffer is waited out; any other failure is the caller's.
constexpr SendPolicy kSendPolicy{};

class UDPEndpoint final : public Endpoint {
 public:
  explicit UDPEndpoint(AddrPort ap) : ap_(ap) { len_ = ap_.toSockaddr(&sa_); }
  std::string dstToString() const override { return ap_.string(); }
  std::string dstToBytes() const override {
    std::string s(reinterpret_cast<const char*>(ap_.addr.data()), ap_.addr.size());
    s.push_back(static_cast<char>(ap_.port & 0xff));
    s.push_back(static_cast<char>(ap_.port >> 8));
    return s;
  }
  netip::Addr dstIP() const override { return ap_.addr; }
  void clearSrc() override {}
  const AddrPort& addr() const { return ap_; }
  const sockaddr_storage& sa() const { return sa_; }
  socklen_t saLen() const { return len_; }

 private:
  AddrPort ap_;
  sockaddr_storage sa_;
  socklen_t len_;
};

base::Error errnoError(std::string_view op) { return base::sysError(op, errno); }

// One socket with its wake-up descriptor for close.
struct Sock {
  int fd = -1;
  bool v6 = false;
  std::atomic<bool> gso{false};
  bool gro = false;
};

// The sockets of one open. Receive functions share it, so a socket stays
// valid for a reader that is still running when the transport is closed; it
// is closed when the last of them is gone.
struct Gen {
  std::unique_ptr<Sock> v4, v6;
  base::EventFd closeFd;
  ~Gen() {
    for (auto* s : {v4.get(), v6.get()})
      if (s) ::close(s->fd);
  }
};

class UDPBind final : public Bind {
 public:
  explicit UDPBind(UDPOptions o) : opts_(o) {}
  ~UDPBind() override { (void)close(); }

  base::Result<Opened> open(uint16_t port) override {
    std::lock_guard l(mu_);
    if (open_) return base::failf("udp: transport already open");
    auto s4 = listenUDP(false, port);
    if (!s4) return base::fail(s4.error().wrap("udp"));
    uint16_t bound = boundPort(*s4);
    int fd6 = -1;
    if (auto s6 = listenUDP(true, bound); s6) fd6 = *s6;
    else if (port == 0) {
      // Another program holds the IPv6 side of the port we got: go on with IPv4 only.
    }
    auto gen = std::make_shared<Gen>();
    gen->v4 = std::make_unique<Sock>();
    gen->v4->fd = *s4;
    setup(*gen->v4);
    if (fd6 >= 0) {
      gen->v6 = std::make_unique<Sock>();
      gen->v6->fd = fd6;
      gen->v6->v6 = true;
      setup(*gen->v6);
    }
    {
      std::unique_lock sl(sendMu_);
      gen_ = gen;
    }
    open_ = true;
    if (mark_) applyMark();
    Opened o;
    o.port = bound;
    for (Sock* s : {gen->v4.get(), gen->v6.get()}) {
      if (!s) continue;
      auto state = std::make_shared<RecvState>();
      o.receivers.push_back(makeReceiver(gen, s, state));
      o.tryReceivers.push_back(makeTryReceiver(gen, s, state));
      o.waiters.push_back([gen, s, state](std::chrono::steady_clock::time_point until) {
        if (state->left.load(std::memory_order_acquire)) return true;
        return waitReadable(s->fd, gen->closeFd.fd(), until);
      });
    }
    return o;
  }

  base::Status close() override {
    std::lock_guard l(mu_);
    if (!open_) return {};
    open_ = false;
    std::shared_ptr<Gen> gen;
    {
      std::unique_lock sl(sendMu_);
      gen.swap(gen_);
    }
    gen->closeFd.set();  // wakes every reader
    return {};
  }

  base::Status setMark(uint32_t mark) override {
    std::lock_guard l(mu_);
    mark_ = mark;
    if (open_) return applyMark();
    return {};
  }

  size_t batchSize() const override { return kBatch; }

  base::Result<EndpointPtr> parseEndpoint(std::string_view text) override {
    auto ap = AddrPort::parse(text);
    if (!ap) return base::fail(ap.error());
    ap->addr = ap->addr.unmap();
    return endpointFor(*ap);
  }

  base::Status send(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep) override {
    auto* u = dynamic_cast<UDPEndpoint*>(&ep);
    if (!u) return base::failf("udp: unknown endpoint type");
    std::shared_lock l(sendMu_);
    if (!gen_) return base::fail(base::ErrClosed);
    Sock* s = u->addr().addr.is4() ? gen_->v4.get() : gen_->v6.get();
    if (!s) return base::failf("udp: no IPv6 socket for {}", u->dstToString());
    return sendBatch(s->fd, bufs, reinterpret_cast<const sockaddr*>(&u->sa()), u->saLen(), s->gso, kSendPolicy);
  }

 private:
  void setup(Sock& s) {
    setSocketBuffers(s.fd, kSocketBuffer);
    if (opts_.gso) s.gso = canSegment(s.fd);
    if (opts_.gro) s.gro = enableGRO(s.fd);
  }

  base::Status applyMark() {  // caller holds mu_
    if (!gen_) return {};
    for (auto* s : {gen_->v4.get(), gen_->v6.get()}) {
      if (!s) continue;
      int m = static_cast<int>(mark_);
      if (setsockopt(s->fd, SOL_SOCKET, SO_MARK, &m, sizeof m) < 0) return base::fail(errnoError("udp: set mark"));
    }
    return {};
  }

  EndpointPtr endpointFor(const AddrPort& ap) {
    std::lock_guard l(epMu_);
    auto& ep = endpoints_[ap];
    if (!ep) {
      if (endpoints_.size() > kMaxCachedEndpoints) {
        endpoints_.clear();  // held endpoints live on through their owners
        auto& fresh = endpoints_[ap];
        fresh = std::make_shared<UDPEndpoint>(ap);
        return fresh;
      }
      ep = std::make_shared<UDPEndpoint>(ap);
    }
    return ep;
  }

  // Waits until fd is readable or `until` passed; false when the
  // transport is closing.
  static bool waitReadable(int fd, int closeFd,
                           std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {closeFd, POLLIN, 0}};
    while (true) {
      int r = base::pollUntil(p, 2, until);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (p[1].revents) return false;
      return true;
    }
  }

  struct RecvState;

  // What is ready, without waiting; the caller serialises it with the
  // receiver of the same socket.
  ReceiveFunc makeTryReceiver(std::shared_ptr<Gen> gen, Sock* s, std::shared_ptr<RecvState> state) {
    return [this, gen, s, state](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<EndpointPtr> eps) -> base::Result<size_t> {
      if (state->finished) return base::fail(base::ErrClosed);
      return s->gro ? recvGRO(*s, *state, bufs, sizes, eps) : recvPlain(*s, *state, bufs, sizes, eps);
    };
  }

  ReceiveFunc makeReceiver(std::shared_ptr<Gen> gen, Sock* s, std::shared_ptr<RecvState> state) {
    return [this, gen, s, state](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<EndpointPtr> eps) -> base::Result<size_t> {
      if (state->finished) return base::fail(base::ErrClosed);
      while (true) {
        size_t n = s->gro ? recvGRO(*s, *state, bufs, sizes, eps) : recvPlain(*s, *state, bufs, sizes, eps);
        if (n > 0) return n;
        if (!waitReadable(s->fd, gen->closeFd.fd())) {
          state->finished = true;
          return base::fail(base::ErrClosed);
        }
      }
    };
  }

  struct RecvState {
    bool finished = false;
    AddrPort lastAddr;
    EndpointPtr lastEp;
    // GRO: coalesced datagrams waiting to be split into callers' buffers.
    std::vector<std::vector<uint8_t>> groBufs;
    struct Pending {
      size_t buf = 0, off = 0, len = 0, seg = 0;
      AddrPort from;
    };
    std::vector<Pending> pending;
    size_t next = 0;
    // Segments of an earlier read wait in pending: the socket may show
    // nothing while there is more to take.
    std::atomic<bool> left{false};
  };

  EndpointPtr sourceEndpoint(RecvState& st, const sockaddr_storage& ss) {
    AddrPort ap = AddrPort::fromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
    ap.addr = ap.addr.unmap();
    if (st.lastEp && ap == st.lastAddr) return st.lastEp;
    st.lastAddr = ap;
    st.lastEp = endpointFor(ap);
    return st.lastEp;
  }

  size_t recvPlain(Sock& s, RecvState& st, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                   std::span<EndpointPtr> eps) {
    size_t n = std::min(bufs.size(), kBatch);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage addrs[kBatch];
    for (size_t i = 0; i < n; i++) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      prepareReceive(msgs[i], iov[i], addrs[i]);
    }
    // Nothing, or a reported error (an ICMP unreachable): the caller waits
    // for the socket and reads on.
    int r = recvmmsg(s.fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (r <= 0) return 0;
    for (int i = 0; i < r; i++) {
      sizes[i] = msgs[i].msg_len;
      eps[i] = sourceEndpoint(st, addrs[i]);
    }
    return static_cast<size_t>(r);
  }

  size_t recvGRO(Sock& s, RecvState& st, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                 std::span<EndpointPtr> eps) {
    size_t n = takeGRO(s, st, bufs, sizes, eps);
    st.left.store(st.next < st.pending.size(), std::memory_order_release);
    return n;
  }

  size_t takeGRO(Sock& s, RecvState& st, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                 std::span<EndpointPtr> eps) {
    if (st.groBufs.empty()) {
      st.groBufs.resize(kGROBuffers);
      for (auto& b : st.groBufs) b.resize(kGROBuffer);
    }
    size_t out = 0;
    auto drain = [&] {
      while (out < bufs.size() && st.next < st.pending.size()) {
        auto& p = st.pending[st.next];
        size_t len = std::min(p.seg, p.len - p.off);
        size_t copy = std::min(len, bufs[out].size());
        std::memcpy(bufs[out].data(), st.groBufs[p.buf].data() + p.off, copy);
        sizes[out] = copy;
        if (st.lastEp && p.from == st.lastAddr) eps[out] = st.lastEp;
        else {
          st.lastAddr = p.from;
          st.lastEp = endpointFor(p.from);
          eps[out] = st.lastEp;
        }
        out++;
        p.off += len;
        if (p.off >= p.len) st.next++;
      }
    };
    drain();
    if (out > 0) return out;
    st.pending.clear();
    st.next = 0;
    mmsghdr msgs[kGROBuffers];
    iovec iov[kGROBuffers];
    sockaddr_storage addrs[kGROBuffers];
    alignas(cmsghdr) char ctrl[kGROBuffers][kSegmentControlLen];
    for (size_t i = 0; i < kGROBuffers; i++) {
      iov[i] = {st.groBufs[i].data(), st.groBufs[i].size()};
      prepareReceive(msgs[i], iov[i], addrs[i], ctrl[i]);
    }
    int r = recvmmsg(s.fd, msgs, kGROBuffers, MSG_DONTWAIT, nullptr);
    if (r <= 0) return 0;
    for (int i = 0; i < r; i++) {
      size_t len = msgs[i].msg_len, seg = segmentSize(msgs[i].msg_hdr, len);
      AddrPort from = AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]));
      from.addr = from.addr.unmap();
      if (len == 0) continue;
      st.pending.push_back({static_cast<size_t>(i), 0, len, seg, from});
    }
    drain();
    return out;
  }

  const UDPOptions opts_;
  std::mutex mu_;
  bool open_ = false;
  uint32_t mark_ = 0;
  std::shared_mutex sendMu_;  // guards gen_ for senders
  std::shared_ptr<Gen> gen_;
  std::mutex epMu_;
  std::unordered_map<AddrPort, EndpointPtr> endpoints_;
};

}  // namespace

std::shared_ptr<Bind> newUDPBind(UDPOptions opts) { return std::make_shared<UDPBind>(opts); }

}  // namespace vintrel::wireguard::conn
