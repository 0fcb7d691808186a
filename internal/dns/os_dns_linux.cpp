#include "dns/os_dns.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "dns/names.h"

namespace vintrel::dns {

namespace {

// One resolvectl run at a time for every engine of the process.
std::mutex osDNSMu;
std::atomic<bool> missingLogged{false};

std::string joined(const std::vector<std::string>& l) { return fmt::format("{}", fmt::join(l, ",")); }

// Interface names are the kernel's: 1 to 15 bytes, no "/", blank or
// leading "-".
bool ifaceName(std::string_view n) {
  if (n.empty() || n.size() > 15 || n.front() == '-') return false;
  for (char c : n)
    if (c == '/' || c <= ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string osDNS::key() const {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", domain, joined(aliases), resolver.string(), joined(apps),
                     joined(forwards), joined(routeDomains), joined(searchDomains), allQueries ? "1" : "0");
}

bool osName(std::string_view name) { return validName(name) && validDomain(name); }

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
  std::vector<std::string> domainCmd = {"domain", iface};
  domainCmd.insert(domainCmd.end(), domains.begin(), domains.end());
  return {
      {"dns", iface, plan.resolver.string()},
      std::move(domainCmd),
      {"default-route", iface, plan.allQueries ? "yes" : "no"},
      {"flush-caches"},
  };
}

bool resolvedConfigurator::resolvedRunning() {
  return ::access(kResolvectl, X_OK) == 0 && base::fileExists(kResolvedRunDir);
}

void resetResolvedNotice() { missingLogged = false; }

base::Status resolvedConfigurator::setDNS(const std::string& iface, const osDNS& plan) {
  if (!ifaceName(iface)) return base::failf("interface name {} is not one the system takes", iface);
  if (!present()) {
    if (!missingLogged.exchange(true))
      logf("DNS: systemd-resolved is not running, so this machine's own lookups don't use the network's names; the "
           "resolver answers them at {} port 53",
           plan.resolver.string());
    return {};
  }
  std::lock_guard l(osDNSMu);
  for (auto& args : resolvedCommands(iface, plan)) {
    base::Command c{.program = resolvectl, .args = std::move(args), .timeout = kResolvectlTimeout};
    VTRY(base::run(base::Context::background(), c, runner));
  }
  return {};
}

void resolvedConfigurator::clearDNS(const std::string& iface) {
  if (!ifaceName(iface) || !present()) return;
  std::lock_guard l(osDNSMu);
  for (std::vector<std::string> args : {std::vector<std::string>{"revert", iface}, {"flush-caches"}}) {
    base::Command c{.program = resolvectl, .args = std::move(args), .timeout = kResolvectlTimeout};
    (void)base::run(base::Context::background(), c, runner);
  }
}

}  // namespace vintrel::dns
