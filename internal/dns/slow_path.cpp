#include "dns/slow_path.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>

#include <fmt/format.h>

#include "base/text.h"

namespace vintrel::dns {

namespace {

constexpr uint32_t kReadable = EPOLLIN;

// One exchange with a list of upstreams; lives on the reactor's thread.
class exchange : public std::enable_shared_from_this<exchange> {
 public:
  exchange(reactor& r, std::vector<uint8_t> query, exchangeSpec spec, exchangeDone done)
      : r_(r), query_(std::move(query)), spec_(std::move(spec)), done_(std::move(done)) {}
  ~exchange() {
    if (fd_ >= 0) ::close(fd_);
  }

  void begin() {
    end_ = std::chrono::steady_clock::now() + spec_.budget;
    // Upstreams see an ID of our own, so a client's guessable IDs don't
    // make replies easier to forge; the client gets its own back.
    clientID_ = {query_[0], query_[1]};
    if (::getrandom(query_.data(), 2, 0) != 2) query_[0] ^= 0x5a;
    attempt();
  }

 private:
  void attempt() {
    closeSocket();
    while (next_ < spec_.upstreams.size()) {
      size_t left = spec_.upstreams.size() - next_;
      up_ = spec_.upstreams[next_++];
      auto now = std::chrono::steady_clock::now();
      if (now >= end_) break;
      attemptEnd_ = now + (end_ - now) / static_cast<int64_t>(left);
      if (auto st = openUDP(); !st) {
        last_ = st.error();
        continue;
      }
      arm(attemptEnd_, [this] {
        last_ = base::errorf("no reply from {} in time", up_.string());
        attempt();
      });
      return;
    }
    finish(base::fail(last_));
  }

  base::Status openSocket(int type) {
    sockaddr_storage ss{};
    bool v6 = !up_.addr.is4();
    socklen_t len = up_.toSockaddr(&ss, v6);
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return base::fail(base::sysError("socket", errno));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
      int err = errno;
      closeSocket();
      return base::fail(base::sysError("dial " + up_.string(), err));
    }
    return {};
  }

  base::Status openUDP() {
    VTRY(openSocket(SOCK_DGRAM));
    if (::send(fd_, query_.data(), query_.size(), 0) < 0) {
      int err = errno;
      closeSocket();
      return base::fail(base::sysError("write to " + up_.string(), err));
    }
    buf_.resize(spec_.bufSize);
    auto self = shared_from_this();
    r_.add(fd_, kReadable, [self](uint32_t) { self->onUDP(); });
    return {};
  }

  void onUDP() {
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        last_ = base::sysError("read from " + up_.string(), errno);
        attempt();
        return;
      }
      std::span<const uint8_t> reply(buf_.data(), static_cast<size_t>(n));
      // A spoofed or late reply on this socket: keep waiting for the real one.
      if (!answers(query_, reply)) continue;
      if (spec_.tcpRetry && readHeader(reply).tc()) {
        udpReply_.assign(reply.begin(), reply.end());
        startTCP();
        return;
      }
      finish(std::vector<uint8_t>(reply.begin(), reply.end()));
      return;
    }
  }

  void startTCP() {
    closeSocket();
    if (!openSocket(SOCK_STREAM)) {
      finish(std::move(udpReply_));
      return;
    }
    out_.resize(2 + query_.size());
    out_[0] = static_cast<uint8_t>(query_.size() >> 8);
    out_[1] = static_cast<uint8_t>(query_.size());
    std::copy(query_.begin(), query_.end(), out_.begin() + 2);
    sent_ = 0;
    have_ = 0;
    buf_.resize(2 + kMaxMessage);
    auto self = shared_from_this();
    r_.add(fd_, EPOLLOUT | EPOLLIN, [self](uint32_t ev) { self->onTCP(ev); });
    arm(attemptEnd_, [this] { finish(std::move(udpReply_)); });
  }

  void onTCP(uint32_t ev) {
    if (ev & (EPOLLERR | EPOLLHUP) && sent_ < out_.size()) return finish(std::move(udpReply_));
    if (sent_ < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINPROGRESS) return;
        return finish(std::move(udpReply_));
      }
      sent_ += static_cast<size_t>(n);
      if (sent_ == out_.size()) r_.modify(fd_, EPOLLIN);
      return;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data() + have_, buf_.size() - have_, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) return finish(std::move(udpReply_));
      have_ += static_cast<size_t>(n);
      if (have_ < 2) continue;
      size_t m = static_cast<size_t>(buf_[0]) << 8 | buf_[1];
      if (have_ < 2 + m) continue;
      std::span<const uint8_t> reply(buf_.data() + 2, m);
      if (!answers(query_, reply)) return finish(std::move(udpReply_));
      return finish(std::vector<uint8_t>(reply.begin(), reply.end()));
    }
  }

  void arm(base::SteadyTime when, std::function<void()> fn) {
    disarm();
    auto self = shared_from_this();
    timer_ = r_.at(when, [self, fn = std::move(fn)] {
      self->armed_ = false;
      fn();
    });
    armed_ = true;
  }

  void disarm() {
    if (armed_) r_.cancel(timer_);
    armed_ = false;
  }

  void closeSocket() {
    disarm();
    if (fd_ < 0) return;
    r_.remove(fd_);
    ::close(fd_);
    fd_ = -1;
  }

  void finish(base::Result<std::vector<uint8_t>> r) {
    if (finished_) return;
    finished_ = true;
    closeSocket();
    if (r && r->size() >= 2) std::copy(clientID_.begin(), clientID_.end(), r->begin());
    auto done = std::move(done_);
    done(std::move(r));
  }

  reactor& r_;
  std::vector<uint8_t> query_;
  std::array<uint8_t, 2> clientID_{};
  exchangeSpec spec_;
  exchangeDone done_;
  size_t next_ = 0;
  netip::AddrPort up_;
  base::SteadyTime end_{}, attemptEnd_{};
  int fd_ = -1;
  reactor::Timer timer_{};
  bool armed_ = false;
  bool finished_ = false;
  base::Error last_ = base::errorf("no upstream answered");
  std::vector<uint8_t> buf_, out_, udpReply_;
  size_t sent_ = 0, have_ = 0;
};

}  // namespace

void startExchange(reactor& r, std::vector<uint8_t> query, exchangeSpec spec, exchangeDone done) {
  auto x = std::make_shared<exchange>(r, std::move(query), std::move(spec), std::move(done));
  if (r.onThread())
    x->begin();
  else
    r.post([x] { x->begin(); });
}

std::vector<uint8_t> serverFailure(std::span<const uint8_t> query) {
  auto q = parseQuery(query);
  if (!q) return {};
  return buildReply(query, *q, ReplySpec{.flags = kFlagQR | kFlagRA, .rcode = kServFail});
}

slowPath::slowPath(devuzIRU& r) : r_(r) {}

slowPath::~slowPath() {
  work_.close();
  workers_.clear();  // joins: hooks finish before the reactor goes
}

bool slowPath::onPool(std::function<void()> fn) {
  std::call_once(started_, [this] {
    for (int i = 0; i < kHookWorkers; i++)
      workers_.emplace_back([this] {
        while (auto fn = work_.pop(base::Context::background())) (*fn)();
      });
  });
  return work_.tryPush(std::move(fn));
}

void slowPath::start(handOff h, std::vector<uint8_t> query, devuzIRU::ReplyFn done) {
  switch (h.kind) {
    case handOff::kLearn: {
      auto shared = std::make_shared<devuzIRU::ReplyFn>(std::move(done));
      bool queued = onPool([this, h = std::move(h), query = std::move(query), shared]() mutable {
        learn(std::move(h), std::move(query), std::move(*shared));
      });
      // Too many hand-offs waiting: this one is dropped, as a lost datagram.
      if (!queued && *shared) (*shared)({});
      return;
    }
    case handOff::kConnector:
      return connector(std::move(h), std::move(query), std::move(done));
    case handOff::kForward:
      return forward(std::move(h), std::move(query), std::move(done));
  }
}

void slowPath::learn(handOff h, std::vector<uint8_t> query, devuzIRU::ReplyFn done) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), r_.connectorBudget);
  base::ScopedCancel sc(cancel);
  if (auto addrs = h.hooks->learn(ctx, h.name)) {
    // Over UDP, a list too long for the client is cut when it is sent.
    done(buildReply(query, h.q, ReplySpec{.flags = kFlagQR | kFlagRA, .addrs = *addrs}));
    return;
  }
  // Not an app name here after all: the rest of the usual way.
  std::vector<uint8_t> out(h.udp ? kUDPReplyCap : kMaxMessage);
  auto d = r_.decide(query, out, h.udp, true);
  if (d.slow) return start(std::move(*d.slow), std::move(query), std::move(done));
  out.resize(d.len);
  done(std::move(out));
}

bool slowPath::admit() {
  uint32_t n = exchanges_.load();
  do {
    if (n >= r_.maxExchanges) {
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      auto last = fullLogged_.load();
      auto every = std::chrono::duration_cast<std::chrono::nanoseconds>(kFullLogEvery).count();
      if ((last == 0 || now - last >= every) && fullLogged_.compare_exchange_strong(last, now))
        r_.logf("DNS: {} questions are already waiting for nameservers; more get a server failure until they are "
                "answered",
                n);
      return false;
    }
  } while (!exchanges_.compare_exchange_weak(n, n + 1));
  return true;
}

void slowPath::startAdmitted(std::vector<uint8_t> query, exchangeSpec spec, exchangeDone done) {
  startExchange(loop_, std::move(query), std::move(spec),
                [this, done = std::move(done)](base::Result<std::vector<uint8_t>> r) mutable {
                  exchanges_--;
                  done(std::move(r));
                });
}

void slowPath::connector(handOff h, std::vector<uint8_t> query, devuzIRU::ReplyFn done) {
  if (!admit()) return done(serverFailure(query));
  exchangeSpec spec{{netip::AddrPort{h.connector, r_.connectorPort}}, r_.connectorBudget, kConnectorReplyBuf, false};
  auto q = query;
  startAdmitted(std::move(q), std::move(spec),
                [this, h = std::move(h), query = std::move(query), done = std::move(done)](
                    base::Result<std::vector<uint8_t>> r) mutable {
                  if (!r) {
                    r_.logf("DNS: ask connector {} about {}: {}", h.connector.string(), h.name, r.error());
                    return done(serverFailure(query));
                  }
                  if (!h.hooks || !h.hooks->waitRoutes) return done(std::move(*r));
                  auto shared = std::make_shared<devuzIRU::ReplyFn>(std::move(done));
                  auto reply = std::make_shared<std::vector<uint8_t>>(std::move(*r));
                  bool queued = onPool([hooks = h.hooks, reply, shared] {
                    hooks->waitRoutes(aRecords(*reply));
                    (*shared)(std::move(*reply));
                  });
                  if (!queued) (*shared)(std::move(*reply));
                });
}

void slowPath::forward(handOff h, std::vector<uint8_t> query, devuzIRU::ReplyFn done) {
  if (!admit()) return done(serverFailure(query));
  exchangeSpec spec{std::move(h.upstreams), r_.forwardBudget, kUpstreamReplyBuf, true};
  auto q = query;
  startAdmitted(std::move(q), std::move(spec),
                [this, name = std::move(h.name), query = std::move(query), done = std::move(done)](
                    base::Result<std::vector<uint8_t>> r) mutable {
                  if (!r) {
                    r_.logf("DNS: forward {}: {}", name, r.error());
                    return done(serverFailure(query));
                  }
                  done(std::move(*r));
                });
}

base::Result<std::vector<netip::Addr>> devuzIRU::lookupUpstream(const base::Context& ctx,
                                                                 const std::string& name) {
  std::vector<netip::AddrPort> ups;
  {
    std::string n = fqdn(name);
    std::shared_lock l(mu_);
    ups = fwd_.upstreams(n);
    if (ups.empty()) ups = machine_;
  }
  if (ups.empty())
    return base::failf("lookup {}: no nameserver to ask (the map names none, and this machine has none besides "
                       "vintrel's resolver)",
                       name);
  VASSIGN(auto query, buildQuery(name, kTypeA, 0));
  if (ctx.done()) return base::fail(ctx.err().wrap(fmt::format("lookup {}", name)));
  auto budget = forwardBudget;
  if (auto d = ctx.deadline()) budget = std::min<base::Duration>(budget, *d - std::chrono::steady_clock::now());
  if (budget <= base::Duration::zero()) return base::fail(ctx.err().wrap(fmt::format("lookup {}", name)));
  if (!slow_->admit()) return base::failf("lookup {}: too many questions are waiting for nameservers", name);

  // The exchange may outlive the wait (a cancelled context): it fills a
  // state of its own.
  struct waiting {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<std::vector<uint8_t>>> reply;
  };
  auto w = std::make_shared<waiting>();
  slow_->startAdmitted(std::move(query), exchangeSpec{std::move(ups), budget, kUpstreamReplyBuf, true},
                       [w](base::Result<std::vector<uint8_t>> r) {
                         std::lock_guard l(w->mu);
                         w->reply = std::move(r);
                         w->cv.notify_all();
                       });
  auto reg = ctx.onCancel([w] {
    std::lock_guard l(w->mu);
    w->cv.notify_all();
  });
  std::unique_lock l(w->mu);
  w->cv.wait(l, [&] { return w->reply || ctx.done(); });
  if (!w->reply) return base::fail(ctx.err().wrap(fmt::format("lookup {}", name)));
  if (!*w->reply) return base::fail(w->reply->error().wrap(fmt::format("lookup {}", name)));
  const auto& reply = **w->reply;
  switch (readHeader(reply).rcode()) {
    case kNoError:
      return aRecords(reply);
    case kNXDomain:
      return base::failf("lookup {}: no such host", name);
    case kServFail:
      return base::failf("lookup {}: the nameserver failed to answer", name);
    default:
      return base::failf("lookup {}: the nameserver answered with code {}", name, readHeader(reply).rcode());
  }
}

}  // namespace vintrel::dns
