#include "engine/dns_apply.h"

#include <algorithm>

#include "base/text.h"

namespace vintrel::engine {

namespace {

std::vector<std::string> checked(const std::vector<std::string>& l) {
  std::vector<std::string> out;
  for (const auto& n : l)
    if (dns::osName(n)) out.push_back(n);
  return out;
}

}  // namespace

dns::osDNS planDNS(netip::Addr resolver, std::vector<std::string> apps, std::vector<std::string> forwards,
                   const client::mapResponse& map) {
  dns::osDNS p;
  p.domain = map.domain;
  p.resolver = resolver;
  p.apps = std::move(apps);
  p.forwards = std::move(forwards);
  if (map.dns) {
    p.aliases = checked(map.dns->aliases);
    for (const auto& [d, _] : map.dns->routes)
      if (dns::osName(d)) p.routeDomains.push_back(d);
    std::sort(p.routeDomains.begin(), p.routeDomains.end());
    p.searchDomains = checked(map.dns->searchDomains);
    p.allQueries = !map.dns->nameservers.empty();
  }
  return p;
}

void putBackOSDNS(const std::string& stateDir, const base::Logger& logf) {
  if (auto r = dns::putBack(dns::osPaths{.stateDir = stateDir}, logf); !r)
    logf("DNS: {}; it is tried again when the tunnel starts", r.error());
}

dnsState::dnsState(std::string iface, base::Logger logf, std::shared_ptr<dns::osConfigurator> os)
    : iface_(std::move(iface)), logf_(logf), problems_(logf), os_(std::move(os)) {
  // The map application put the address on the interface just before, so
  // one try tells; a failed one is tried again with the next map.
  listen = [](dns::devuzIRU& r, netip::Addr a) {
    return dns::listener::open(base::Context::background(), r, a, dns::kPort, 1);
  };
}

void dnsState::apply(std::map<std::string, std::vector<netip::Addr>> apps,
                     std::map<std::string, netip::Addr> forwards, const client::mapResponse& map, netip::Addr self,
                     const dns::Hooks& hooks) {
  if (map.domain.empty()) return;
  // The domain reaches answers and OS commands: a name the DNS can't hold
  // changes nothing.
  std::string domain = dns::fqdn(map.domain);
  domain.pop_back();
  if (!dns::osName(domain)) {
    problems_("DNS: the network's domain {} is not a DNS name; machine names are not served",
              base::quote(map.domain));
    return;
  }
  setUpstreams(map, self);
  if (!hooksSet_) {
    dns_->setHooks(hooks);
    hooksSet_ = true;
  }
  std::vector<dns::NamedAddr> machines{{map.self.name, map.self.ipv4}}, services;
  for (const auto& p : map.peers) machines.push_back({p.name, p.ipv4});
  for (const auto& s : map.services) services.push_back({s.name, s.vip});
  dns_->setRecords(domain, machines, services);

  std::vector<std::string> appNames, forwardNames;
  for (auto it = apps.begin(); it != apps.end();) {
    if (dns::osName(it->first)) {
      appNames.push_back(it->first);
      ++it;
    } else {
      it = apps.erase(it);
    }
  }
  for (auto it = forwards.begin(); it != forwards.end();) {
    if (dns::osName(it->first)) {
      forwardNames.push_back(it->first);
      ++it;
    } else {
      it = forwards.erase(it);
    }
  }
  dns_->setApps(apps);
  dns_->setForwards(forwards);

  if (self != dnsAddr_) {
    server_.reset();
    dnsAddr_ = {};
    {
      std::lock_guard l(servingMu_);
      view_.resolver.clear();
    }
    auto srv = listen(*dns_, self);
    if (!srv) {
      // Nothing answers there, so the OS is not sent there either; the next
      // map tries again.
      problems_("DNS resolver: {}", srv.error());
      if (!dnsDomain_.empty()) os().clearDNS(iface_);
      dnsDomain_.clear();
      dnsKey_.clear();
      noteOS({});
      return;
    }
    problems_.reset();
    server_ = std::move(*srv);
    dnsAddr_ = self;
    dnsKey_.clear();
    dnsDomain_.clear();
    std::lock_guard l(servingMu_);
    view_.resolver = server_->udpAddr().string();
  }

  std::sort(appNames.begin(), appNames.end());
  auto plan = planDNS(self, std::move(appNames), std::move(forwardNames), map);
  plan.domain = domain;
  {
    std::lock_guard l(servingMu_);
    view_.splitDNS = plan.routeDomains;
  }
  auto key = plan.key();
  if (key != dnsKey_) {
    auto r = os().setDNS(iface_, plan);
    watchOS();
    if (!r) {
      logf_("DNS: this machine's lookups don't use the resolver: {}", r.error());
      noteOS(r.error().message());
    } else {
      if (dnsDomain_ != domain)
        logf_("DNS: machine names resolve under {} (resolver {})", domain, self.string());
      if (plan.allQueries) logf_("DNS: all queries go to the vintrel's nameservers");
      dnsDomain_ = domain;
      dnsKey_ = std::move(key);
      noteOS({});
    }
  }
  // The OS way may have changed, and with it where the machine's own
  // nameservers are read from.
  setMachineNameservers(self);
}

void dnsState::setUpstreams(const client::mapResponse& map, netip::Addr self) {
  if (map.domain.empty()) return;
  if (!dns_) {
    auto d = std::make_unique<dns::devuzIRU>(logf_);
    std::unique_lock l(lookupMu_);
    dns_ = std::move(d);
  }
  std::optional<dns::Settings> settings;
  if (map.dns) settings = dns::Settings{map.dns->nameservers, map.dns->routes, map.dns->aliases};
  dns_->setForwarding(settings, self);
  setMachineNameservers(self);
}

void dnsState::setMachineNameservers(netip::Addr self) {
  // Read at every map and every change the watch sees: the machine's
  // nameservers change with its networks.
  std::lock_guard l(osMu_);
  osSelf_ = self;
  handOverMachineNameservers();
}

void dnsState::handOverMachineNameservers() {
  // Where the OS sends every name here, the names the map leaves to the
  // machine go on to its own nameservers.
  auto use = os().use();
  dns_->setMachineNameservers(os().machineNameservers(), osSelf_,
                              use == dns::osUse::resolvconf || use == dns::osUse::resolvConf);
}

void dnsState::watchOS() {
  if (osWatch_.joinable()) return;
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  stopWatch_ = cancel;
  osWatch_ = std::jthread([this, ctx = ctx] {
    while (clock->sleep(ctx, kOSDNSRecheck)) {
      auto r = os().recheck();
      if (!r) continue;
      if (!*r) logf_("DNS: this machine's lookups don't use the resolver: {}", r->error());
      noteOS(*r ? std::string() : r->error().message());
      std::shared_lock l(lookupMu_);
      if (!dns_) continue;
      std::lock_guard o(osMu_);
      handOverMachineNameservers();
    }
  });
}

void dnsState::stopWatchingOS() {
  stopWatch_();
  if (osWatch_.joinable()) osWatch_.join();
  osWatch_ = {};
}

base::Result<std::vector<netip::Addr>> dnsState::lookupUpstream(const base::Context& ctx, const std::string& name) {
  std::shared_lock l(lookupMu_);
  if (!dns_) return base::failf("lookup {}: the network's nameservers aren't known yet", name);
  return dns_->lookupUpstream(ctx, name);
}

dns::osConfigurator& dnsState::os() {
  if (!os_) os_ = std::make_shared<dns::systemConfigurator>(logf_, dns::osPaths{.stateDir = stateDir});
  return *os_;
}

void dnsState::noteOS(std::string problem) {
  std::lock_guard l(servingMu_);
  view_.os = std::string(dns::useName(os().use()));
  view_.problem = std::move(problem);
}

void dnsState::close() {
  server_.reset();
  stopWatchingOS();
  if (!dnsDomain_.empty()) os().clearDNS(iface_);
  {
    std::lock_guard l(servingMu_);
    view_ = {};
  }
  dnsDomain_.clear();
  dnsKey_.clear();
  dnsAddr_ = {};
  hooksSet_ = false;
  std::unique_ptr<dns::devuzIRU> d;
  {
    std::unique_lock l(lookupMu_);
    d = std::move(dns_);
  }
  // Outside the lock: the resolver's own workers may be in a lookup.
  d.reset();
}

std::string dnsState::serving() const {
  std::lock_guard l(servingMu_);
  return view_.resolver;
}

client::DNSStatus dnsState::view() const {
  std::lock_guard l(servingMu_);
  return view_;
}

}  // namespace vintrel::engine
