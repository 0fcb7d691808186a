// The steady-state data path allocates nothing per packet: two devices
// joined by a transport and TUNs that copy into fixed buffers, warmed up,
// then every allocation on the data path's threads (TUN reader, receivers,
// crypto workers) is counted while packets flow.
#include <sys/prctl.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include <gtest/gtest.h>

#include "base/count_allocs_test.h"
#include "base/clock.h"
#include "wireguard/device/device.h"
#include "wireguard/device/testnet_test.h"
#include "wireguard/uapi/config.h"

namespace {
std::atomic<bool> gCounting{false};
using vintrel::testing::gAllocs;

// The timer and configuration tasks may allocate; they run per tick, not
// per packet.
bool onDataPath() {
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  std::string_view n(name);
  return n == "wg-tun-read" || n == "wg-receive" || n == "wg-crypto";
}
}  // namespace

bool vintrel::testing::countThisAllocation() {
  return gCounting.load(std::memory_order_relaxed) && onDataPath();
}

namespace vintrel::wireguard::device {
namespace {

using namespace std::chrono_literals;

// A TUN that hands out copies of one packet as often as the test asks, and
// counts what the device writes.
class LoopTun final : public tun::Device {
 public:
  LoopTun(std::vector<uint8_t> pkt, bool polled) : pkt_(std::move(pkt)), polled_(polled) {}
  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || toRead_ > 0; });
    return takeLocked(bufs, sizes, offset);
  }
  // Polled like the real TUN: the device's threads look here after work.
  bool pollable() const override { return polled_; }
  base::Result<size_t> tryRead(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               size_t offset) override {
    std::unique_lock l(mu_);
    return takeLocked(bufs, sizes, offset);
  }
  base::Status waitReadable(std::chrono::steady_clock::time_point) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || toRead_ > 0; });
    if (closed_) return base::fail(base::ErrClosed);
    return {};
  }

  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t) override {
    std::lock_guard l(mu_);
    written_ += bufs.size();
    cv_.notify_all();
    return bufs.size();
  }
  size_t batchSize() const override { return 128; }
  base::Result<int> mtu() override { return 1420; }
  base::Result<std::string> name() override { return std::string("loop0"); }
  base::Queue<uint32_t>& events() override { return events_; }
  base::Status close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  void send(size_t n) {
    std::lock_guard l(mu_);
    toRead_ += n;
    cv_.notify_all();
  }
  // Waits until `total` packets were written in all.
  bool waitWritten(size_t total) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return written_ >= total; });
  }

 private:
  base::Result<size_t> takeLocked(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
    if (closed_) return base::fail(base::ErrClosed);
    size_t n = std::min(toRead_, bufs.size());
    for (size_t i = 0; i < n; i++) {
      std::memcpy(bufs[i].data() + offset, pkt_.data(), pkt_.size());
      sizes[i] = pkt_.size();
    }
    toRead_ -= n;
    return n;
  }

  std::vector<uint8_t> pkt_;
  const bool polled_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t toRead_ = 0, written_ = 0;
  bool closed_ = false;
  base::Queue<uint32_t> events_{8};
};

// One side of a transport pair: datagrams are copied into fixed slots of
// the other side's ring; a full ring makes the sender wait.
class RingBind final : public conn::Bind {
 public:
  static constexpr size_t kSlots = 512, kSlot = 2048;
  RingBind(const char* self, bool polled)
      : self_(std::make_shared<testing::MemEndpoint>(*netip::AddrPort::parse(self))), polled_(polled) {
    slots_.resize(kSlots * kSlot);
    sizes_.resize(kSlots);
  }
  void link(RingBind* other) { other_ = other; }

  base::Result<conn::Opened> open(uint16_t port) override {
    {
      std::lock_guard l(mu_);
      closed_ = false;
    }
    conn::Opened o;
    o.port = port;
    auto take = [this](bool wait) {
      return [this, wait](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                          std::span<conn::EndpointPtr> eps) -> base::Result<size_t> {
        std::unique_lock l(mu_);
        if (wait) cv_.wait(l, [&] { return closed_ || n_ > 0; });
        if (closed_) return base::fail(base::ErrClosed);
        size_t n = 0;
        for (; n < bufs.size() && n_ > 0; n++) {
          std::memcpy(bufs[n].data(), &slots_[head_ * kSlot], sizes_[head_]);
          sizes[n] = sizes_[head_];
          eps[n] = other_->self_;
          head_ = (head_ + 1) % kSlots;
          n_--;
        }
        cv_.notify_all();
        return n;
      };
    };
    o.receivers.push_back(take(true));
    if (polled_) {
      o.tryReceivers.push_back(take(false));
      o.waiters.push_back([this](std::chrono::steady_clock::time_point) {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return closed_ || n_ > 0; });
        return !closed_;
      });
    }
    return o;
  }
  base::Status close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Status setMark(uint32_t) override { return {}; }
  size_t batchSize() const override { return 128; }
  base::Result<conn::EndpointPtr> parseEndpoint(std::string_view) override { return conn::EndpointPtr(other_->self_); }
  base::Status send(std::span<const std::span<const uint8_t>> bufs, conn::Endpoint&) override {
    for (auto b : bufs) other_->deliver(b);
    return {};
  }

 private:
  void deliver(std::span<const uint8_t> d) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || n_ < kSlots; });
    if (closed_ || d.size() > kSlot) return;
    size_t tail = (head_ + n_) % kSlots;
    std::memcpy(&slots_[tail * kSlot], d.data(), d.size());
    sizes_[tail] = d.size();
    n_++;
    cv_.notify_all();
  }

  std::shared_ptr<testing::MemEndpoint> self_;
  const bool polled_;
  RingBind* other_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> slots_;
  std::vector<size_t> sizes_;
  size_t head_ = 0, n_ = 0;
  bool closed_ = false;
};

struct Case {
  const char* name;
  size_t payload;  // bytes after the IPv4 header
  size_t round;    // packets sent before waiting for them all
  bool polled;     // TUN and transport polled: threads look after work and share large batches
};

class SteadyState : public ::testing::TestWithParam<Case> {};

TEST_P(SteadyState, AllocatesNothingPerPacket) {
  const Case& c = GetParam();
  base::FakeClock clock;  // no timer fires: no shrinking pools, no rekeying
  noise::Key privA = noise::newPrivateKey(), privB = noise::newPrivateKey();
  auto tunA = std::make_shared<LoopTun>(testing::ipv4Packet("10.0.0.1", "10.0.0.2", c.payload), c.polled);
  auto tunB = std::make_shared<LoopTun>(testing::ipv4Packet("10.0.0.2", "10.0.0.1", c.payload), c.polled);
  auto bindA = std::make_shared<RingBind>("192.0.2.1:51820", c.polled),
       bindB = std::make_shared<RingBind>("192.0.2.2:51821", c.polled);
  bindA->link(bindB.get());
  bindB->link(bindA.get());
  Device a(tunA, bindA, Logger{}, Options{&clock, 2}), b(tunB, bindB, Logger{}, Options{&clock, 2});
  ASSERT_TRUE(a.ipcSet(fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\nendpoint=192.0.2.2:51821\n"
                                   "allowed_ip=10.0.0.2/32\n",
                                   uapi::keyHex(privA), uapi::keyHex(noise::publicKey(privB)))));
  ASSERT_TRUE(b.ipcSet(fmt::format("private_key={}\nlisten_port=51821\npublic_key={}\nallowed_ip=10.0.0.1/32\n",
                                   uapi::keyHex(privB), uapi::keyHex(noise::publicKey(privA)))));
  ASSERT_TRUE(a.up());
  ASSERT_TRUE(b.up());

  // Rounds both ways at once, as TCP data and its acknowledgements go.
  size_t sentA = 0, sentB = 0;
  auto rounds = [&](int k) {
    for (int i = 0; i < k; i++) {
      tunA->send(c.round);
      tunB->send(c.round);
      sentA += c.round;
      sentB += c.round;
      if (!tunB->waitWritten(sentA) || !tunA->waitWritten(sentB)) return false;
    }
    return true;
  };
  tunA->send(1);  // the handshake; the packet waits for it
  sentA = 1;
  ASSERT_TRUE(tunB->waitWritten(1));
  ASSERT_TRUE(rounds(50));  // pools grow to what the load needs

  // The pools may still reach a new peak when the workers happen to take
  // a batch; only that may allocate, a few times per new pooled object.
  auto pooled = [&] { return a.pooledElements() + a.pooledBatches() + b.pooledElements() + b.pooledBatches(); };
  size_t before = pooled();
  gAllocs = 0;
  gCounting = true;
  bool ok = rounds(200);
  gCounting = false;
  ASSERT_TRUE(ok);
  size_t grown = pooled() - before;
  EXPECT_LE(gAllocs.load(), 3 * grown) << "allocations while " << 200 * 2 * c.round << " packets moved; the pools took "
                                      << grown << " more buffers and batches";
  // Polled full batches: the looking threads took slices of them meanwhile.
  if (c.polled && c.round >= kAssistMinBatch) EXPECT_GT(a.assist.shared() + b.assist.shared(), 0u);
  a.close();
  b.close();
}

INSTANTIATE_TEST_SUITE_P(Device, SteadyState,
                         ::testing::Values(Case{"OnePacketAtATime", 64, 1, false}, Case{"FullBatches", 1380, 300, false},
                                           Case{"PolledOnePacketAtATime", 64, 1, true},
                                           Case{"PolledFullBatches", 1380, 300, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vintrel::wireguard::device
