// The run loop: probe for a lease, hold and renew it, publish it, and give
// it back on close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "portmapper/lease.h"

namespace vintrel::portmapper {

namespace {

const netip::Prefix kNoPublic[] = {
    {netip::Addr::v4(10, 0, 0, 0), 8},     {netip::Addr::v4(172, 16, 0, 0), 12}, {netip::Addr::v4(192, 168, 0, 0), 16},
    {netip::Addr::v4(127, 0, 0, 0), 8},    {netip::Addr::v4(169, 254, 0, 0), 16}, {netip::Addr::v4(224, 0, 0, 0), 4},
    {netip::Addr::v4(100, 64, 0, 0), 10},
};

}  // namespace

bool Public(const netip::Addr& addr) {
  netip::Addr a = addr.unmap();
  if (!a.is4() || a == netip::Addr::v4(0, 0, 0, 0) || a == netip::Addr::v4(255, 255, 255, 255)) return false;
  for (const auto& p : kNoPublic)
    if (p.contains(a)) return false;
  return true;
}

base::Error notPublicError(const netip::Addr& a) {
  return base::Error(ErrNotPublic,
                     fmt::format("the router's outside address {} is not public: it is behind another NAT", a));
}

base::Result<netip::Addr> localAddrFor(const netip::Addr& addr) {
  udpSocket sock;
  if (sock.fd < 0) return base::fail(base::sysError("socket", errno));
  sockaddr_storage ss;
  socklen_t sl = netip::AddrPort{addr.unmap(), 9}.toSockaddr(&ss);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0)
    return base::fail(base::sysError(fmt::format("dial udp {}:9", addr), errno));
  sockaddr_storage me{};
  socklen_t ml = sizeof me;
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&me), &ml) != 0)
    return base::fail(base::sysError("getsockname", errno));
  return netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&me)).addr.unmap();
}

std::unique_ptr<Mapper> Mapper::New(Options opts) { return std::unique_ptr<Mapper>(new Mapper(std::move(opts))); }

Mapper::Mapper(Options opts) : opts_(std::move(opts)), logf_(opts_.Logf) {
  clock_ = opts_.clock ? opts_.clock : &base::systemClock();
  std::tie(ctx_, cancel_) = base::withCancel(base::Context::background());
}

Mapper::~Mapper() { Close(); }

Mapper& Mapper::Start() {
  task_ = std::jthread([this] { run(); });
  return *this;
}

portmapper::Mapping Mapper::Mapping() {
  std::lock_guard l(mu_);
  return cur_;
}

void Mapper::Refresh() { wake_.notify(); }

void Mapper::Close() {
  std::call_once(closeOnce_, [this] { cancel_(); });
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

// Half the lifetime, at least minRenew, but always well before the lease
// runs out: a router that grants less than two minimum waits gets its
// renewal at three quarters of the lifetime.
base::Duration Mapper::renewAfter(const lease& l) const {
  base::Duration life = l.lifetime();
  base::Duration d = std::max<base::Duration>(life / 2, set_.minRenew);
  d = std::min<base::Duration>(d, life * 3 / 4);
  return std::max<base::Duration>(d, 1s);
}

void Mapper::run() {
  std::unique_ptr<lease> held;
  std::string reason;
  auto finish = [&] {
    if (held) held->release();
  };
  for (;;) {
    if (held) {
      if (auto r = held->renew(ctx_); !r) {
        // Closing: the router lets that mapping run out.
        if (!closing()) held->release();
        held.reset();
        reason = r.error().message();
      }
    }
    if (!held && !closing()) {
      if (auto l = probe())
        held = std::move(*l);
      else
        reason = l.error().message();
    }
    if (closing()) return finish();
    publish(held.get(), reason);
    base::Duration wait = held ? renewAfter(*held) : set_.retryWait;
    switch (wake_.waitFor(ctx_, *clock_, wait)) {
      case base::WaitResult::Canceled:
        return finish();
      case base::WaitResult::Signaled:
        publish(nullptr, kNetworkChanged);
        break;
      case base::WaitResult::Timeout:
        break;
    }
  }
}

void Mapper::publish(const lease* l, const std::string& reason) {
  portmapper::Mapping m;
  std::string line;
  if (l) {
    m = {l->protocol(), l->external()};
    line = fmt::format("port mapping: {}, {}", m.Protocol, m.External);
  } else {
    line = "port mapping: none (" + reason + ")";
  }
  bool changed, say;
  {
    std::lock_guard g(mu_);
    changed = m != cur_;
    cur_ = m;
    say = line != said_ && (l || reason != kNetworkChanged);
    if (say) said_ = line;
  }
  if (say) logf_("{}", line);
  if (changed && opts_.OnChange) opts_.OnChange();
}

base::Result<std::unique_ptr<lease>> Mapper::probe() {
  if (opts_.Local) {
    for (const auto& p : opts_.Local())
      if (Public(p.addr)) return base::failf("not needed: this machine has the public address {}", p.addr.unmap());
  }
  if (!opts_.Gateway) return base::failf("no way to find the router here");
  auto g = opts_.Gateway();
  if (!g) return base::failf("no router found: {}", g.error());
  netip::Addr gw = g->unmap();
  if (!gw.is4()) return base::failf("router {} is not IPv4", gw);

  auto pmp = pmpAcquire(gw);
  if (pmp) return pmp;
  if (pmp.error().is(ErrNotPublic) || closing()) return base::fail(pmp.error());
  auto upnp = upnpAcquire(ctx_, gw);
  if (upnp) return upnp;
  if (upnp.error().is(ErrNotPublic)) return base::fail(upnp.error());
  return base::failf("router {}: NAT-PMP/PCP: {}; UPnP: {}", gw, pmp.error(), upnp.error());
}

}  // namespace vintrel::portmapper
