// The Linux TUN with offloads, against the kernel itself: inside a private
// network namespace, UDP and TCP super-packets from local sockets must come
// out as correct segments, and segment trains written in one batch must
// reach a local socket intact.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "wireguard/tun/checksum.h"
#include "wireguard/tun/linux.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace vintrel::wireguard::tun {

using base::be16, base::be32, base::putBe16, base::putBe32;
namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kOff = 16;

bool ipv4ChecksumOK(const uint8_t* ip) { return checksumFold(checksumAdd(ip, 20, 0)) == 0xffff; }
bool l4ChecksumOK(const uint8_t* ip, size_t len, uint8_t proto) {
  uint64_t s = pseudoHeaderSum(ip + 12, ip + 16, 4, proto, static_cast<uint32_t>(len - 20));
  return checksumFold(checksumAdd(ip + 20, len - 20, s)) == 0xffff;
}

// Runs fn on a thread inside a new network namespace (sockets it opens stay
// there); skips when that is not possible.
void inNamespace(const std::function<void()>& fn) {
  std::string skip;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = "needs root for a network namespace";
      return;
    }
    fn();
  });
  t.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

void setAddress(const std::string& ifname, const char* addr) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, addr, &sin->sin_addr);
  ASSERT_EQ(ioctl(s, SIOCSIFADDR, &ifr), 0);
  inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
  ASSERT_EQ(ioctl(s, SIOCSIFNETMASK, &ifr), 0);
  close(s);
}

// Reads IPv4 packets of protocol proto until `want` arrived (or a timeout).
std::vector<Bytes> readIPv4(Device& d, uint8_t proto, size_t want) {
  std::vector<Bytes> got;
  std::vector<Bytes> store(128, Bytes(kOff + 65536));
  std::vector<std::span<uint8_t>> bufs;
  for (auto& b : store) bufs.emplace_back(b);
  std::vector<size_t> sizes(128);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    std::thread timer;
    auto n = d.read(bufs, sizes, kOff);
    if (!n) break;
    for (size_t i = 0; i < *n; i++) {
      const uint8_t* p = store[i].data() + kOff;
      if ((p[0] >> 4) == 4 && p[9] == proto) got.emplace_back(p, p + sizes[i]);
    }
  }
  return got;
}

Bytes tcpPacket(uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& payload, uint16_t sport, uint16_t dport) {
  Bytes p(40 + payload.size());
  p[0] = 0x45;
  putBe16(&p[2], static_cast<uint16_t>(p.size()));
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = IPPROTO_TCP;
  inet_pton(AF_INET, "10.77.0.2", &p[12]);
  inet_pton(AF_INET, "10.77.0.1", &p[16]);
  uint16_t c = static_cast<uint16_t>(~checksumFold(checksumAdd(p.data(), 20, 0)));
  std::memcpy(&p[10], &c, 2);
  uint8_t* t = &p[20];
  putBe16(t, sport);
  putBe16(t + 2, dport);
  putBe32(t + 4, seq);
  putBe32(t + 8, ack);
  t[12] = 5 << 4;
  t[13] = flags;
  putBe16(t + 14, 65535);
  if (!payload.empty()) std::memcpy(t + 20, payload.data(), payload.size());
  uint64_t s = pseudoHeaderSum(&p[12], &p[16], 4, IPPROTO_TCP, static_cast<uint32_t>(p.size() - 20));
  c = static_cast<uint16_t>(~checksumFold(checksumAdd(t, p.size() - 20, s)));
  std::memcpy(t + 16, &c, 2);
  return p;
}

void writePackets(Device& d, const std::vector<Bytes>& pkts) {
  std::vector<Bytes> store;
  for (auto& p : pkts) {
    Bytes b(kOff);
    b.insert(b.end(), p.begin(), p.end());
    store.push_back(std::move(b));
  }
  std::vector<std::span<uint8_t>> bufs;
  for (auto& b : store) bufs.emplace_back(b);
  ASSERT_TRUE(d.write(bufs, kOff));
}

// Sends one UDP datagram of `size` bytes (one byte pattern per `step`) from
// this namespace to 10.77.0.2, as a super-packet of 1000-byte segments
// where the kernel segments; returns the payload sent.
Bytes sendSuperPacket(size_t size, uint8_t step) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  int seg = 1000;
  bool gso = setsockopt(s, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
  Bytes payload(gso ? size : 1000);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * step);
  ssize_t sent = sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
  if (sent != static_cast<ssize_t>(payload.size())) return {};
  return payload;
}

// The reader's sum against RFC 1071's plain one: 16-bit big-endian words
// with end-around carry, over every length and tail, at odd addresses, and
// chained in pieces that split at even offsets as a pseudo-header and a
// segment do.
TEST(Checksum, MatchesTheSumOfSixteenBitWords) {
  auto reference = [](const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
    if (n % 2) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
  };
  Bytes data(1 + 1600);
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  std::fill(data.begin() + 700, data.begin() + 900, 0xff);  // carries pile up
  for (size_t start : {0, 1}) {
    const uint8_t* p = data.data() + start;
    for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 33, 40, 61, 64, 1399, 1400, 1600}) {
      SCOPED_TRACE(testing::Message() << "start " << start << ", length " << n);
      uint16_t want = reference(p, n);
      // Network order in memory either way.
      uint16_t got = checksumFold(checksumAdd(p, n, 0));
      EXPECT_EQ(be16(reinterpret_cast<const uint8_t*>(&got)), want);
      for (size_t cut = 0; cut <= n; cut += 2) {
        uint16_t chained = checksumFold(checksumAdd(p + cut, n - cut, checksumAdd(p, cut, 0)));
        ASSERT_EQ(chained, got) << "cut at " << cut;
      }
    }
  }
}

TEST(LinuxTun, UDPSuperPacketComesOutAsSegments) {
  inNamespace([] {
    auto dev = createTUN("vtun0", 1500);
    ASSERT_TRUE(dev) << dev.error().message();
    setAddress("vtun0", "10.77.0.1");
    Bytes payload = sendSuperPacket(4500, 13);
    ASSERT_FALSE(payload.empty());
    size_t want = (payload.size() + 999) / 1000;
    auto pkts = readIPv4(**dev, IPPROTO_UDP, want);
    ASSERT_EQ(pkts.size(), want);
    Bytes joined;
    for (auto& p : pkts) {
      EXPECT_TRUE(ipv4ChecksumOK(p.data()));
      EXPECT_TRUE(l4ChecksumOK(p.data(), p.size(), IPPROTO_UDP));
      EXPECT_EQ(be16(&p[2]), p.size());
      EXPECT_EQ(be16(&p[24]), p.size() - 20);
      joined.insert(joined.end(), p.begin() + 28, p.end());
    }
    EXPECT_EQ(joined, payload);
    (*dev)->close();
  });
}

// Reading without waiting: nothing gives 0, a super-packet read in turns
// with the waiting read comes out as all its segments in order, and close
// ends both the wait and the reads.
TEST(LinuxTun, ReadWithoutWaitingSharesTheDevice) {
  inNamespace([] {
    auto dev = createTUN("vtun1", 1500);
    ASSERT_TRUE(dev) << dev.error().message();
    Device& d = **dev;
    ASSERT_TRUE(d.pollable());
    setAddress("vtun1", "10.77.0.1");
    std::vector<Bytes> store(2, Bytes(kOff + 65536));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(2);
    // Whatever the kernel sent by itself on a new link first.
    while (true) {
      auto n = d.tryRead(bufs, sizes, kOff);
      ASSERT_TRUE(n);
      if (*n == 0) break;
    }

    Bytes payload = sendSuperPacket(5000, 7);
    ASSERT_FALSE(payload.empty());
    Bytes joined;
    for (int turn = 0; joined.size() < payload.size() && turn < 50; turn++) {
      // Segments left of the super-packet count as readable.
      ASSERT_TRUE(d.waitReadable(kWaitForever));
      auto n = turn % 2 ? d.read(bufs, sizes, kOff) : d.tryRead(bufs, sizes, kOff);
      ASSERT_TRUE(n);
      for (size_t i = 0; i < *n; i++) {
        const uint8_t* p = store[i].data() + kOff;
        if ((p[0] >> 4) == 4 && p[9] == IPPROTO_UDP) joined.insert(joined.end(), p + 28, p + sizes[i]);
      }
    }
    EXPECT_EQ(joined, payload);

    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      (void)d.close();
    });
    base::Status w;
    while ((w = d.waitReadable(kWaitForever))) {  // packets the kernel sends by itself meanwhile
      auto n = d.tryRead(bufs, sizes, kOff);
      if (!n) break;
    }
    closer.join();
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(base::ErrClosed));
    auto r = d.tryRead(bufs, sizes, kOff);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrClosed));
  });
}

// A wait with a deadline ends at it with nothing to read (a link without
// IPv6, so the kernel sends nothing by itself).
TEST(LinuxTun, WaitEndsAtItsDeadline) {
  inNamespace([] {
    auto dev = createTUN("vtun2", 1500);
    ASSERT_TRUE(dev) << dev.error().message();
    Device& d = **dev;
    int off = ::open("/proc/sys/net/ipv6/conf/vtun2/disable_ipv6", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(off, 0);
    ASSERT_EQ(::write(off, "1", 1), 1);
    ::close(off);
    std::vector<Bytes> store(4, Bytes(kOff + 65536));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(store.size());
    while (true) {  // whatever the kernel sent before
      auto n = d.tryRead(bufs, sizes, kOff);
      ASSERT_TRUE(n);
      if (*n == 0) break;
    }
    auto timed = std::async(std::launch::async, [&] {
      return d.waitReadable(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    });
    if (timed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) (void)d.close();  // frees the wait
    auto w = timed.get();
    ASSERT_TRUE(w) << "the wait outlived its deadline: " << w.error().message();
    auto n = d.tryRead(bufs, sizes, kOff);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    d.close();
  });
}

TEST(LinuxTun, TCPTrainsBothWays) {
  inNamespace([] {
    auto dev = createTUN("vtun0", 1500);
    ASSERT_TRUE(dev) << dev.error().message();
    Device& d = **dev;
    setAddress("vtun0", "10.77.0.1");
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7000);
    inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);

    // Handshake from the far side, played by the test.
    uint32_t iss = 1000;
    writePackets(d, {tcpPacket(iss, 0, 0x02, {}, 40000, 7000)});
    auto synack = readIPv4(d, IPPROTO_TCP, 1);
    ASSERT_GE(synack.size(), 1u);  // and the same SYN-ACK again on a slow machine
    uint32_t their = be32(&synack[0][24]);
    writePackets(d, {tcpPacket(iss + 1, their + 1, 0x10, {}, 40000, 7000)});
    int c = accept(ls, nullptr, nullptr);
    ASSERT_GE(c, 0);

    // 40 segments in one write: coalesced into trains for the kernel.
    std::vector<Bytes> train;
    Bytes all;
    for (int i = 0; i < 40; i++) {
      Bytes pl(1000);
      for (size_t k = 0; k < pl.size(); k++) pl[k] = static_cast<uint8_t>(i * 7 + k);
      all.insert(all.end(), pl.begin(), pl.end());
      train.push_back(tcpPacket(iss + 1 + i * 1000, their + 1, i == 39 ? 0x18 : 0x10, pl, 40000, 7000));
    }
    writePackets(d, train);
    Bytes got(all.size());
    size_t n = 0;
    timeval tv{30, 0};  // ends when the data is in: generous for a busy machine
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (n < got.size()) {
      ssize_t r = recv(c, got.data() + n, got.size() - n, 0);
      ASSERT_GT(r, 0) << "received " << n << " of " << got.size();
      n += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, all);

    // The other way: a large send leaves as TSO super-packets that the
    // reader must cut into valid segments with consecutive sequence numbers.
    Bytes out(5000);  // within the initial window: 10 segments of the default 536
    for (size_t k = 0; k < out.size(); k++) out[k] = static_cast<uint8_t>(k * 3);
    ASSERT_EQ(send(c, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    Bytes seen;
    uint32_t next = their + 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.size() < out.size() && std::chrono::steady_clock::now() < deadline) {
      auto pkts = readIPv4(d, IPPROTO_TCP, 1);
      const uint32_t before = next;
      for (auto& p : pkts) {
        // A SYN-ACK sent again (a slow machine) carries options, no data.
        if (p[33] & 0x02) continue;
        const size_t head = 20 + (p[32] >> 4) * 4;
        size_t payload = p.size() - head;
        if (payload == 0) continue;  // bare ACKs
        ASSERT_TRUE(ipv4ChecksumOK(p.data()));
        ASSERT_TRUE(l4ChecksumOK(p.data(), p.size(), IPPROTO_TCP));
        ASSERT_LE(p.size(), 1500u);
        // Retransmissions may come too.
        uint32_t seq = be32(&p[24]);
        ASSERT_LE(static_cast<int32_t>(seq - next), 0) << "a gap in the sequence";
        size_t dup = next - seq;
        if (dup >= payload) continue;
        seen.insert(seen.end(), p.begin() + static_cast<ptrdiff_t>(head + dup), p.end());
        next += static_cast<uint32_t>(payload - dup);
      }
      // Acknowledge as a peer would: a handshake that was slow to finish
      // (its SYN-ACK sent again) leaves the sender a window of one segment.
      if (next != before) writePackets(d, {tcpPacket(iss + 1 + 40000, next, 0x10, {}, 40000, 7000)});
    }
    EXPECT_EQ(seen, out) << "received " << seen.size() << " of " << out.size();
    close(c);
    close(ls);
    d.close();
  });
}

}  // namespace
}  // namespace vintrel::wireguard::tun
