#include "wireguard/device/device.h"

#include <time.h>

#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/testing/eventually.h"
#include "wireguard/device/peer.h"
#include "wireguard/device/scratch.h"
#include "wireguard/device/testnet_test.h"
#include "wireguard/uapi/config.h"

namespace vintrel::wireguard::device {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ipv4Packet;
using ::vintrel::base::testing::eventually;

struct Node {
  noise::Key priv = noise::newPrivateKey();
  noise::Key pub = noise::publicKey(priv);
  std::shared_ptr<testing::FakeTun> tun = std::make_shared<testing::FakeTun>();
  std::shared_ptr<testing::MemBind> bind;
  std::unique_ptr<Device> dev;
  std::vector<std::string> logs;
  std::mutex logMu;
  // Called with each log line on the logging thread (set before traffic).
  std::function<void(std::string_view)> onLog;
};

// Two devices over an in-memory network on one fake clock: a at 192.0.2.1
// (mesh 10.0.0.1) knows b's endpoint; b at 192.0.2.2 (mesh 10.0.0.2) learns
// a's from its handshake.
class DevicePair : public ::testing::Test {
 protected:
  // True: the fakes can be polled, so data-path threads take each other's
  // work after a batch.
  virtual bool polled() const { return false; }

  void SetUp() override {
    for (auto* n : {&a, &b}) {
      n->bind = std::make_shared<testing::MemBind>(net, n == &a ? "192.0.2.1" : "192.0.2.2", polled());
      n->tun->polled = polled();
      Logger log;
      log.verbosef = base::Logger([n, this](std::string_view s) {
        {
          // With the fake clock's time, so a failure shows when each came.
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic().time_since_epoch());
          std::lock_guard l(n->logMu);
          n->logs.push_back(fmt::format("{} ms: {}", ms.count(), s));
        }
        if (n->onLog) n->onLog(s);
      });
      log.errorf = log.verbosef;
      n->dev = std::make_unique<Device>(n->tun, n->bind, log, Options{&clock, 2});
    }
    ASSERT_TRUE(a.dev->ipcSet(configA()));
    ASSERT_TRUE(b.dev->ipcSet(configB()));
    ASSERT_TRUE(a.dev->up());
    ASSERT_TRUE(b.dev->up());
  }
  void TearDown() override {
    a.dev->close();
    b.dev->close();
  }

  std::string configA() {
    return fmt::format(
        "private_key={}\nlisten_port=51820\npublic_key={}\nendpoint=192.0.2.2:51821\nreplace_allowed_ips=true\n"
        "allowed_ip=10.0.0.2/32\n",
        uapi::keyHex(a.priv), uapi::keyHex(b.pub));
  }
  std::string configB() {
    return fmt::format("private_key={}\nlisten_port=51821\npublic_key={}\nallowed_ip=10.0.0.1/32\n",
                       uapi::keyHex(b.priv), uapi::keyHex(a.pub));
  }

  // Sends from a's OS to b's and returns what b's OS got.
  std::optional<Bytes> aToB(size_t n = 64) {
    a.tun->in.push(ipv4Packet("10.0.0.1", "10.0.0.2", n));
    return b.tun->out.pop();
  }
  std::optional<Bytes> bToA(size_t n = 64) {
    b.tun->in.push(ipv4Packet("10.0.0.2", "10.0.0.1", n));
    return a.tun->out.pop();
  }

  // Moves the fake clock in steps, letting both timer tasks run each step.
  void advance(base::Duration d, base::Duration step = 500ms) {
    for (base::Duration done{}; done < d; done += step) {
      uint64_t pa = a.dev->timerPasses(), pb = b.dev->timerPasses();
      clock.advance(step);
      for (int i = 0; i < 10000 && (a.dev->timerPasses() == pa || b.dev->timerPasses() == pb); i++)
        std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(2ms);  // let queued sends settle
    }
  }

  std::map<std::string, std::string> status(Node& n) {
    std::map<std::string, std::string> m;
    auto text = n.dev->ipcGet();
    EXPECT_TRUE(text);
    std::string_view t = *text;
    while (!t.empty()) {
      auto nl = t.find('\n');
      auto line = t.substr(0, nl);
      t = t.substr(nl + 1);
      auto eq = line.find('=');
      m[std::string(line.substr(0, eq))] += std::string(line.substr(eq + 1));
    }
    return m;
  }

  int initiations() { return net.sent[1].load(); }

  // A node's log lines so far, for a failure to show.
  static std::vector<std::string> logsOf(Node& n) {
    std::lock_guard l(n.logMu);
    return n.logs;
  }

  // Each side gets a packet for the other at once; both initiations wait on
  // the wire.
  void startCrossedInitiations() {
    ASSERT_TRUE(b.dev->ipcSet(fmt::format("public_key={}\nendpoint=192.0.2.1:51820\n", uapi::keyHex(a.pub))));
    net.hold = true;
    a.tun->in.push(ipv4Packet("10.0.0.1", "10.0.0.2", 100, 1));
    b.tun->in.push(ipv4Packet("10.0.0.2", "10.0.0.1", 100, 2));
    ASSERT_TRUE(eventually([&] { return net.held() == 2; })) << net.held();
    ASSERT_EQ(initiations(), 2);
  }
  // Both packets of startCrossedInitiations arrive.
  void expectCrossedPackets() {
    // Generous for a busy machine: each wait ends when its packet comes.
    auto atB = b.tun->out.pop(std::chrono::seconds(20));
    auto atA = a.tun->out.pop(std::chrono::seconds(20));
    ASSERT_TRUE(atB);
    ASSERT_TRUE(atA);
    EXPECT_EQ(*atB, ipv4Packet("10.0.0.1", "10.0.0.2", 100, 1));
    EXPECT_EQ(*atA, ipv4Packet("10.0.0.2", "10.0.0.1", 100, 2));
    EXPECT_EQ(initiations(), 2);
    // One answer each (one side's may still be on its way).
    EXPECT_TRUE(eventually([&] { return net.sent[2].load() == 2; })) << net.sent[2].load();
  }


  base::FakeClock clock;
  testing::MemNet net;
  Node a, b;
};

TEST_F(DevicePair, HandshakeThenDataBothWays) {
  auto got = aToB(100);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ipv4Packet("10.0.0.1", "10.0.0.2", 100));
  auto back = bToA(1300);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ipv4Packet("10.0.0.2", "10.0.0.1", 1300));
  EXPECT_EQ(initiations(), 1);
  EXPECT_EQ(net.sent[2].load(), 1);

  // Once the keepalive has landed, both sides agree on the bytes.
  advance(11s);
  std::map<std::string, std::string> sa, sb;
  EXPECT_TRUE(eventually([&] {
    sa = status(a), sb = status(b);
    return sa["tx_bytes"] == sb["rx_bytes"] && sa["rx_bytes"] == sb["tx_bytes"];
  })) << sa["tx_bytes"] << " " << sb["rx_bytes"] << " " << sa["rx_bytes"] << " " << sb["tx_bytes"];
  EXPECT_NE(sa["last_handshake_time_sec"], "0");
  EXPECT_EQ(sa["last_handshake_time_sec"], sb["last_handshake_time_sec"]);
  EXPECT_EQ(sb["endpoint"], "192.0.2.1:51820");  // learnt from the handshake
}

TEST_F(DevicePair, ManyPacketsArriveInOrder) {
  ASSERT_TRUE(aToB());
  for (int i = 0; i < 500; i++) a.tun->in.push(ipv4Packet("10.0.0.1", "10.0.0.2", 200, static_cast<uint8_t>(i)));
  for (int i = 0; i < 500; i++) {
    auto p = b.tun->out.pop();
    ASSERT_TRUE(p) << i;
    ASSERT_EQ((*p)[30], static_cast<uint8_t>(i));
  }
}

class PolledDevicePair : public DevicePair {
 protected:
  bool polled() const override { return true; }
};

// Both directions at once: every thread reads the TUN and the transport
// after its own work, and the packets of each direction still arrive in
// the order they were sent.
TEST_F(PolledDevicePair, PacketsOfBothDirectionsArriveInOrder) {
  auto got = aToB(100);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ipv4Packet("10.0.0.1", "10.0.0.2", 100)) << "through the first handshake";
  ASSERT_TRUE(bToA());
  constexpr int kPackets = 3000;
  std::thread feedB([&] {
    for (int i = 0; i < kPackets; i++) {
      b.tun->in.push(ipv4Packet("10.0.0.2", "10.0.0.1", 200 + i % 7, static_cast<uint8_t>(i)));
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  for (int i = 0; i < kPackets; i++) {
    a.tun->in.push(ipv4Packet("10.0.0.1", "10.0.0.2", 200 + i % 5, static_cast<uint8_t>(i)));
    if (i % 64 == 0) std::this_thread::yield();
  }
  feedB.join();
  for (auto* to : {&b, &a}) {
    for (int i = 0; i < kPackets; i++) {
      auto p = to->tun->out.pop();
      ASSERT_TRUE(p) << i;
      ASSERT_EQ((*p)[30], static_cast<uint8_t>(i)) << "packet " << i << " to " << (to == &a ? "a" : "b");
    }
  }
}

// Other threads send the same peer's packets meanwhile (keepalives, as the
// timers do): whoever holds the peer's send takes over what the others
// staged, and the TUN's packets still all arrive, in order.
// The senders go no faster than b receives: the in-memory wire never drops
// as a socket would, and keepalives sent while b's threads wait for a CPU
// pile up ahead of the data (millions within seconds), which then comes
// only after the wait below.
TEST_F(PolledDevicePair, PacketsKeepOrderWhileOtherThreadsSendToThePeer) {
  constexpr size_t kWireBacklog = 256;  // datagrams waiting for b at most, besides the data
  ASSERT_TRUE(aToB());
  std::shared_ptr<Peer> toB = a.dev->lookupPeer(b.pub);
  ASSERT_TRUE(toB);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; t++)
    senders.emplace_back([&] {
      while (!stop.load()) {
        if (b.bind->queued() < kWireBacklog) toB->sendKeepalive();
        else std::this_thread::yield();
      }
    });
  constexpr int kPackets = 3000;
  for (int i = 0; i < kPackets; i++) {
    a.tun->in.push(ipv4Packet("10.0.0.1", "10.0.0.2", 300 + i % 11, static_cast<uint8_t>(i)));
    if (i % 64 == 0) std::this_thread::yield();
  }
  int got = 0;
  for (; got < kPackets; got++) {
    auto p = b.tun->out.pop(5s);
    if (!p) break;
    ASSERT_EQ((*p)[30], static_cast<uint8_t>(got)) << "packet " << got;
  }
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(got, kPackets) << "packets left behind by the peer's sender";
}

// How long a thread looks for more after work, by the quiet time it woke
// from: twice the gap of a flow, so the next packet comes while it looks.
TEST(LookWindow, CoversTheGapsOfAFlowUpToTheLimit) {
  struct Case {
    const char* name;
    std::chrono::microseconds quiet, want;
  } cases[] = {
      {"packets back to back", 10us, 250us},
      {"a ping every 20 ms", 20ms, 40ms},
      {"a gap near the limit", 40ms, 50ms},
      {"a gap at the limit", 50ms, 50ms},
      {"a gap past the limit", 51ms, 250us},
      {"a keepalive of an idle peer", 25s, 250us},
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    LookWindow w(250us, 50ms);
    EXPECT_EQ(w.woke(t0), 250us) << c.name << ": the first wake";
    EXPECT_EQ(w.woke(t0 + c.quiet), c.want) << c.name;
  }
  // The quiet time counts from the last work, not from the last wake.
  LookWindow w(250us, 50ms);
  w.woke(t0);
  w.worked(t0 + 30ms);
  EXPECT_EQ(w.woke(t0 + 40ms), 20ms);
}

// Follows one data-path thread through a flow of packets at the given gaps
// the way the device runs it: after work it looks for the window woke()
// gave; then it sleeps until wakeAt() and looks ahead until lookUntil(), or
// until a packet wakes it. Counts the packets a running thread took (no
// wake-up in their way) and the share of the time it looked without work.
struct LookRun {
  int caught = 0, woken = 0, aheads = 0;
  double share = 0;
};
LookRun followFlow(const std::vector<std::chrono::microseconds>& gaps, int packets) {
  using namespace std::chrono;
  LookWindow w(kPollSpin, kPollSpinMax);
  LookRun r;
  auto t = steady_clock::time_point{} + 1h;
  microseconds window = w.woke(t), looked{}, total{};
  for (int i = 1; i < packets; i++) {
    auto gap = gaps[static_cast<size_t>(i) % gaps.size()];
    auto next = t + gap;
    total += gap;
    if (next <= t + window) {  // still looking after the last one
      looked += gap;
      w.worked(next);
      r.caught++;
    } else {
      looked += window;
      auto at = w.wakeAt();
      if (at < next) {
        r.aheads++;
        auto until = w.lookUntil();
        if (next <= until) {
          looked += duration_cast<microseconds>(next - at);
          r.caught++;
        } else {
          looked += duration_cast<microseconds>(until - at);
          w.missed();
          r.woken++;
        }
      } else {
        r.woken++;
      }
      window = w.woke(next);
    }
    t = next;
  }
  r.share = double(looked.count()) / double(total.count());
  return r;
}

// A slow flow at a steady pace (a ping, a call, a remote screen's frames)
// neither keeps a core looking through its gaps nor pays a wake-up per
// packet: the thread sleeps through the gap and looks just around the time
// the next packet is due. A fast flow is met by the look after work; an
// unsteady one is left to wake the thread.
TEST(LookWindow, SteadySlowFlowsAreMetByALookAheadNotASpin) {
  struct Case {
    const char* name;
    std::vector<std::chrono::microseconds> gaps;
    double maxShare;  // of the time spent looking with nothing to do
    double minCaught;  // share of packets taken without a wake-up
  } cases[] = {
      {"a request and its answers 400 us apart", {400us}, 1.0, 0.95},
      {"200 packets a second", {5ms}, 0.15, 0.9},
      {"frames at 60 per second", {16667us}, 0.1, 0.9},
      {"a ping or a call every 20 ms", {20ms}, 0.1, 0.9},
      {"a ping every 20 ms with 300 us of jitter", {20ms, 20300us, 19700us}, 0.1, 0.9},
      {"frames at 25 per second", {40ms}, 0.1, 0.9},
      {"a ping a second", {1s}, 0.01, 0.0},
      {"an unsteady flow", {3ms, 30ms, 9ms, 60ms}, 0.1, 0.0},
  };
  constexpr int kPackets = 500;
  for (const auto& c : cases) {
    auto r = followFlow(c.gaps, kPackets);
    EXPECT_LE(r.share, c.maxShare) << c.name << ": looked " << r.share * 100 << " % of the time";
    EXPECT_GE(r.caught, c.minCaught * (kPackets - 1))
        << c.name << ": " << r.caught << " taken running, " << r.woken << " woke the thread, " << r.aheads
        << " looks ahead";
  }
}

// A look ahead that finds nothing is not repeated until a packet wakes the
// thread: a flow that stopped costs one look, not one per gap.
TEST(LookWindow, AStoppedFlowCostsOneLookAhead) {
  LookWindow w(kPollSpin, kPollSpinMax);
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  for (int i = 0; i < 3; i++, t += 20ms) w.woke(t);
  t -= 20ms;
  auto at = w.wakeAt();
  ASSERT_NE(at, LookWindow::kNever);
  EXPECT_LT(at, t + 20ms);
  EXPECT_GT(w.lookUntil(), t + 20ms);
  w.missed();
  EXPECT_EQ(w.wakeAt(), LookWindow::kNever);
  w.woke(t + 5s);  // the flow comes back after a pause: learnt again
  EXPECT_EQ(w.wakeAt(), LookWindow::kNever);
}

// A flow with gaps makes the threads look long; once it stops the device
// sleeps again and uses no CPU.
TEST_F(PolledDevicePair, QuietDeviceStopsLooking) {
  ASSERT_TRUE(aToB());
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(aToB()) << i;
    ASSERT_TRUE(bToA()) << i;
  }
  std::this_thread::sleep_for(kPollSpinMax + 50ms);
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto before = cpu();
  std::this_thread::sleep_for(300ms);
  auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
  EXPECT_LT(used, 30ms) << "the data-path threads still look while nothing comes";
}

TEST_F(DevicePair, InnerSourceOutsideAllowedAddressesIsDropped) {
  ASSERT_TRUE(aToB());
  b.tun->in.push(ipv4Packet("10.9.9.9", "10.0.0.1"));  // b may only speak as 10.0.0.2
  EXPECT_FALSE(a.tun->out.pop(300ms));
  ASSERT_TRUE(bToA());
  // No peer owns the destination: nothing leaves.
  int before = net.sent[4];
  a.tun->in.push(ipv4Packet("10.0.0.1", "10.7.7.7"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(net.sent[4], before);
}

// Both sides start a handshake at once (each has a packet for the other) and
// the initiations cross on the wire: each answers the other's, and each
// answer still completes the initiation it answers, so both packets arrive
// without waiting for a retry (the fake clock never moves here). The second
// handshake state a peer needs for this comes only when initiations cross,
// and goes when the peer's handshake is forgotten.
TEST_F(DevicePair, CrossedInitiationsCompleteWithoutARetry) {
  auto peerOf = [](Node& n, const noise::Key& pub) { return n.dev->lookupPeer(pub); };
  auto hasCrossed = [](const std::shared_ptr<Peer>& p) {
    std::lock_guard l(p->handshakeMu);
    return p->crossed != nullptr;
  };
  EXPECT_FALSE(hasCrossed(peerOf(a, b.pub)));
  EXPECT_FALSE(hasCrossed(peerOf(b, a.pub)));
  ASSERT_NO_FATAL_FAILURE(startCrossedInitiations());
  net.release();
  ASSERT_NO_FATAL_FAILURE(expectCrossedPackets());
  // Each side sends on the session it started and opens the other's.
  for (int i = 0; i < 3; i++) {
    auto x = aToB(200 + i);
    auto y = bToA(300 + i);
    ASSERT_TRUE(x && y) << i;
    EXPECT_EQ(x->size(), 220u + i);
    EXPECT_EQ(y->size(), 320u + i);
  }
  EXPECT_EQ(initiations(), 2);
  // The side whose initiation was answered second kept it; the other may
  // have had its own answer first, and then nothing crossed there.
  auto pa = peerOf(a, b.pub), pb = peerOf(b, a.pub);
  EXPECT_TRUE(hasCrossed(pa) || hasCrossed(pb));
  // Forgotten with the sessions, and new sessions come as before.
  pa->expireCurrentKeypairs();
  pb->expireCurrentKeypairs();
  EXPECT_FALSE(hasCrossed(pa));
  EXPECT_FALSE(hasCrossed(pb));
  clock.advance(1s);  // a new timestamp, past the initiation rate limit
  ASSERT_TRUE(aToB(400));
  ASSERT_TRUE(bToA(500));
}

// The crossed answer can overtake the initiation it crossed: b answers a's
// initiation before a has read b's, and a reads b's initiation while it
// still finishes the session of b's answer. Both handshakes complete: each
// side keeps the session it started and the one it answered, and nothing
// fails on the way.
TEST_F(DevicePair, CrossedAnswerOvertakingTheInitiationCompletesBoth) {
  // a's handshake task that read the answer waits, just after reading it,
  // until another of a's tasks has read b's initiation.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool answerRead = false, initiationRead = false;
  };
  auto gate = std::make_shared<Gate>();  // a's tasks log until it closes
  a.onLog = [gate](std::string_view s) {
    std::unique_lock l(gate->mu);
    if (s.find("Received handshake initiation") != std::string_view::npos) {
      gate->initiationRead = true;
      gate->cv.notify_all();
    } else if (s.find("Received handshake response") != std::string_view::npos) {
      gate->answerRead = true;
      gate->cv.notify_all();
      gate->cv.wait_for(l, base::testing::kWaitCeiling, [&] { return gate->initiationRead; });
    }
  };
  auto type = [](uint8_t t) { return [t](netip::AddrPort, const Bytes& d) { return d[0] == t; }; };
  const auto addrB = *netip::Addr::parse("192.0.2.2");
  ASSERT_NO_FATAL_FAILURE(startCrossedInitiations());
  net.releaseIf([&](netip::AddrPort to, const Bytes&) { return to.addr == addrB; });  // a's initiation
  ASSERT_TRUE(eventually([&] { return net.held() == 2; })) << net.held();  // b's answer joins b's initiation
  net.releaseIf(type(2));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(gate->mu);
    return gate->answerRead;
  }));
  net.release();  // b's initiation
  ASSERT_NO_FATAL_FAILURE(expectCrossedPackets());
  // Each keeps the session it started and the one it answered, in whichever
  // slots the order of events put them.
  auto sessions = [](Node& n, const noise::Key& pub) {
    auto p = n.dev->lookupPeer(pub);
    std::lock_guard l(p->keypairs.mu);
    std::multiset<std::string> s;
    for (auto& kp : {p->keypairs.previous, p->keypairs.current, p->keypairs.next})
      if (kp) s.insert(kp->isInitiator ? "started" : "answered");
    return fmt::format("{}", fmt::join(s, " "));
  };
  // The side whose answer is still on its way gets it soon.
  EXPECT_TRUE(eventually([&] { return sessions(a, b.pub) == "answered started"; })) << sessions(a, b.pub);
  EXPECT_TRUE(eventually([&] { return sessions(b, a.pub) == "answered started"; })) << sessions(b, a.pub);
  for (Node* n : {&a, &b}) {
    std::lock_guard l(n->logMu);
    for (auto& line : n->logs) EXPECT_EQ(line.find("Failed"), std::string::npos) << line;
  }
  for (int i = 0; i < 3; i++) {
    auto x = aToB(200 + i);
    auto y = bToA(300 + i);
    ASSERT_TRUE(x && y) << i;
  }
  EXPECT_EQ(initiations(), 2);
}

TEST_F(DevicePair, ResendingConfigurationKeepsSession) {
  ASSERT_TRUE(aToB());
  ASSERT_TRUE(a.dev->ipcSet(configA()));
  ASSERT_TRUE(b.dev->ipcSet(configB()));
  ASSERT_TRUE(aToB());
  ASSERT_TRUE(bToA());
  EXPECT_EQ(initiations(), 1);
}

TEST_F(DevicePair, CookieUnderLoad) {
  b.dev->setUnderLoadForTesting(true);
  a.tun->in.push(ipv4Packet("10.0.0.1", "10.0.0.2"));
  EXPECT_TRUE(eventually([&] { return net.sent[3].load() == 1; }));  // a got a cookie, not a response
  EXPECT_FALSE(b.tun->out.pop(100ms));
  EXPECT_EQ(net.sent[2].load(), 0);
  // The retry after the rekey timeout carries mac2 and is answered.
  advance(6s);
  EXPECT_TRUE(eventually([&] { return net.sent[2].load() == 1; }));
  ASSERT_TRUE(b.tun->out.pop());
}

TEST_F(DevicePair, RekeyAfterTimeKeepsTrafficFlowing) {
  ASSERT_TRUE(aToB());
  ASSERT_TRUE(bToA());
  auto firstHandshake = status(a)["last_handshake_time_nsec"] + status(a)["last_handshake_time_sec"];
  for (int i = 0; i < 25; i++) {  // 125 s of traffic every 5 s
    advance(5s, 1s);
    ASSERT_TRUE(aToB()) << i;
    ASSERT_TRUE(bToA()) << i;
  }
  EXPECT_TRUE(eventually([&] { return initiations() == 2; })) << initiations();  // rekeyed once past 120 s
  // The fake clock must not run past the retry timeout while the devices'
  // tasks still work on the handshake.
  EXPECT_TRUE(eventually([&] { return net.sent[2].load() == 2; }));
  // Sent is not yet taken: a retries unless it has the answer by then.
  EXPECT_TRUE(eventually([&] {
    return status(a)["last_handshake_time_nsec"] + status(a)["last_handshake_time_sec"] != firstHandshake;
  }));
  for (int i = 0; i < 15; i++) {  // and on past the old session's 180 s
    advance(5s, 1s);
    ASSERT_TRUE(aToB()) << i;
    ASSERT_TRUE(bToA()) << i;
  }
  EXPECT_EQ(initiations(), 2) << "a: " << ::testing::PrintToString(logsOf(a))
                              << "\nb: " << ::testing::PrintToString(logsOf(b));
}

// The answer to an initiation can be taken in before the thread that sent
// it goes on (a slow thread on a busy machine): that handshake is complete,
// and no retry may follow it.
TEST_F(DevicePair, AnAnswerTakenInBeforeTheInitiationsSendReturnsLeavesNoRetry) {
  std::atomic<bool> answered{false};
  a.onLog = [&](std::string_view s) {
    if (s.find("Received handshake response") != std::string_view::npos) answered = true;
  };
  net.afterSend = [&](uint8_t type) {
    if (type != 1) return;
    // The initiating thread stalls until a took the answer in.
    EXPECT_TRUE(eventually([&] { return answered.load(); }));
    std::this_thread::sleep_for(100ms);
  };
  ASSERT_TRUE(aToB());
  ASSERT_TRUE(bToA());
  advance(7s);  // past the retry timeout and its jitter
  EXPECT_EQ(initiations(), 1) << "a: " << ::testing::PrintToString(logsOf(a));
}

TEST_F(DevicePair, RejectAfterTimeNeedsNewHandshake) {
  ASSERT_TRUE(aToB());
  net.dropAll = true;  // silence both ways: no rekey can complete
  advance(181s, 3s);
  int before = initiations();
  net.dropAll = false;
  // The old session is dead: the packet waits for a new handshake.
  ASSERT_TRUE(aToB());
  EXPECT_TRUE(eventually([&] { return initiations() > before; }));
}

TEST_F(DevicePair, HandshakeRetriesThenGivesUp) {
  ASSERT_TRUE(b.dev->down());
  a.tun->in.push(ipv4Packet("10.0.0.1", "10.0.0.2"));
  ASSERT_TRUE(eventually([&] { return initiations() == 1; }));
  advance(110s, 250ms);
  EXPECT_TRUE(eventually([&] { return initiations() == 20; })) << initiations();  // the first and 19 retries
  advance(30s, 1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(initiations(), 20);
}

TEST_F(DevicePair, KeepaliveAfterReceivingData) {
  ASSERT_TRUE(aToB());
  ASSERT_TRUE(bToA());
  int before = net.sent[4];
  a.tun->in.push(ipv4Packet("10.0.0.1", "10.0.0.2"));
  ASSERT_TRUE(b.tun->out.pop());
  EXPECT_TRUE(eventually([&] { return net.sent[4] == before + 1; }));
  advance(11s);
  EXPECT_TRUE(eventually([&] { return net.sent[4] == before + 2; })) << net.sent[4] - before;  // b's keepalive
}

TEST_F(DevicePair, PersistentKeepalive) {
  ASSERT_TRUE(aToB());
  int data = net.sent[4];
  auto heard = status(a)["rx_bytes"];
  advance(11s);
  // b's keepalive for the data, sent and taken in by a: a waits for no
  // answer when the clock moves on.
  ASSERT_TRUE(eventually([&] { return net.sent[4] == data + 1 && status(a)["rx_bytes"] != heard; }))
      << net.sent[4] - data;
  int before = net.sent[4];
  ASSERT_TRUE(a.dev->ipcSet(fmt::format("public_key={}\npersistent_keepalive_interval=25\n", uapi::keyHex(b.pub))));
  // One at once, then one every 25 s from the last. The next is timed from
  // when a keepalive leaves, so the clock moves on only once it has.
  for (int n = 1; n <= 3; n++) {
    if (n > 1) advance(25s, 1s);
    EXPECT_TRUE(eventually([&] { return net.sent[4] - before == n; })) << n << ": " << net.sent[4] - before;
  }
}

// A map brings many new peers at once, each with a keepalive that waits
// for its handshake: the waiting keepalives hold no packet buffer, and the
// one whose handshake completes still goes out.
TEST_F(DevicePair, WaitingKeepalivesHoldNoBuffers) {
  constexpr int kUnreachable = 300;
  // Every data-path thread holds its batch of buffers once it has read;
  // b comes back as a new peer, so its keepalive waits for a handshake too.
  ASSERT_TRUE(aToB());
  ASSERT_TRUE(bToA());
  advance(1s);  // b takes a new initiation only with a later timestamp
  size_t held = a.dev->elementsInUse();
  int initiated = initiations(), transport = net.sent[4];
  std::string text = fmt::format("public_key={}\nremove=true\n", uapi::keyHex(b.pub));
  for (int i = 0; i < kUnreachable; i++)
    text += fmt::format("public_key={}\nendpoint=198.18.{}.{}:41641\npersistent_keepalive_interval=25\n",
                        uapi::keyHex(noise::publicKey(noise::newPrivateKey())), i / 250, 1 + i % 250);
  text += fmt::format("public_key={}\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\npersistent_keepalive_interval=25\n",
                      uapi::keyHex(b.pub));
  ASSERT_TRUE(a.dev->ipcSet(text));
  ASSERT_TRUE(eventually([&] { return initiations() - initiated >= kUnreachable + 1; }, 30s));
  EXPECT_TRUE(eventually([&] { return net.sent[4] > transport; }, 30s));  // b's keepalive, after its handshake
  // Initiations on their way out hold a buffer for a moment (many at once
  // on a busy machine); a waiting keepalive would hold its own for good.
  EXPECT_TRUE(eventually([&] { return a.dev->elementsInUse() < held + kUnreachable / 4; }, 30s))
      << a.dev->elementsInUse() << " buffers held";
}

// A map of more new peers than the keepalive task queues at once: their
// first keepalives (each a handshake) are all left to that task, none is
// made on the thread that applies the map.
TEST_F(DevicePair, NewPeersKeepalivesLeaveTheApplyingThread) {
  constexpr int kPeers = static_cast<int>(kHandshakeQueue) + 400;
  // The keepalive task's sends wait until the map is in.
  struct Gate {
    std::thread::id applier = std::this_thread::get_id();
    std::atomic<int> onApplier{0};
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void release() {
      std::lock_guard l(mu);
      open = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  net.onSend = [gate] {
    if (std::this_thread::get_id() == gate->applier) {
      gate->onApplier++;
      return;
    }
    std::unique_lock l(gate->mu);
    gate->cv.wait(l, [&] { return gate->open; });
  };
  struct Opener {
    std::shared_ptr<Gate> g;
    ~Opener() { g->release(); }
  } opener{gate};
  int initiated = initiations();
  std::string text;
  for (int i = 0; i < kPeers; i++)
    text += fmt::format("public_key={}\nendpoint=198.18.{}.{}:41641\npersistent_keepalive_interval=25\n",
                        uapi::keyHex(noise::publicKey(noise::newPrivateKey())), i / 250, 1 + i % 250);
  ASSERT_TRUE(a.dev->ipcSet(text));
  EXPECT_EQ(gate->onApplier.load(), 0);
  gate->release();
  EXPECT_TRUE(eventually([&] { return initiations() - initiated >= kPeers; }, 60s)) << initiations() - initiated;
}

// A configured peer holds its ordered queues and hashes its cookie keys
// only once traffic needs them, and lets them go with it.
TEST_F(DevicePair, PeerStateComesWithFirstUseAndGoesWithThePeer) {
  auto pa = a.dev->lookupPeer(b.pub), pb = b.dev->lookupPeer(a.pub);
  ASSERT_TRUE(pa && pb);
  for (auto* p : {&pa, &pb}) {
    EXPECT_FALSE((*p)->holdsQueues());
    EXPECT_FALSE((*p)->cookies.keysMade());
  }
  ASSERT_TRUE(aToB());
  ASSERT_TRUE(bToA());
  for (auto* p : {&pa, &pb}) {
    EXPECT_TRUE((*p)->holdsQueues());
    EXPECT_TRUE((*p)->cookies.keysMade());  // an initiation from a, a response from b
  }
  std::weak_ptr<Peer> gone = pa;
  pa.reset();
  ASSERT_TRUE(a.dev->ipcSet(fmt::format("public_key={}\nremove=true\n", uapi::keyHex(b.pub))));
  EXPECT_TRUE(eventually([&] { return gone.expired(); }));
}

// A configuration handed over as read (what the engine does) leaves the
// device as its lines do, step after step on the same devices.
TEST(DeviceConfig, HandedOverAsReadEqualsItsLines) {
  auto key = [](int i) {
    noise::Key k;
    k.fill(static_cast<uint8_t>(i));
    return k;
  };
  auto pfx = [](const char* s) { return *netip::Prefix::parse(s); };
  auto hex = [&](int i) { return uapi::keyHex(key(i)); };
  auto peer = [&](int i) {
    uapi::PeerConfig p;
    p.publicKey = key(i);
    return p;
  };
  struct Step {
    const char* name;
    uapi::DeviceConfig cfg;
    std::string lines;
  };
  std::vector<Step> steps;
  {
    uapi::DeviceConfig c;
    c.privateKey = key(0x40);
    c.listenPort = 51820;
    auto p1 = peer(1);
    p1.presharedKey = key(9);
    p1.endpoint = "192.0.2.9:51820";
    p1.persistentKeepalive = 25;
    p1.replaceAllowedIPs = true;
    p1.allowedIPs = {pfx("10.0.0.2/32"), pfx("10.1.0.0/16")};
    auto p2 = peer(2);
    p2.endpoint = "192.0.2.10:41641";
    p2.allowedIPs = {pfx("fd00::/64")};
    c.peers = {p1, p2};
    steps.push_back({"new peers", c,
                     "private_key=" + hex(0x40) + "\nlisten_port=51820\npublic_key=" + hex(1) + "\npreshared_key=" +
                         hex(9) +
                         "\nendpoint=192.0.2.9:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                         "allowed_ip=10.0.0.2/32\nallowed_ip=10.1.0.0/16\npublic_key=" +
                         hex(2) + "\nendpoint=192.0.2.10:41641\nallowed_ip=fd00::/64\n"});
  }
  {
    uapi::DeviceConfig c;
    auto p1 = peer(1);
    p1.persistentKeepalive = 0;
    p1.replaceAllowedIPs = true;
    p1.allowedIPs = {pfx("10.2.0.0/24")};
    c.peers = {p1};
    steps.push_back({"allowed addresses replaced, keepalive off", c,
                     "public_key=" + hex(1) +
                         "\npersistent_keepalive_interval=0\nreplace_allowed_ips=true\nallowed_ip=10.2.0.0/24\n"});
  }
  {
    uapi::DeviceConfig c;
    auto p3 = peer(3), p2 = peer(2);
    p3.updateOnly = p2.updateOnly = true;
    p3.allowedIPs = {pfx("10.3.0.0/24")};
    p2.endpoint = "192.0.2.11:41641";
    c.peers = {p3, p2};
    steps.push_back({"update only", c,
                     "public_key=" + hex(3) + "\nupdate_only=true\nallowed_ip=10.3.0.0/24\npublic_key=" + hex(2) +
                         "\nupdate_only=true\nendpoint=192.0.2.11:41641\n"});
  }
  {
    uapi::DeviceConfig c;
    auto p2 = peer(2);
    p2.remove = true;
    c.peers = {p2};
    steps.push_back({"removal", c, "public_key=" + hex(2) + "\nremove=true\n"});
  }
  {
    uapi::DeviceConfig c;
    c.replacePeers = true;
    auto p4 = peer(4);
    p4.allowedIPs = {pfx("10.4.0.4/32")};
    c.peers = {p4};
    steps.push_back({"peers replaced", c, "replace_peers=true\npublic_key=" + hex(4) + "\nallowed_ip=10.4.0.4/32\n"});
  }

  testing::MemNet net;
  base::FakeClock clock;
  auto make = [&](const char* addr) {
    return std::make_unique<Device>(std::make_shared<testing::FakeTun>(),
                                    std::make_shared<testing::MemBind>(net, addr), Logger{}, Options{&clock, 1});
  };
  auto byLines = make("192.0.2.1"), asRead = make("192.0.2.2");
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(uapi::formatSet(st.cfg), st.lines);
    ASSERT_TRUE(byLines->ipcSet(st.lines));
    ASSERT_TRUE(asRead->set(st.cfg));
    auto got = asRead->ipcGet(), want = byLines->ipcGet();
    ASSERT_TRUE(got && want);
    EXPECT_EQ(*got, *want);
  }
  EXPECT_NE(byLines->ipcGet()->find("public_key=" + hex(4)), std::string::npos);
  EXPECT_EQ(byLines->ipcGet()->find("public_key=" + hex(1)), std::string::npos);
}

TEST_F(DevicePair, RemovedPeerStopsTraffic) {
  ASSERT_TRUE(aToB());
  ASSERT_TRUE(a.dev->ipcSet(fmt::format("public_key={}\nremove=true\n", uapi::keyHex(b.pub))));
  EXPECT_EQ(status(a).count("public_key"), 0u);
  a.tun->in.push(ipv4Packet("10.0.0.1", "10.0.0.2"));
  EXPECT_FALSE(b.tun->out.pop(200ms));
}

TEST_F(DevicePair, GetNeverShowsKeyInErrors) {
  auto s = a.dev->ipcSet("private_key=" + std::string(63, 'a') + "z\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().find("aaaa"), std::string::npos);
  EXPECT_EQ(uapi::errnoOf(s.error()), EINVAL);
}

// A data-path thread reads into the buffers of its scratch slots; slots
// whose elements went on in a batch get fresh ones, and the next read must
// land in those, never in an element handed on.
TEST(Scratch, ReadBuffersFollowTheSlotsRefilled) {
  testing::MemNet net;
  auto dev = std::make_unique<Device>(std::make_shared<testing::FakeTun>(),
                                      std::make_shared<testing::MemBind>(net, "192.0.2.9"), Logger{}, Options{nullptr, 1});
  InScratch s(*dev);
  ASSERT_GE(s.bs, 8u);
  auto matches = [&] {
    auto bufs = s.prepare();
    for (size_t i = 0; i < s.bs; i++)
      if (bufs[i].data() != s.elems[i]->buf || bufs[i].size() != s.room) return false;
    return true;
  };
  ASSERT_TRUE(matches());
  const size_t last = s.bs - 1;
  struct Case {
    const char* name;
    std::vector<size_t> taken;  // slots whose elements go on
    size_t read;                // slots the read filled
    bool all = false;           // every slot's element goes on
  };
  const Case cases[] = {
      {"none taken", {}, 4},
      {"first", {0}, 1},
      {"some of a read", {1, 3, 4}, 6},
      {"the last slot of a full read", {0, last}, s.bs},
      {"every slot", {}, s.bs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> taken = c.taken;
    if (c.all)
      for (size_t i = 0; i < s.bs; i++) taken.push_back(i);
    std::vector<Element*> away;
    for (size_t i : taken) {
      away.push_back(s.elems[i]);
      s.elems[i] = nullptr;
    }
    s.refill(c.read);
    EXPECT_TRUE(matches());
    for (Element* e : away)
      for (size_t i = 0; i < s.bs; i++) EXPECT_NE(s.prepare()[i].data(), e->buf) << "slot " << i;
    dev->elements.put(away);
  }
  dev->close();
}

}  // namespace
}  // namespace vintrel::wireguard::device
