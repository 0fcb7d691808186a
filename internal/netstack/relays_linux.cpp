#include "netstack/relays.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "base/fd.h"

namespace vintrel::netstack {

std::function<std::thread(std::function<void()>)> newThread = [](std::function<void()> fn) {
  return std::thread(std::move(fn));
};

base::Result<std::thread> startThread(std::function<void()> fn) {
  try {
    return newThread(std::move(fn));
  } catch (const std::system_error& e) {
    return base::fail(base::sysError("start a thread", e.code().value()));
  }
}

flowIdle flowIdle::opened(uint16_t dport, base::SteadyTime now) {
  return {now, now, dport == 53 ? kDNSIdle : kUDPIdle};
}

namespace {

constexpr int kWaitEvents = 64;
// The wait-set tag of a loop's wake descriptor; a pair's tag is its
// address with the side in the lowest bit.
constexpr uint64_t kWakeTag = 0;

void abortClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

struct tcpRelays::relay {
  int fd[2];
  uint32_t peer;
  // d[i] carries what fd[i] reads to fd[1 - i]; buf is held only while
  // bytes wait to be written.
  struct dir {
    uint8_t* buf = nullptr;
    size_t len = 0, off = 0;
    bool eof = false, shut = false;
  } d[2];
  bool inSet[2] = {false, false};
  uint32_t waiting[2] = {0, 0};
  bool done = false;
  base::SteadyTime last;  // when it last carried something
};

struct tcpRelays::loop {
  int ep = -1;
  base::EventFd wake;
  std::mutex mu;
  std::vector<relay*> incoming;  // under mu
  std::atomic<int> count{0};     // pairs given to this loop and not ended
  // The loop thread's own.
  std::unordered_set<relay*> relays;
  std::vector<relay*> ended;  // freed after the batch of events that ended them
  std::vector<uint8_t*> spare;
  std::thread t;
  ~loop() {
    if (ep >= 0) ::close(ep);
    for (auto* b : spare) delete[] b;
  }
};

tcpRelays::tcpRelays(int maxRelays, int maxPerPeer, const base::Clock& clock, base::Duration sweep)
    : maxRelays_(maxRelays), maxPerPeer_(maxPerPeer), clock_(clock), sweep_(sweep) {}

tcpRelays::~tcpRelays() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  for (auto& l : loops_) l->wake.set();
  for (auto& l : loops_)
    if (l->t.joinable()) l->t.join();
}

base::Status tcpRelays::start(int threads) {
  for (int i = 0; i < threads; i++) {
    auto l = std::make_unique<loop>();
    l->ep = epoll_create1(EPOLL_CLOEXEC);
    if (l->ep < 0 || !l->wake.open()) return base::fail(base::sysError("relay threads", errno));
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = kWakeTag}};
    if (epoll_ctl(l->ep, EPOLL_CTL_ADD, l->wake.fd(), &ev) != 0) return base::fail(base::sysError("relay threads", errno));
    VASSIGN(l->t, startThread([this, lp = l.get()] { run(*lp); }));
    loops_.push_back(std::move(l));
  }
  return {};
}

int tcpRelays::live() {
  std::lock_guard g(mu_);
  return relays_;
}

bool tcpRelays::add(int a, int b, uint32_t peer) {
  if (loops_.empty()) return false;
  // Held across the hand-over, so that a stop either refuses this pair or
  // finds it with its loop.
  std::lock_guard g(mu_);
  auto it = perPeer_.find(peer);
  if (stop_ || relays_ >= maxRelays_ || (it != perPeer_.end() && it->second >= maxPerPeer_)) return false;
  relays_++;
  perPeer_[peer]++;
  for (int fd : {a, b}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto* r = new relay{.fd = {a, b}, .peer = peer, .last = clock_.monotonic()};
  loop* least = loops_[0].get();
  for (auto& l : loops_)
    if (l->count < least->count) least = l.get();
  least->count++;
  {
    std::lock_guard lg(least->mu);
    least->incoming.push_back(r);
  }
  least->wake.set();
  return true;
}

uint8_t* tcpRelays::takeBuffer(loop& l) {
  held_++;
  if (l.spare.empty()) return new uint8_t[kRelayBuffer];
  auto* b = l.spare.back();
  l.spare.pop_back();
  return b;
}

void tcpRelays::giveBuffer(loop& l, uint8_t* buf) {
  held_--;
  if (l.spare.size() < kSpareBuffers)
    l.spare.push_back(buf);
  else
    delete[] buf;
}

void tcpRelays::run(loop& l) {
  auto adopt = [&] {
    std::vector<relay*> in;
    {
      std::lock_guard g(l.mu);
      in.swap(l.incoming);
    }
    for (auto* r : in) {
      l.relays.insert(r);
      watch(l, *r);
    }
  };
  epoll_event evs[kWaitEvents];
  const int waitMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(sweep_).count());
  auto nextSweep = std::chrono::steady_clock::now() + sweep_;
  while (!stop_) {
    int n = epoll_wait(l.ep, evs, kWaitEvents, waitMs);
    for (int i = 0; i < n; i++) {
      uint64_t tag = evs[i].data.u64;
      if (tag == kWakeTag) {
        l.wake.clear();
        adopt();
        continue;
      }
      auto* r = reinterpret_cast<relay*>(tag & ~uint64_t(1));
      if (!r->done) step(l, *r, int(tag & 1), evs[i].events);
    }
    if (auto now = std::chrono::steady_clock::now(); now >= nextSweep) {
      sweep(l);
      nextSweep = now + sweep_;
    }
    for (auto* r : l.ended) delete r;
    l.ended.clear();
  }
  // Stopping: every pair ends with a reset.
  adopt();
  std::vector<relay*> all(l.relays.begin(), l.relays.end());
  for (auto* r : all) finish(l, *r, true);
  for (auto* r : l.ended) delete r;
  l.ended.clear();
}

// Writes what direction i holds; false when the writing failed. The
// buffer goes back once everything is written.
bool tcpRelays::flush(loop& l, relay& r, int i) {
  auto& d = r.d[i];
  while (d.off < d.len) {
    ssize_t w = ::send(r.fd[1 - i], d.buf + d.off, d.len - d.off, MSG_NOSIGNAL);
    if (w > 0) {
      d.off += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return w < 0 && errno == EAGAIN;  // waits for room
  }
  giveBuffer(l, d.buf);
  d.buf = nullptr;
  d.len = d.off = 0;
  return true;
}

void tcpRelays::sweep(loop& l) {
  auto now = clock_.monotonic();
  std::vector<relay*> idle;
  for (auto* r : l.relays)
    if (now - r->last >= kTCPRelayIdle) idle.push_back(r);
  for (auto* r : idle) finish(l, *r, true);
}

void tcpRelays::step(loop& l, relay& r, int s, uint32_t events) {
  const int o = 1 - s;
  r.last = clock_.monotonic();
  bool broken = events & EPOLLERR;
  // fd[s] has something to read: take it and pass it on at once.
  auto& in = r.d[s];
  if (!broken && (events & (EPOLLIN | EPOLLHUP)) && !in.eof && in.len == 0) {
    uint8_t* buf = takeBuffer(l);
    ssize_t n = ::read(r.fd[s], buf, kRelayBuffer);
    if (n > 0) {
      in.buf = buf;
      in.len = size_t(n);
      in.off = 0;
      broken = !flush(l, r, s);
    } else {
      giveBuffer(l, buf);
      if (n == 0)
        in.eof = true;
      else if (errno != EAGAIN && errno != EINTR)
        broken = true;
    }
  }
  // fd[s] has room: what the other direction holds goes on.
  if (!broken && (events & (EPOLLOUT | EPOLLHUP)) && r.d[o].len > r.d[o].off) broken = !flush(l, r, o);
  if (!broken) {
    for (int i = 0; i < 2; i++) {
      auto& x = r.d[i];
      if (x.eof && x.len == 0 && !x.shut) {
        ::shutdown(r.fd[1 - i], SHUT_WR);
        x.shut = true;
      }
    }
    if (r.d[0].shut && r.d[1].shut) return finish(l, r, false);
    // Hung up although we still mean to write to it: reset.
    if ((events & EPOLLHUP) && !r.d[o].shut) broken = true;
  }
  if (broken) return finish(l, r, true);
  watch(l, r);
}

void tcpRelays::watch(loop& l, relay& r) {
  for (int i = 0; i < 2; i++) {
    const auto &from = r.d[i], &to = r.d[1 - i];
    // Nothing will be written to fd[i] again and it can't be read now: out
    // of the set, or its hang-up would be reported again and again. While
    // something may still be written to it, it stays in the set even with
    // nothing to wait for, so that a reset is seen at once.
    bool quiet = to.shut && (from.eof || from.len > 0);
    uint32_t want = 0;
    if (!from.eof && from.len == 0) want |= EPOLLIN;
    if (to.len > to.off) want |= EPOLLOUT;
    epoll_event ev{.events = want, .data = {.u64 = reinterpret_cast<uint64_t>(&r) | uint64_t(i)}};
    if (quiet) {
      if (r.inSet[i]) epoll_ctl(l.ep, EPOLL_CTL_DEL, r.fd[i], nullptr);
      r.inSet[i] = false;
    } else if (!r.inSet[i]) {
      if (epoll_ctl(l.ep, EPOLL_CTL_ADD, r.fd[i], &ev) != 0) return finish(l, r, true);
      r.inSet[i] = true;
      r.waiting[i] = want;
    } else if (want != r.waiting[i]) {
      epoll_ctl(l.ep, EPOLL_CTL_MOD, r.fd[i], &ev);
      r.waiting[i] = want;
    }
  }
}

void tcpRelays::finish(loop& l, relay& r, bool reset) {
  r.done = true;
  for (int i = 0; i < 2; i++) {
    // Out of the set before the close: a child forked meanwhile may hold
    // the socket open, and its events would name a freed pair.
    if (r.inSet[i]) epoll_ctl(l.ep, EPOLL_CTL_DEL, r.fd[i], nullptr);
    if (reset)
      abortClose(r.fd[i]);
    else
      ::close(r.fd[i]);
  }
  for (auto& x : r.d)
    if (x.buf) giveBuffer(l, x.buf);
  l.relays.erase(&r);
  l.ended.push_back(&r);
  l.count--;
  std::lock_guard g(mu_);
  relays_--;
  if (--perPeer_[r.peer] <= 0) perPeer_.erase(r.peer);
}

}  // namespace vintrel::netstack
