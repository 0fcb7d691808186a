#include "client/dns_apply.h"

#include <algorithm>

#include "base/text.h"

namespace vintrel::client {

namespace {

std::vector<std::string> checked(const std::vector<std::string>& l) {
  std::vector<std::string> out;
  for (const auto& n : l)
    if (dns::osName(n)) out.push_back(n);
  return out;
}

}  // namespace

dns::osDNS planDNS(netip::Addr resolver, std::vector<std::string> apps, std::vector<std::string> forwards,
                   const mapResponse& map) {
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

dnsState::dnsState(std::string iface, base::Logger logf, std::shared_ptr<dns::osConfigurator> os)
    : iface_(std::move(iface)), logf_(logf), problems_(logf), os_(std::move(os)) {
  if (!os_) os_ = std::make_shared<dns::resolvedConfigurator>(logf_);
  // The map application put the address on the interface just before, so
  // one try tells; a failed one is tried again with the next map.
  listen = [](dns::devuzIRU& r, netip::Addr a) {
    return dns::listener::open(base::Context::background(), r, a, dns::kPort, 1);
  };
}

void dnsState::apply(std::map<std::string, std::vector<netip::Addr>> apps,
                     std::map<std::string, netip::Addr> forwards, const mapResponse& map, netip::Addr self,
                     const dns::Hooks& hooks) {
  if (map.domain.empty()) return;
  // The domain reaches answers and OS commands: a name the DNS can't hold
  // changes nothing.
  std::string domain = dns::fqdn(map.domain);
  domain.pop_back();
  if (!dns::osName(domain)) {
    problems_("DevuzIRU: the network's domain {} is not a DNS name; machine names are not served",
              base::quote(map.domain));
    return;
  }
  if (!dns_) {
    dns_ = std::make_unique<dns::devuzIRU>(logf_);
    dns_->setHooks(hooks);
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

  std::optional<dns::Settings> settings;
  if (map.dns) settings = dns::Settings{map.dns->nameservers, map.dns->routes, map.dns->aliases};
  dns_->setForwarding(settings, self);

  if (self != dnsAddr_) {
    server_.reset();
    dnsAddr_ = {};
    {
      std::lock_guard l(servingMu_);
      serving_.clear();
    }
    auto srv = listen(*dns_, self);
    if (!srv) {
      // Nothing answers there, so the OS is not sent there either; the next
      // map tries again.
      problems_("DevuzIRU resolver: {}", srv.error());
      if (!dnsDomain_.empty()) os_->clearDNS(iface_);
      dnsDomain_.clear();
      dnsKey_.clear();
      return;
    }
    problems_.reset();
    server_ = std::move(*srv);
    dnsAddr_ = self;
    dnsKey_.clear();
    dnsDomain_.clear();
    std::lock_guard l(servingMu_);
    serving_ = server_->udpAddr().string();
  }

  std::sort(appNames.begin(), appNames.end());
  auto plan = planDNS(self, std::move(appNames), std::move(forwardNames), map);
  plan.domain = domain;
  auto key = plan.key();
  if (key == dnsKey_) return;
  if (auto r = os_->setDNS(iface_, plan); !r) {
    logf_("DevuzIRU: {}", r.error());
    return;
  }
  if (dnsDomain_ != domain) logf_("DevuzIRU: machine names resolve under {} (resolver {})", domain, self.string());
  if (plan.allQueries) logf_("DNS: all queries go to the vintrel's nameservers");
  dnsDomain_ = domain;
  dnsKey_ = std::move(key);
}

void dnsState::close() {
  server_.reset();
  {
    std::lock_guard l(servingMu_);
    serving_.clear();
  }
  if (!dnsDomain_.empty()) os_->clearDNS(iface_);
  dnsDomain_.clear();
  dnsKey_.clear();
  dnsAddr_ = {};
  dns_.reset();
}

std::string dnsState::serving() const {
  std::lock_guard l(servingMu_);
  return serving_;
}

}  // namespace vintrel::client
