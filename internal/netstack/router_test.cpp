#include "netstack/router.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "netstack/forwarding.h"

namespace vintrel::netstack {
namespace {

using namespace std::chrono_literals;

constexpr size_t kOffset = 16;

std::vector<uint8_t> ipv4(std::string_view src, std::string_view dst, uint8_t proto = 6, size_t len = 40) {
  std::vector<uint8_t> b(len, 0);
  b[0] = 0x45;
  b[2] = uint8_t(len >> 8);
  b[3] = uint8_t(len);
  b[9] = proto;
  auto s = netip::Addr::parse(src)->as4(), d = netip::Addr::parse(dst)->as4();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  return b;
}

// What the router's wake sends out of the TUN, as the TUN hands it back.
std::vector<uint8_t> wakePacket() {
  auto p = ipv4("100.64.0.5", "100.100.100.254", 17, 29);
  p[22] = 0;
  p[23] = kWakePort;
  return p;
}

// The device under the router: reads block until a packet or an error is
// queued, or the device closes.
class blockingTUN final : public wireguard::tun::Device {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> toRead;
  std::optional<base::Error> readErr;
  std::vector<std::vector<uint8_t>> written;
  std::optional<base::Error> writeErr;
  bool closed = false;
  int closes = 0;
  std::vector<const uint8_t*> readInto;  // the first buffer of each read

  void queue(std::vector<uint8_t> p) {
    std::lock_guard l(mu);
    toRead.push_back(std::move(p));
    cv.notify_all();
  }
  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    std::unique_lock l(mu);
    readInto.push_back(bufs.empty() ? nullptr : bufs[0].data());
    cv.notify_all();
    cv.wait(l, [&] { return closed || !toRead.empty() || readErr; });
    if (toRead.empty()) {
      if (readErr) return base::fail(*readErr);
      return base::fail(base::ErrClosed);
    }
    size_t n = 0;
    for (; n < bufs.size() && !toRead.empty(); n++) {
      auto& p = toRead.front();
      std::copy(p.begin(), p.end(), bufs[n].begin() + std::ptrdiff_t(offset));
      sizes[n] = p.size();
      toRead.pop_front();
    }
    return n;
  }
  bool pollable() const override { return true; }
  base::Result<size_t> tryRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               size_t offset) override {
    {
      std::lock_guard l(mu);
      if (toRead.empty() && !closed && !readErr) return size_t{0};
    }
    return read(bufs, sizes, offset);
  }
  base::Status waitReadable(std::chrono::steady_clock::time_point until) override {
    std::unique_lock l(mu);
    waitedUntil = until;
    waiting++;
    cv.notify_all();
    cv.wait(l, [&] { return closed || !toRead.empty() || readErr; });
    waiting--;
    if (closed) return base::fail(base::ErrClosed);
    return {};
  }
  int waiting = 0;
  std::chrono::steady_clock::time_point waitedUntil{};
  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard l(mu);
    if (writeErr) return base::fail(*writeErr);
    for (auto b : bufs) written.emplace_back(b.begin() + std::ptrdiff_t(offset), b.end());
    return bufs.size();
  }
  size_t batchSize() const override { return 8; }
  base::Result<int> mtu() override { return 1280; }
  base::Result<std::string> name() override { return std::string("velmora0"); }
  base::Queue<uint32_t>& events() override { return events_; }
  base::Status close() override {
    std::lock_guard l(mu);
    closed = true;
    closes++;
    cv.notify_all();
    return {};
  }

 private:
  base::Queue<uint32_t> events_{4};
};

struct fakeStack final : forwarder {
  std::vector<std::vector<uint8_t>>* got;
  int* alive;
  fakeStack(std::vector<std::vector<uint8_t>>* g, int* a) : got(g), alive(a) { ++*alive; }
  ~fakeStack() override { --*alive; }
  void inject(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    for (auto b : bufs) got->emplace_back(b.begin() + std::ptrdiff_t(offset), b.end());
  }
};

struct rig {
  std::shared_ptr<blockingTUN> dev = std::make_shared<blockingTUN>();
  std::vector<std::vector<uint8_t>> injected;
  int alive = 0, made = 0;
  bool failMake = false;
  outlet* out = nullptr;
  std::shared_ptr<netstackRouter> r = std::make_shared<netstackRouter>(
      dev, [this](outlet& o) -> base::Result<std::unique_ptr<forwarder>> {
        made++;
        out = &o;
        if (failMake) return base::failf("forwarding stack: no interface");
        return std::unique_ptr<forwarder>(std::make_unique<fakeStack>(&injected, &alive));
      },
      [this] {
        wakes++;
        dev->queue(wakePacket());
      });
  int wakes = 0;

  std::function<std::vector<uint32_t>()> realHostAddrs = std::exchange(
      hostAddrs, [] { return std::vector<uint32_t>{0xc0a80105}; });  // 192.168.1.5
  ~rig() {
    (void)r->close();
    hostAddrs = realHostAddrs;
  }

  base::Result<size_t> write(const std::vector<std::vector<uint8_t>>& pkts) {
    std::vector<std::vector<uint8_t>> bufs;
    for (auto& p : pkts) {
      std::vector<uint8_t> b(kOffset, 0);
      b.insert(b.end(), p.begin(), p.end());
      bufs.push_back(std::move(b));
    }
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    dev->written.clear();
    injected.clear();
    return r->write(spans, kOffset);
  }
  // One read through the router.
  base::Result<std::vector<std::vector<uint8_t>>> read(size_t n = 8) {
    std::vector<std::vector<uint8_t>> bufs(n, std::vector<uint8_t>(kOffset + 2048));
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    std::vector<size_t> sizes(n);
    auto got = r->read(spans, sizes, kOffset);
    if (!got) return base::fail(got.error());
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < *got; i++)
      out.emplace_back(bufs[i].begin() + kOffset, bufs[i].begin() + std::ptrdiff_t(kOffset + sizes[i]));
    return out;
  }
};

netip::Prefix pfx(std::string_view s) { return *netip::Prefix::parse(s); }
netip::Addr addr(std::string_view s) { return *netip::Addr::parse(s); }

TEST(Forwardable, Rule) {
  serveTables exit;
  exit.routes = {{0, 0}};
  exit.self = 0x64400005;  // 100.64.0.5
  serveTables subnet;
  subnet.routes = {{0x0a010000, 0xffff0000}};  // 10.1.0.0/16
  subnet.apps = {0xcb00710a};                 // 203.0.113.10
  std::vector<uint32_t> own = {0xc0a80105};   // 192.168.1.5
  struct tc {
    const char* name;
    const serveTables& t;
    std::vector<uint8_t> pkt;
    bool want;
  } cases[] = {
      {"exit: internet address", exit, ipv4("100.64.0.9", "198.51.100.7"), true},
      {"exit: udp too", exit, ipv4("100.64.0.9", "198.51.100.7", 17), true},
      {"exit: source outside the mesh", exit, ipv4("192.168.9.9", "198.51.100.7"), false},
      {"exit: mesh destination", exit, ipv4("100.64.0.9", "100.100.1.1"), false},
      {"exit: own mesh address", exit, ipv4("100.64.0.9", "100.64.0.5"), false},
      {"exit: loopback", exit, ipv4("100.64.0.9", "127.0.0.1"), false},
      {"exit: multicast", exit, ipv4("100.64.0.9", "224.0.0.251"), false},
      {"exit: link-local", exit, ipv4("100.64.0.9", "169.254.169.254"), false},
      {"exit: broadcast", exit, ipv4("100.64.0.9", "255.255.255.255"), false},
      {"exit: zero", exit, ipv4("100.64.0.9", "0.0.0.0"), false},
      {"exit: the host's own LAN address", exit, ipv4("100.64.0.9", "192.168.1.5"), false},
      {"exit: too short", exit, std::vector<uint8_t>(19, 0x45), false},
      {"exit: IPv6", exit, [] { auto b = ipv4("100.64.0.9", "198.51.100.7"); b[0] = 0x60; return b; }(), false},
      {"subnet: inside", subnet, ipv4("100.64.0.9", "10.1.200.3"), true},
      {"subnet: outside", subnet, ipv4("100.64.0.9", "10.2.0.3"), false},
      {"subnet: app address", subnet, ipv4("100.64.0.9", "203.0.113.10"), true},
      {"subnet: app address from outside the mesh", subnet, ipv4("10.9.9.9", "203.0.113.10"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(forwardable(c.pkt, c.t, own), c.want) << c.name;
}

TEST(Router, WithoutServingEverythingPassesDown) {
  rig g;
  auto r = g.write({ipv4("100.64.0.9", "198.51.100.7"), ipv4("100.64.0.9", "10.1.0.1")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(g.dev->written.size(), 2u);
  EXPECT_EQ(g.made, 0);
  g.dev->writeErr = base::Error("device gone");
  auto e = g.write({ipv4("100.64.0.9", "198.51.100.7")});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "device gone");
}

TEST(Router, ServingDivertsAndKeepsTheStackWhileSomethingIsServed) {
  rig g;
  ASSERT_TRUE(g.r->serve({pfx("0.0.0.0/0")}, addr("100.64.0.5")));
  EXPECT_EQ(g.alive, 1);
  auto a = ipv4("100.64.0.9", "198.51.100.7"), b = ipv4("100.64.0.9", "100.64.0.5"), c = ipv4("100.64.0.9", "192.168.1.5");
  auto r = g.write({a, b, c});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(g.injected, (std::vector<std::vector<uint8_t>>{a}));
  EXPECT_EQ(g.dev->written, (std::vector<std::vector<uint8_t>>{b, c}));

  // A failing device below: the diverted packets are taken all the same.
  g.dev->writeErr = base::Error("device gone");
  auto e = g.write({a, b});
  EXPECT_FALSE(e);
  EXPECT_EQ(g.injected.size(), 1u);
  g.dev->writeErr.reset();

  // An empty own address keeps the one before.
  ASSERT_TRUE(g.r->serve({pfx("0.0.0.0/0")}, netip::Addr{}));
  ASSERT_TRUE(g.write({b}));
  EXPECT_TRUE(g.injected.empty());

  // Closing the route server keeps the app addresses, and the stack.
  ASSERT_TRUE(g.r->setApps({addr("203.0.113.10")}, false));
  g.r->routes().close();
  EXPECT_EQ(g.alive, 1);
  ASSERT_TRUE(g.write({a, ipv4("100.64.0.9", "203.0.113.10")}));
  EXPECT_EQ(g.injected.size(), 1u);
  ASSERT_TRUE(g.r->setApps({}, false));
  EXPECT_EQ(g.alive, 0);
  EXPECT_FALSE(g.r->stackRunning());
  EXPECT_EQ(g.made, 1);
}

TEST(Router, StackThatCantBeMadeIsTriedAgain) {
  rig g;
  g.failMake = true;
  auto r = g.r->serve({pfx("10.1.0.0/16")}, addr("100.64.0.5"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "forwarding stack: no interface");
  ASSERT_TRUE(g.write({ipv4("100.64.0.9", "10.1.0.1")}));
  EXPECT_EQ(g.dev->written.size(), 1u);
  g.failMake = false;
  ASSERT_TRUE(g.r->serve({pfx("10.1.0.0/16")}, {}));
  ASSERT_TRUE(g.write({ipv4("100.64.0.9", "10.1.0.1")}));
  EXPECT_EQ(g.injected.size(), 1u);
  EXPECT_EQ(g.made, 2);
}

TEST(Router, ReadsMergeTheStackWithTheSystemAndEndOnClose) {
  rig g;
  ASSERT_TRUE(g.r->serve({pfx("0.0.0.0/0")}, addr("100.64.0.5")));
  auto fromOS = ipv4("100.64.0.5", "100.64.0.9", 17), fromStack = ipv4("198.51.100.7", "100.64.0.9");
  g.out->emit(fromStack);
  g.dev->queue(fromOS);
  std::vector<std::vector<uint8_t>> got;
  while (got.size() < 2) {
    auto r = g.read();
    ASSERT_TRUE(r);
    got.insert(got.end(), r->begin(), r->end());
  }
  std::sort(got.begin(), got.end());
  std::vector<std::vector<uint8_t>> want = {fromOS, fromStack};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // The device's read error comes after the packets read before it.
  g.dev->queue(fromOS);
  {
    std::lock_guard l(g.dev->mu);
    g.dev->readErr = base::Error("tun broke");
    g.dev->cv.notify_all();
  }
  auto first = g.read();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  auto err = g.read();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "tun broke");

  // Closing ends the stack and the reads; a second close closes the device again.
  ASSERT_TRUE(g.r->close());
  EXPECT_EQ(g.alive, 0);
  auto closed = g.read();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "file already closed");
  ASSERT_TRUE(g.r->close());
  EXPECT_EQ(g.dev->closes, 2);
}

TEST(Router, StepsAsideWhileNothingIsServed) {
  rig g;
  auto fromOS = ipv4("100.64.0.5", "100.64.0.9", 17), fromStack = ipv4("198.51.100.7", "100.64.0.9");
  // Nothing served: the caller's own buffers go down to the device.
  std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(kOffset + 2048));
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(4);
  g.dev->queue(fromOS);
  auto n = g.r->read(spans, sizes, kOffset);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(g.dev->readInto.back(), bufs[0].data());
  EXPECT_EQ(std::vector<uint8_t>(bufs[0].begin() + kOffset, bufs[0].begin() + std::ptrdiff_t(kOffset + sizes[0])), fromOS);

  // Serving begins while a read waits in the device: the wake ends that
  // read, its datagram goes nowhere, and the stack's packets come up.
  auto blocked = std::async(std::launch::async, [&] { return g.read(); });
  {
    std::unique_lock l(g.dev->mu);
    g.dev->cv.wait(l, [&] { return g.dev->readInto.size() == 2; });
  }
  ASSERT_TRUE(g.r->serve({pfx("0.0.0.0/0")}, addr("100.64.0.5")));
  EXPECT_EQ(g.wakes, 1);
  g.out->emit(fromStack);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "the read blocked in the device was not woken";
  auto got = blocked.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::vector<uint8_t>>{fromStack}));

  // Serving ends: the task's read in flight delivers the next packet, then
  // the caller reads the device itself again.
  ASSERT_TRUE(g.r->serve({}, {}));
  g.dev->queue(fromOS);
  got = g.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::vector<uint8_t>>{fromOS}));
  g.dev->queue(fromOS);
  n = g.r->read(spans, sizes, kOffset);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(g.dev->readInto.back(), bufs[0].data());
  EXPECT_EQ(g.wakes, 1);
}

// The engine's way of reading when it can poll: wait without reading, then
// read without waiting, from more than one thread. It follows the device
// from the caller to the task and back as serving begins and ends.
TEST(Router, PolledReadsFollowTheDeviceThroughServing) {
  rig g;
  auto fromOS = ipv4("100.64.0.5", "100.64.0.9", 17), fromStack = ipv4("198.51.100.7", "100.64.0.9");
  ASSERT_TRUE(g.r->pollable());
  std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(kOffset + 2048));
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(4);
  auto tryRead = [&]() -> std::vector<std::vector<uint8_t>> {
    auto n = g.r->tryRead(spans, sizes, kOffset);
    EXPECT_TRUE(n);
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; n && i < *n; i++)
      out.emplace_back(bufs[i].begin() + kOffset, bufs[i].begin() + std::ptrdiff_t(kOffset + sizes[i]));
    return out;
  };
  EXPECT_TRUE(tryRead().empty()) << "nothing there: no wait";
  g.dev->queue(fromOS);
  ASSERT_TRUE(g.r->waitReadable(wireguard::tun::kWaitForever));
  EXPECT_EQ(tryRead(), (std::vector<std::vector<uint8_t>>{fromOS}));
  // A wait with a deadline hands it to the device.
  const auto soon = std::chrono::steady_clock::now() + 20ms;
  g.dev->queue(fromOS);
  ASSERT_TRUE(g.r->waitReadable(soon));
  EXPECT_EQ(g.dev->waitedUntil, soon);
  EXPECT_EQ(tryRead(), (std::vector<std::vector<uint8_t>>{fromOS}));

  // Serving begins while the wait sits in the device: the wake ends it, and
  // the next reads hand the device to the task and take the stack's packets.
  auto waited = std::async(std::launch::async, [&] { return g.r->waitReadable(wireguard::tun::kWaitForever); });
  {
    std::unique_lock l(g.dev->mu);
    g.dev->cv.wait(l, [&] { return g.dev->waiting == 1; });
  }
  ASSERT_TRUE(g.r->serve({pfx("0.0.0.0/0")}, addr("100.64.0.5")));
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "the wait in the device was not woken";
  ASSERT_TRUE(waited.get());
  EXPECT_TRUE(tryRead().empty()) << "only the wake datagram so far";
  g.out->emit(fromStack);
  ASSERT_TRUE(g.r->waitReadable(wireguard::tun::kWaitForever));
  EXPECT_EQ(tryRead(), (std::vector<std::vector<uint8_t>>{fromStack}));

  // Serving ends: the OS's packets come up again, through the task's read in
  // flight and then the caller's own.
  ASSERT_TRUE(g.r->serve({}, {}));
  for (int i = 0; i < 2; i++) {
    g.dev->queue(fromOS);
    std::vector<std::vector<uint8_t>> got;
    for (int k = 0; k < 100 && got.empty(); k++) {
      ASSERT_TRUE(g.r->waitReadable(wireguard::tun::kWaitForever));
      got = tryRead();
    }
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{fromOS})) << i;
  }
}

TEST(Forwarding, FindsTheCurrentRouter) {
  EXPECT_EQ(enableForwarding("velmora0", {addr("203.0.113.10")}).error().message(), kNotRunning);
  {
    rig older;
    // Adding before any set starts one.
    ASSERT_TRUE(addForwarding({addr("203.0.113.10")}));
    EXPECT_TRUE(older.r->stackRunning());
    {
      rig newer;
      ASSERT_TRUE(older.r->close());
      ASSERT_TRUE(enableForwarding("velmora0", {addr("203.0.113.11")}));
      EXPECT_TRUE(newer.r->stackRunning());
      stopForwarding();
      EXPECT_FALSE(newer.r->stackRunning());
    }
  }
  EXPECT_EQ(addForwarding({addr("203.0.113.10")}).error().message(), kNotRunning);
}

}  // namespace
}  // namespace vintrel::netstack
