#include "dns/os_dns.h"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "dns/names.h"
#include "dns/os_dns_impl.h"

namespace vintrel::dns {

namespace {

std::string joined(const std::vector<std::string>& l) { return fmt::format("{}", fmt::join(l, ",")); }

// Interface names are the kernel's: 1 to 15 bytes, no "/", blank or
// leading "-".
bool ifaceName(std::string_view n) {
  if (n.empty() || n.size() > 15 || n.front() == '-') return false;
  for (char c : n)
    if (c == '/' || c <= ' ' || c == 0x7f) return false;
  return true;
}

std::vector<std::string> serversOf(const std::string& path) {
  auto text = base::readFile(path);
  return text ? nameserversIn(*text) : std::vector<std::string>{};
}

}  // namespace

// One change of the OS at a time for every engine of the process.
std::mutex osDNSMu;

std::string osDNS::key() const {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", domain, joined(aliases), resolver.string(), joined(apps),
                     joined(forwards), joined(routeDomains), joined(searchDomains), allQueries ? "1" : "0");
}

bool osName(std::string_view name) { return validName(name) && validDomain(name); }

std::string_view useName(osUse u) {
  switch (u) {
    case osUse::resolved:
      return "systemd-resolved";
    case osUse::resolvconf:
      return "resolvconf";
    case osUse::resolvConf:
      return "resolv.conf";
    case osUse::none:
      break;
  }
  return "";
}

std::vector<std::vector<std::string>> resolvedCommands(const std::string& iface, const osDNS& plan) {
  // The domain is searched and routed here; the others are routing-only
  // ("~"), except the search domains, which resolved can only keep per
  // link, searched and routed.
  std::vector<std::string> domains;
  auto add = [&](std::string d) {
    if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(std::move(d));
  };
  add(plan.domain);
  for (const auto* list : {&plan.aliases, &plan.apps, &plan.routeDomains, &plan.forwards})
    for (const auto& n : *list) add("~" + n);
  for (const auto& n : plan.searchDomains) add(n);
  if (plan.allQueries) add("~.");
  // Reverse lookups of mesh addresses (ping, getent) come here too: no
  // other nameserver knows those names.
  for (int second = kMeshReverseFirst; second <= kMeshReverseLast; second++)
    add(fmt::format("~{}.100.in-addr.arpa", second));
  std::vector<std::string> domainCmd = {"domain", iface};
  domainCmd.insert(domainCmd.end(), domains.begin(), domains.end());
  return {
      {"dns", iface, plan.resolver.string()},
      std::move(domainCmd),
      {"default-route", iface, plan.allQueries ? "yes" : "no"},
      {"flush-caches"},
  };
}

bool systemConfigurator::resolvedRunning() {
  return ::access(kResolvectl, X_OK) == 0 && base::fileExists(kResolvedRunDir);
}

base::Status systemConfigurator::setDNS(const std::string& iface, const osDNS& plan) {
  if (!ifaceName(iface)) return base::failf("interface name {} is not one the system takes", iface);
  std::lock_guard l(osDNSMu);
  // What a run that ended without taking its changes back (a crash) left
  // goes first, so that what is kept aside now is the machine's own.
  if (used_ == osUse::none && !paths.stateDir.empty()) {
    auto back = putBackLocked(paths, logf, runner);
    if (!back) return base::fail(back.error().wrap("put back what an earlier run changed"));
    if (!back->empty()) logf("DNS: put back {}, which an earlier run had left changed", *back);
  }
  osUse want = resolvedPresent()                              ? osUse::resolved
               : ::access(paths.resolvconf.c_str(), X_OK) == 0 ? osUse::resolvconf
                                                               : osUse::resolvConf;
  // The machine changed its way meanwhile (resolved started): the old one
  // is taken back first.
  if (used_ != osUse::none && used_ != want) undo(iface);
  base::Status r;
  switch (want) {
    case osUse::resolved:
      r = setResolved(iface, plan);
      break;
    case osUse::resolvconf:
      r = setResolvconf(iface, plan);
      break;
    default:
      r = setFile(plan);
      break;
  }
  if (r) used_ = want;
  return r;
}

base::Status systemConfigurator::setResolved(const std::string& iface, const osDNS& plan) {
  for (auto& args : resolvedCommands(iface, plan)) {
    base::Command c{.program = resolvectl, .args = std::move(args), .timeout = kResolvectlTimeout};
    VTRY(base::run(base::Context::background(), c, runner));
  }
  return {};
}

void systemConfigurator::clearDNS(const std::string& iface) {
  if (!ifaceName(iface)) return;
  std::lock_guard l(osDNSMu);
  undo(iface);
}

void systemConfigurator::undo(const std::string& iface) {
  switch (used_) {
    case osUse::resolved:
      for (std::vector<std::string> args : {std::vector<std::string>{"revert", iface}, {"flush-caches"}}) {
        base::Command c{.program = resolvectl, .args = std::move(args), .timeout = kResolvectlTimeout};
        (void)base::run(base::Context::background(), c, runner);
      }
      break;
    case osUse::resolvconf:
    case osUse::resolvConf: {
      auto back = putBackLocked(paths, logf, runner);
      if (!back)
        logf("DNS: {}; it is tried again at the next start", back.error());
      else if (!back->empty())
        logf("DNS: put back {}", *back);
      // Without a state folder there is no record: the resolvconf record
      // goes by its name.
      if (used_ == osUse::resolvconf && paths.stateDir.empty() && !record_.empty())
        (void)deleteResolvconf(paths, record_, runner);
      break;
    }
    case osUse::none:
      break;
  }
  used_ = osUse::none;
  record_.clear();
}

std::vector<std::string> systemConfigurator::machineNameservers() const {
  switch (used_) {
    case osUse::resolved:
      return serversOf(paths.resolvedUpstreams);
    case osUse::resolvConf:
      return serversOf(paths.kept());
    default:
      return serversOf(paths.resolvConf);
  }
}

}  // namespace vintrel::dns
