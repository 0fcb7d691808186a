// wireguard_path_floor: one end of a bare tunnel with none of WireGuard's
// state (no peers, handshakes, timers, replay window or worker pool), only
// the kernel path every user-space tunnel takes: a TUN read, a UDP send, a
// UDP receive and a TUN write, with the same offloads and batches as our
// engine (the same TUN and UDP classes, the same head room and padding). Two
// of them, one per namespace, show what throughput and ping any user-space
// tunnel on this machine can reach at best; bench.sh sets them beside the
// engine and the bare veth.
//
//   wireguard_path_floor --tun pf0 --listen 51830 --peer 192.168.91.2:51830
//                        [--crypto none|aead] [--threads 2|4] [--spin] [--mtu 1420]
//
// --crypto aead seals every packet in place as a transport message under a
// fixed key and opens it on the way in; none writes the same header and a
// blank tag, so the bytes on the wire are the same. With --threads 2 one
// thread reads, seals and sends and one receives, opens and writes, each
// sleeping in its read; with 4 each direction is a reader and a
// sender/writer passing full batches over a small ring, so the next read
// overlaps the last send. --spin polls without sleeping (the latency of a
// design that never sleeps). What does not check out on the way in is
// dropped and counted; the count is printed on SIGTERM and makes the exit
// status 1, so a broken floor cannot pass for a fast one.
//
// The tool opens the TUN (which sets its MTU and brings it up) and the UDP
// port, nothing else: addresses and routes are the script's.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/flags.h"
#include "wireguard/conn/udp.h"
#include "wireguard/noise/crypto.h"
#include "wireguard/noise/messages.h"
#include "wireguard/tun/linux.h"

using namespace vintrel;
using namespace vintrel::wireguard;

namespace {

// The engine's layout: the transport header in front of the packet, room
// for padding and the tag behind it.
constexpr size_t kOffset = noise::kTransportHeaderSize;
constexpr size_t kPad = 16;
constexpr size_t kBufSize = kOffset + tun::kMaxPacket + kPad + noise::kTagSize + 16;
constexpr uint32_t kIndex = 0x464c4f52;  // the receiver index both ends use
constexpr uint32_t kSlots = 4;           // batches in flight per direction with 4 threads

// Benchmark traffic between two namespaces of one machine: the key only
// makes the work real, it protects nothing.
constexpr noise::Key kKey = {0x70, 0x61, 0x74, 0x68, 0x2d, 0x66, 0x6c, 0x6f, 0x6f, 0x72, 0x2d, 0x6b, 0x65, 0x79, 0x2d, 0x30,
                             0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67};

// A batch of buffers in either direction, allocated once.
struct Batch {
  explicit Batch(size_t n)
      : mem(std::make_unique_for_overwrite<uint8_t[]>(n * kBufSize)), bufs(n), sizes(n), eps(n), out(n), in(n) {}
  uint8_t* buf(size_t i) { return mem.get() + i * kBufSize; }
  // Spans over whole buffers, for reads that put the packet at `room`.
  std::span<const std::span<uint8_t>> prepare(size_t room) {
    for (size_t i = 0; i < bufs.size(); i++) bufs[i] = {buf(i), room};
    return bufs;
  }
  std::unique_ptr<uint8_t[]> mem;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  std::vector<conn::EndpointPtr> eps;
  std::vector<std::span<const uint8_t>> out;  // datagrams to send
  std::vector<std::span<uint8_t>> in;         // packets to write to the TUN
  size_t n = 0;
};

// Spinning, a thread with nothing to do lets whatever else waits for its
// CPU (the application, another spinner) run first, and then goes on.
inline void relax() { std::this_thread::yield(); }

// A fixed ring of batches between a reading thread and the thread that
// sends or writes them. Each side waits for the other only when the ring
// is full or empty: on a futex, or spinning.
class Ring {
 public:
  Ring(size_t batch, bool spin) : spin_(spin) {
    for (auto& s : slots_) s = std::make_unique<Batch>(batch);
  }
  Batch& acquire() {
    uint32_t h = head_.load(std::memory_order_relaxed);
    await(tail_, [h](uint32_t t) { return h - t < kSlots; });
    return *slots_[h % kSlots];
  }
  void publish() {
    head_.fetch_add(1, std::memory_order_release);
    if (!spin_) head_.notify_one();
  }
  Batch& next() {
    uint32_t t = tail_.load(std::memory_order_relaxed);
    await(head_, [t](uint32_t h) { return h != t; });
    return *slots_[t % kSlots];
  }
  void release() {
    tail_.fetch_add(1, std::memory_order_release);
    if (!spin_) tail_.notify_one();
  }

 private:
  template <class Ready>
  void await(std::atomic<uint32_t>& a, Ready ready) {
    while (true) {
      uint32_t v = a.load(std::memory_order_acquire);
      if (ready(v)) return;
      if (spin_) relax();
      else a.wait(v, std::memory_order_acquire);
    }
  }
  const bool spin_;
  std::unique_ptr<Batch> slots_[kSlots];
  alignas(64) std::atomic<uint32_t> head_{0};  // batches published
  alignas(64) std::atomic<uint32_t> tail_{0};  // batches released
};

struct Stats {
  std::atomic<uint64_t> read{0}, sent{0}, received{0}, written{0}, rejected{0}, errors{0};
};

class Floor {
 public:
  Floor(std::shared_ptr<tun::Device> t, std::shared_ptr<conn::Bind> b, conn::Opened o, conn::EndpointPtr peer,
        bool aead, bool spin, int mtu)
      : tun_(std::move(t)),
        bind_(std::move(b)),
        opened_(std::move(o)),
        peer_(std::move(peer)),
        aead_(aead),
        spin_(spin),
        mtu_(static_cast<size_t>(mtu)) {}

  // Starts the threads; they run until the process ends.
  void start(int threads) {
    size_t tb = tun_->batchSize(), ub = bind_->batchSize();
    if (threads == 2) {
      run([this, tb] {
        Batch b(tb);
        while (readTUN(b)) send(b);
      });
      run([this, ub] {
        Batch b(ub);
        while (receive(b)) write(b);
      });
      return;
    }
    pipeline(tb, [this](Batch& b) { return readTUN(b); }, [this](Batch& b) { send(b); });
    pipeline(ub, [this](Batch& b) { return receive(b); }, [this](Batch& b) { write(b); });
  }

  Stats stats;

 private:
  template <class F>
  void run(F f) {
    std::thread(std::move(f)).detach();
  }

  // A reader filling batches and a thread passing them on, over a ring.
  template <class Read, class Pass>
  void pipeline(size_t batch, Read read, Pass pass) {
    auto ring = std::make_shared<Ring>(batch, spin_);
    run([ring, read] {
      while (read(ring->acquire())) ring->publish();
    });
    run([ring, pass] {
      while (true) {
        pass(ring->next());
        ring->release();
      }
    });
  }

  // Reads a batch from the TUN and seals it into datagrams; false once the
  // TUN failed.
  bool readTUN(Batch& b) {
    auto bufs = b.prepare(kBufSize - kPad - noise::kTagSize);
    size_t n = 0;
    while (n == 0) {
      auto r = spin_ ? tun_->tryRead(bufs, b.sizes, kOffset) : tun_->read(bufs, b.sizes, kOffset);
      if (!r) {
        fmt::print(stderr, "path_floor: reading the TUN: {}\n", r.error());
        return false;
      }
      n = *r;
      if (n == 0) relax();
    }
    for (size_t i = 0; i < n; i++) {
      uint8_t* d = b.buf(i);
      uint8_t* p = d + kOffset;
      size_t len = b.sizes[i];
      // Padded to 16 bytes within the MTU, as the engine pads.
      size_t padded = std::max(len, std::min((len + kPad - 1) & ~(kPad - 1), mtu_));
      std::memset(p + len, 0, padded - len);
      len = padded;
      noise::TransportHeader h{noise::kTransport, kIndex, counter_};
      std::memcpy(d, &h, sizeof h);
      if (aead_) noise::seal(kKey, counter_, p, len, {}, p);
      else std::memset(p + len, 0, noise::kTagSize);
      counter_++;
      b.out[i] = {d, kOffset + len + noise::kTagSize};
    }
    b.n = n;
    stats.read.fetch_add(n, std::memory_order_relaxed);
    return true;
  }

  void send(Batch& b) {
    if (auto s = bind_->send(std::span<const std::span<const uint8_t>>(b.out.data(), b.n), *peer_); !s) {
      if (stats.errors.fetch_add(1, std::memory_order_relaxed) == 0)
        fmt::print(stderr, "path_floor: sending: {}\n", s.error());
      return;
    }
    stats.sent.fetch_add(b.n, std::memory_order_relaxed);
  }

  // Receives datagrams until some hold packets for the TUN, opened and
  // checked; false once the transport failed.
  bool receive(Batch& b) {
    auto bufs = b.prepare(kBufSize);
    while (true) {
      auto r = spin_ ? opened_.tryReceivers[0](bufs, b.sizes, b.eps) : opened_.receivers[0](bufs, b.sizes, b.eps);
      if (!r) {
        fmt::print(stderr, "path_floor: receiving: {}\n", r.error());
        return false;
      }
      size_t n = *r, k = 0, bad = 0;
      for (size_t i = 0; i < n; i++) {
        size_t len = open(b.buf(i), b.sizes[i]);
        if (len == 0) bad++;
        else b.in[k++] = {b.buf(i), kOffset + len};
      }
      stats.received.fetch_add(n, std::memory_order_relaxed);
      if (bad) stats.rejected.fetch_add(bad, std::memory_order_relaxed);
      b.n = k;
      if (k > 0) return true;
      if (n == 0) relax();
    }
  }

  // The length of the IP packet a datagram carries, or 0 when the datagram
  // is not one of ours, does not open or holds no whole IP packet.
  size_t open(uint8_t* d, size_t size) const {
    if (size < noise::kTransportMinSize) return 0;
    noise::TransportHeader h;
    std::memcpy(&h, d, sizeof h);
    if (h.type != noise::kTransport || h.receiver != kIndex) return 0;
    uint8_t* p = d + kOffset;
    size_t clen = size - kOffset;
    if (aead_ && !noise::open(kKey, h.counter, p, clen, {}, p)) return 0;
    size_t len = clen - noise::kTagSize, ip;
    if (len < 20) return 0;
    switch (p[0] >> 4) {
      case 4:
        ip = base::be16(p + 2);
        return ip >= 20 && ip <= len ? ip : 0;
      case 6:
        if (len < 40) return 0;
        ip = base::be16(p + 4) + 40u;
        return ip <= len ? ip : 0;
    }
    return 0;
  }

  void write(Batch& b) {
    if (auto s = tun_->write(std::span<const std::span<uint8_t>>(b.in.data(), b.n), kOffset); !s) {
      if (stats.errors.fetch_add(1, std::memory_order_relaxed) == 0)
        fmt::print(stderr, "path_floor: writing the TUN: {}\n", s.error());
      return;
    }
    stats.written.fetch_add(b.n, std::memory_order_relaxed);
  }

  std::shared_ptr<tun::Device> tun_;
  std::shared_ptr<conn::Bind> bind_;
  conn::Opened opened_;
  conn::EndpointPtr peer_;
  const bool aead_, spin_;
  const size_t mtu_;
  uint64_t counter_ = 0;  // the reading thread's alone
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("wireguard_path_floor");
  auto& tunName = fs.stringFlag("tun", "", "TUN interface to open (required)");
  auto& listen = fs.intFlag("listen", 0, "UDP port to receive on (required)");
  auto& peerText = fs.stringFlag("peer", "", "the other end's UDP address, IP:PORT (required)");
  auto& crypto = fs.stringFlag("crypto", "none", "none, or aead to seal and open every packet");
  auto& threads = fs.intFlag("threads", 2, "2 (one per direction) or 4 (a reader and a sender per direction)");
  auto& spin = fs.boolFlag("spin", false, "poll without sleeping");
  auto& mtu = fs.intFlag("mtu", 1420, "the TUN's MTU, which padding stays within");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto o = fs.parse(args); o != base::ParseOutcome::ok) return base::flagExitStatus(o);
  auto bad = [](std::string_view why) {
    fmt::print(stderr, "wireguard_path_floor: {}\n", why);
    return 2;
  };
  if (!fs.args().empty()) return bad("takes no arguments beside its flags");
  if (tunName.empty() || peerText.empty()) return bad("--tun and --peer are required");
  if (listen < 1 || listen > 65535) return bad("--listen takes a port from 1 to 65535");
  if (crypto != "none" && crypto != "aead") return bad("--crypto takes none or aead");
  if (threads != 2 && threads != 4) return bad("--threads takes 2 or 4");
  if (mtu < 576 || mtu > 65535) return bad("--mtu takes a value from 576 to 65535");

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto tunDev = tun::createTUN(tunName, static_cast<int>(mtu));
  if (!tunDev) {
    fmt::print(stderr, "wireguard_path_floor: {}\n", tunDev.error());
    return 1;
  }
  auto bind = conn::newUDPBind();
  auto opened = bind->open(static_cast<uint16_t>(listen));
  if (!opened) {
    fmt::print(stderr, "wireguard_path_floor: {}\n", opened.error());
    return 1;
  }
  auto peer = bind->parseEndpoint(peerText);
  if (!peer) return bad(fmt::format("--peer: {}", peer.error()));
  if (!(*peer)->dstIP().is4()) return bad("--peer takes an IPv4 address");

  Floor floor(*tunDev, bind, std::move(*opened), *peer, crypto == "aead", spin, static_cast<int>(mtu));
  floor.start(static_cast<int>(threads));
  fmt::print(stderr, "path_floor: {} up: crypto {}, {} threads, {} reads, port {}, peer {}\n", tunName, crypto,
             threads, spin ? "spinning" : "blocking", listen, peerText);
  int sig = 0;
  sigwait(&sigs, &sig);
  auto& s = floor.stats;
  uint64_t rejected = s.rejected.load();
  fmt::print(stderr,
             "path_floor: {}: tun->udp {} packets read, {} sent; udp->tun {} datagrams received, {} written; "
             "{} errors; rejected {}\n",
             tunName, s.read.load(), s.sent.load(), s.received.load(), s.written.load(), s.errors.load(), rejected);
  std::fflush(stderr);
  // The threads may be asleep in their reads: the process ends under them.
  std::_Exit(rejected > 0 ? 1 : 0);
}
