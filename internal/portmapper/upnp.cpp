// UPnP IGD: find the router's description with an SSDP search, pick the
// control URL of its WAN connection service, and hold the mapping with the
// SOAP actions GetExternalIPAddress, AddPortMapping and DeletePortMapping.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <random>
#include <set>

#include "http/url.h"
#include "portmapper/lease.h"

namespace vintrel::portmapper {

namespace {

// A SOAP refusal: the UPnP error code and its description.
struct upnpError : base::ErrorDetail {
  upnpError(int c, std::string d) : code(c), desc(std::move(d)) {}
  int code;
  std::string desc;
};

base::Error upnpFailure(int code, std::string desc) {
  std::string text = desc.empty() ? fmt::format("error {}", code) : fmt::format("error {} ({})", code, desc);
  return base::Error(std::move(text)).attach(upnpError(code, std::move(desc)));
}

const netip::Prefix kPrivate[] = {
    {netip::Addr::v4(10, 0, 0, 0), 8},
    {netip::Addr::v4(172, 16, 0, 0), 12},
    {netip::Addr::v4(192, 168, 0, 0), 16},
};

bool isPrivate(const netip::Addr& a) {
  for (const auto& p : kPrivate)
    if (p.contains(a)) return true;
  return false;
}

uint16_t randomPort() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard l(mu);
  return uint16_t(20000 + std::uniform_int_distribution<int>(0, 39999)(gen));
}

}  // namespace

int interfaceOf(const netip::Addr& a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int idx = 0;
  for (auto* ifa = list; ifa && !idx; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6)) continue;
    if (netip::AddrPort::fromSockaddr(ifa->ifa_addr).addr.unmap() == a.unmap()) idx = int(if_nametoindex(ifa->ifa_name));
  }
  freeifaddrs(list);
  return idx;
}

// ---- finding the router's descriptions ----

base::Result<std::vector<std::pair<std::string, bool>>> Mapper::ssdpSearch(netip::Addr gw, netip::Addr local) {
  udpSocket sock;
  int fd = sock.fd;
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  sockaddr_storage ss;
  socklen_t sl = netip::AddrPort{local, 0}.toSockaddr(&ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0)
    return base::fail(base::sysError(fmt::format("listen udp {}:0", local), errno));

  std::vector<netip::AddrPort> dests;
  if (set_.ssdpGroup.valid()) {
    dests.push_back({set_.ssdpGroup, set_.ssdpPort});
    if (int idx = interfaceOf(local)) {
      ip_mreqn mr{};
      mr.imr_ifindex = idx;
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr);
      int ttl = kSSDPTTL;
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
  }
  dests.push_back({gw, set_.ssdpPort});
  cancelWake wake(ctx_);
  for (const auto& d : dests) {
    sl = d.toSockaddr(&ss);
    for (auto type : kMappingServices) {
      auto req = ssdpRequest(type);
      (void)::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl);
    }
  }

  std::vector<std::string> fromGateway, others;
  std::set<std::string> seen;
  auto until = std::chrono::steady_clock::now() + set_.ssdpWait;
  char buf[kSSDPReadBuffer];
  while (!ctx_.done() && waitReadable(fd, wake, until)) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) continue;
    netip::Addr src = netip::AddrPort::fromSockaddr(reinterpret_cast<sockaddr*>(&from)).addr.unmap();
    bool gateway = src == gw;
    if (!gateway && !isPrivate(src)) continue;
    auto loc = ssdpLocation(std::string_view(buf, size_t(n)), src);
    if (!loc || !seen.insert(*loc).second) continue;
    if (gateway) {
      fromGateway.push_back(*loc);
      until = std::min(until, std::chrono::steady_clock::now() + kSSDPAfterGateway);
    } else {
      others.push_back(*loc);
    }
  }
  if (ctx_.done()) return base::fail(ctx_.err());
  std::vector<std::pair<std::string, bool>> out;
  for (auto& l : fromGateway) out.emplace_back(std::move(l), true);
  for (auto& l : others) out.emplace_back(std::move(l), false);
  if (out.empty()) return base::failf("no reply");
  return out;
}

namespace {

base::Result<std::vector<upnpService>> upnpServices(Mapper& m, const base::Context& ctx, const std::string& location) {
  http::Request req;
  req.url = location;
  req.timeout = m.tune().httpTimeout;
  req.maxBodyBytes = kDescriptionMax;
  req.truncateBody = true;
  req.freshConnection = true;
  VASSIGN(auto resp, m.httpClient().request(ctx, req));
  if (resp.status != 200) return base::failf("device description: HTTP {}", resp.status);
  return parseDescription(resp.body, location);
}

}  // namespace

base::Result<std::unique_ptr<lease>> Mapper::upnpAcquire(const base::Context& ctx, netip::Addr gw) {
  VASSIGN(auto local, localAddrFor(gw));
  VASSIGN(auto locations, ssdpSearch(gw, local));
  std::optional<base::Error> last;
  for (const auto& [loc, fromGateway] : locations) {
    auto services = upnpServices(*this, ctx, loc);
    if (!services) {
      last = services.error();
      continue;
    }
    for (const auto& svc : *services) {
      auto l = std::make_unique<upnpLease>(this, svc, fromGateway);
      auto r = l->renew(ctx);
      if (r) return std::unique_ptr<lease>(std::move(l));
      if (r.error().is(ErrNotPublic)) return base::fail(r.error());
      last = r.error();
    }
  }
  if (last) return base::fail(*last);
  return base::failf("the router has no port mapping service");
}

// ---- the lease ----

upnpLease::upnpLease(Mapper* m, upnpService svc, bool fromGateway)
    : m_(m), svc_(std::move(svc)), fromGateway_(fromGateway) {}

base::Result<std::map<std::string, std::string>> upnpLease::call(
    const base::Context& ctx, std::string_view action, const std::vector<std::pair<std::string, std::string>>& args) {
  http::Request req;
  req.method = "POST";
  req.url = svc_.control;
  req.body = soapBody(svc_.kind, action, args);
  req.headers.set("Content-Type", "text/xml; charset=\"utf-8\"");
  req.headers.set("SOAPAction", fmt::format("\"{}#{}\"", svc_.kind, action));
  req.timeout = m_->tune().httpTimeout;
  req.maxBodyBytes = kSOAPMax;
  req.truncateBody = true;
  req.freshConnection = true;
  VASSIGN(auto resp, m_->httpClient().request(ctx, req));
  auto values = xmlValues(resp.body);
  if (resp.status == 200) return values;
  int code = 0;
  const std::string& c = values["errorCode"];
  auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), code);
  if (c.empty() || ec != std::errc() || p != c.data() + c.size())
    return base::failf("{}: HTTP {}", action, resp.status);
  return base::fail(upnpFailure(code, values["errorDescription"]));
}

base::Status upnpLease::renew(const base::Context& ctx) {
  VASSIGN(auto values, call(ctx, "GetExternalIPAddress", {}));
  auto addr = netip::Addr::parse(values["NewExternalIPAddress"]);
  if (!addr) return base::failf("the router knows no outside address");
  netip::Addr ext = addr->unmap();
  if (!Public(ext)) return base::fail(notPublicError(ext));
  if (!fromGateway_) {
    // Any host of the LAN can answer a search: one that is not the router
    // is believed only when STUN saw the outside address it claims.
    std::vector<netip::Addr> seen;
    if (m_->options().Seen) seen = m_->options().Seen();
    if (std::find(seen.begin(), seen.end(), ext) == seen.end())
      return base::failf("the UPnP device at {} is not the router, and no STUN server saw its outside address {}",
                         svc_.control, ext);
  }
  auto u = http::parseURL(svc_.control);
  auto host = u ? netip::Addr::parse(u->host) : base::Result<netip::Addr>(base::failf("no host"));
  if (!host) return base::fail(host.error());
  VASSIGN(auto client, localAddrFor(*host));
  VASSIGN(uint16_t port, add(ctx, client));
  ext_ = {ext, port};
  return {};
}

base::Result<uint16_t> upnpLease::add(const base::Context& ctx, const netip::Addr& client) {
  const uint16_t own = m_->options().Port;
  uint16_t want = ext_.valid() ? ext_.port : own;
  base::Error last;
  for (int attempt = 0; attempt < kUPnPAddTries; ++attempt) {
    auto r = call(ctx, "AddPortMapping",
                  {{"NewRemoteHost", ""},
                   {"NewExternalPort", std::to_string(want)},
                   {"NewProtocol", "UDP"},
                   {"NewInternalPort", std::to_string(own)},
                   {"NewInternalClient", client.string()},
                   {"NewEnabled", "1"},
                   {"NewPortMappingDescription", "Velmora"},
                   {"NewLeaseDuration", permanent_ ? "0" : "3600"}});
    if (r) return want;
    last = r.error();
    const auto* ue = last.as<upnpError>();
    if (!ue) break;
    if (ue->code == 716 || ue->code == 718) {  // wildcard not permitted; conflict
      want = randomPort();
    } else if (ue->code == 724) {  // same internal and external port required
      if (want == own) break;
      want = own;
    } else if (ue->code == 725) {  // only permanent leases
      if (permanent_) break;
      permanent_ = true;
    } else {
      break;
    }
  }
  return base::fail(last);
}

void upnpLease::release() {
  if (!ext_.valid()) return;
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kUPnPReleaseLimit);
  base::ScopedCancel sc(cancel);
  (void)call(ctx, "DeletePortMapping",
             {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(ext_.port)}, {"NewProtocol", "UDP"}});
}

}  // namespace vintrel::portmapper
