#include "dns/os_dns.h"

#include <unistd.h>

#include <filesystem>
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

machineDNS systemConfigurator::lookLocked() const {
  machineDNS m;
  // While ours stands in for the machine's file, the choice goes by theirs.
  std::optional<resolvConfFile> kept;
  if (fileStillOurs()) kept = keptResolvConf(paths);
  m.conf = kept ? std::move(*kept) : readResolvConfFile(paths.resolvConf);
  m.resolvedRunning = resolvedPresent();
  // resolved's package may install its stand-in as resolvconf: it sets
  // resolved's links, never the file.
  if (::access(paths.resolvconf.c_str(), X_OK) == 0) {
    std::error_code ec;
    auto real = std::filesystem::canonical(paths.resolvconf, ec);
    m.resolvconf = ec || real.filename() != "resolvectl";
  }
  return m;
}

systemConfigurator::sight systemConfigurator::sightLocked() const {
  sight s;
  auto m = lookLocked();
  s.want = chooseUse(m, paths);
  // The file way writes ours from the machine's file and over the one in
  // place: a change of either is a change to follow. The other ways don't
  // look at the file's text once chosen.
  if (s.want == osUse::resolvConf || used_ == osUse::resolvConf) {
    s.live = readResolvConfFile(paths.resolvConf);
    s.own = m.conf;
  }
  return s;
}

base::Status systemConfigurator::setDNS(const std::string& iface, const osDNS& plan) {
  if (!ifaceName(iface)) return base::failf("interface name {} is not one the system takes", iface);
  std::lock_guard l(osDNSMu);
  return applyLocked(iface, plan);
}

std::optional<base::Status> systemConfigurator::recheck() {
  std::lock_guard l(osDNSMu);
  if (!plan_ || sightLocked() == seen_) return std::nullopt;
  return applyLocked(iface_, *plan_);
}

base::Status systemConfigurator::applyLocked(const std::string& iface, const osDNS& plan) {
  plan_ = plan;
  iface_ = iface;
  // Whatever happens below, recheck tries again only once the machine
  // changes again (a map with a new plan tries at once).
  struct lookAfter {
    systemConfigurator* c;
    ~lookAfter() { c->seen_ = c->sightLocked(); }
  } after{this};
  osUse before = used_;
  bool rewritten = false;
  if (used_ == osUse::none && !paths.stateDir.empty()) {
    // What a run that ended without taking its changes back (a crash) left
    // goes first, so that what is kept aside now is the machine's own.
    auto back = putBackLocked(paths, logf, runner);
    if (!back) return base::fail(back.error().wrap("put back what an earlier run changed"));
    if (!back->empty()) logf("DNS: put back {}, which an earlier run had left changed", *back);
  } else if (used_ == osUse::resolvConf && !fileStillOurs()) {
    // Another program (NetworkManager on a new network, DHCP) wrote the
    // file meanwhile: theirs is the machine's own now, and the one kept
    // from before is out of date.
    VTRY_WRAP(dropFileRecord(), "forget the resolv.conf kept aside");
    used_ = osUse::none;
    rewritten = true;
  }
  auto m = lookLocked();
  osUse want = chooseUse(m, paths);
  // The machine changed its way meanwhile: the old one is taken back first.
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
  if (!r) return r;
  used_ = want;
  if (rewritten && want == osUse::resolvConf) {
    logf("DNS: another program rewrote {}; its new file is kept in {} in place of the old one, and vintrel's "
         "again sends this machine's lookups to the resolver",
         paths.resolvConf, paths.kept());
  } else if (rewritten || before != want) {
    std::string how = want == osUse::resolved     ? "through systemd-resolved"
                      : want == osUse::resolvconf ? "through a resolvconf record"
                                                  : fmt::format("through {} (the previous one is kept in {} and "
                                                                "comes back when vintrel stops)",
                                                                paths.resolvConf, paths.kept());
    logf("DNS: {}, so this machine's lookups {}reach the resolver {}", useReason(want, m, paths),
         before == osUse::none && !rewritten ? "" : "now ", how);
  }
  return {};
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
  plan_.reset();
  seen_ = {};
}

osUse systemConfigurator::use() const {
  std::lock_guard l(osDNSMu);
  return used_;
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
  std::lock_guard l(osDNSMu);
  switch (used_) {
    case osUse::resolved:
      return serversOf(paths.resolvedUpstreams);
    case osUse::resolvConf: {
      auto own = keptResolvConf(paths);
      auto servers = own ? nameserversIn(own->text) : std::vector<std::string>{};
      // resolved's listeners beside others in a file it doesn't manage: it
      // takes the file's nameservers for its own, ours among them, so
      // passing names on to it would send them back here.
      std::erase_if(servers, [](const std::string& s) { return s == kResolvedStubAddr || s == kResolvedProxyAddr; });
      return servers;
    }
    default:
      return serversOf(paths.resolvConf);
  }
}

}  // namespace vintrel::dns
