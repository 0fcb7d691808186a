// Queries the tables can't answer at once: the app connector's hooks, which
// block, run on a small bounded pool; exchanges with upstreams and
// connector nodes run as records on the reactor, one connected socket per
// attempt.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "dns/reactor.h"
#include "dns/resolver.h"

namespace vintrel::dns {

inline constexpr int kHookWorkers = 16;
inline constexpr size_t kHookQueue = 256;
// How often, at most, the resolver says that it turns questions away for
// want of room.
inline constexpr auto kFullLogEvery = std::chrono::minutes(1);

// One exchange: the upstreams in order, each with an equal share of what
// the earlier ones left of the budget, so a silent first one can't starve
// the next. Replies whose ID or question don't match the query are dropped.
struct exchangeSpec {
  std::vector<netip::AddrPort> upstreams;
  base::Duration budget{};
  size_t bufSize = kUpstreamReplyBuf;
  // Ask again over TCP when the UDP reply is truncated; a TCP failure
  // keeps the UDP reply.
  bool tcpRetry = true;
};
using exchangeDone = std::function<void(base::Result<std::vector<uint8_t>>)>;
// Runs on the reactor; done is called there.
void startExchange(reactor& r, std::vector<uint8_t> query, exchangeSpec spec, exchangeDone done);

class slowPath {
 public:
  explicit slowPath(devuzIRU& r);
  ~slowPath();

  void start(handOff h, std::vector<uint8_t> query, devuzIRU::ReplyFn done);
  reactor& loop() { return loop_; }
  // Takes a place for an exchange when fewer than the resolver's
  // maxExchanges are in flight (each holds a socket); false when not.
  bool admit();
  // Starts an admitted exchange; its place is given back when it ends.
  void startAdmitted(std::vector<uint8_t> query, exchangeSpec spec, exchangeDone done);

 private:
  // Runs fn on a hook worker; false when the queue is full.
  bool onPool(std::function<void()> fn);
  void learn(handOff h, std::vector<uint8_t> query, devuzIRU::ReplyFn done);
  void connector(handOff h, std::vector<uint8_t> query, devuzIRU::ReplyFn done);
  void forward(handOff h, std::vector<uint8_t> query, devuzIRU::ReplyFn done);

  devuzIRU& r_;
  base::Queue<std::function<void()>> work_{kHookQueue};
  std::once_flag started_;
  std::vector<std::jthread> workers_;
  std::atomic<uint32_t> exchanges_{0};
  std::atomic<int64_t> fullLogged_{0};  // steady clock, ns; 0: never
  reactor loop_;  // last member: stopped first, while the rest still stands
};

// A server failure for the query (RCODE 2, RA set), or empty when it
// doesn't decode.
std::vector<uint8_t> serverFailure(std::span<const uint8_t> query);

}  // namespace vintrel::dns
