// The forwarding stack's relays between the peers' ends and the host's.
//
// TCP: every relayed connection is a pair of connected sockets that a few
// threads copy between, each waiting on all of its pairs at once. A pair
// holds a buffer only while bytes it read wait to be written, so an idle
// connection costs its two sockets and a few words, not a thread and
// buffers. A pair that carried nothing either way for kTCPRelayIdle ends
// with a reset.
//
// UDP: a flow ends as soon as either direction has carried nothing for its
// idle time (30 s for DNS, 120 s for every other port).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netstack/limits.h"

namespace vintrel::netstack {

// Starts a thread of the forwarding stack; throws std::system_error when
// the system gives none (a thread or memory limit). Tests replace it.
extern std::function<std::thread(std::function<void()>)> newThread;
// newThread as a value: the error when no thread could be started.
base::Result<std::thread> startThread(std::function<void()> fn);

class tcpRelays {
 public:
  // At most maxRelays pairs at once, maxPerPeer of them for one peer. The
  // idle times are read on clock; the threads look for idle pairs every
  // sweep of real time.
  explicit tcpRelays(int maxRelays = kMaxRelays, int maxPerPeer = kMaxRelaysPerPeer,
                     const base::Clock& clock = base::systemClock(), base::Duration sweep = kRelaySweep);
  // Ends every pair with a reset and waits for the threads.
  ~tcpRelays();
  tcpRelays(const tcpRelays&) = delete;
  tcpRelays& operator=(const tcpRelays&) = delete;

  // Starts the copying threads.
  base::Status start(int threads = kRelayThreads);

  // Takes two connected sockets and copies between them until both
  // directions ended; an end of stream in one direction is passed on as a
  // half-close while the other keeps flowing, and a reset of either ends
  // both with a reset. False at a bound (or before start): the sockets
  // stay the caller's.
  bool add(int a, int b, uint32_t peer);

  // Pairs being relayed; buffers they hold now (tests and measurements).
  int live();
  size_t buffersHeld() const { return held_.load(); }

 private:
  struct relay;
  struct loop;
  void run(loop& l);
  void step(loop& l, relay& r, int side, uint32_t events);
  bool flush(loop& l, relay& r, int dir);
  // Sets the descriptors' wait to what the pair can do now.
  void watch(loop& l, relay& r);
  void finish(loop& l, relay& r, bool reset);
  // Ends the pairs that carried nothing for kTCPRelayIdle.
  void sweep(loop& l);
  uint8_t* takeBuffer(loop& l);
  void giveBuffer(loop& l, uint8_t* buf);

  const int maxRelays_, maxPerPeer_;
  const base::Clock& clock_;
  const base::Duration sweep_;
  std::vector<std::unique_ptr<loop>> loops_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> held_{0};
  std::mutex mu_;  // the counts
  int relays_ = 0;
  std::unordered_map<uint32_t, int> perPeer_;
};

// The idle times of one UDP flow, peer to host ("up") and back ("down").
struct flowIdle {
  base::SteadyTime lastUp, lastDown;
  base::Duration idle;
  // A flow opened now towards the destination port dport.
  static flowIdle opened(uint16_t dport, base::SteadyTime now);
  // Whether either direction has carried nothing for the idle time.
  bool over(base::SteadyTime now) const { return now - lastUp >= idle || now - lastDown >= idle; }
};

}  // namespace vintrel::netstack
