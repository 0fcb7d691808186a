#include "client/route_plan.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "client/options.h"

namespace vintrel::client {

namespace {

constexpr char kExitSelf[] = "this machine is an exit node itself, so it can't use one";
constexpr char kBlocked[] = "; internet traffic is blocked until it's back (or pick another exit node, or none)";
constexpr char kDirect[] = "; sending internet traffic directly";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const netip::Prefix& defaultRoute() {
  static const netip::Prefix p = *parsePrefix(kDefaultRoute);
  return p;
}

bool anyOverlap(const netip::Prefix& p, const std::vector<netip::Prefix>& nets) {
  return std::any_of(nets.begin(), nets.end(), [&](const netip::Prefix& n) { return overlaps(p, n); });
}

}  // namespace

const std::vector<netip::Prefix>& halfRoutes() {
  static const std::vector<netip::Prefix> h = {*parsePrefix("0.0.0.0/1"), *parsePrefix("128.0.0.0/1")};
  return h;
}

std::optional<netip::Prefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addrText = text.substr(0, slash);
  auto bitsText = text.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos) return std::nullopt;
  auto a = netip::Addr::parse(addrText);
  if (!a) return std::nullopt;
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (a->is4() ? 32 : 128)) return std::nullopt;
  return netip::Prefix{*a, bits};
}

bool overlaps(const netip::Prefix& a, const netip::Prefix& b) {
  if (!a.addr.is4() || !b.addr.is4()) return false;
  int n = std::min(a.bits, b.bits);
  return netip::Prefix{a.addr, n}.contains(b.addr);
}

routePlan planRoutes(const Prefs& prefs, const mapResponse& map, const std::vector<netip::Prefix>& localNets) {
  routePlan plan;

  std::vector<netip::Prefix> own;
  for (const auto& r : map.self.routes)
    if (auto p = parsePrefix(r)) own.push_back(*p);
  bool selfIsExit = std::find(own.begin(), own.end(), defaultRoute()) != own.end();

  if (!prefs.rejectRoutes) {
    for (const auto& peer : map.peers) {
      if (!peer.online) continue;
      for (const auto& r : peer.routes) {
        auto p = parsePrefix(r);
        if (!p || *p == defaultRoute() || !p->addr.is4() || overlaps(*p, meshRange())) continue;
        if (std::find(plan.allRoutes.begin(), plan.allRoutes.end(), *p) != plan.allRoutes.end()) continue;
        if (std::find(own.begin(), own.end(), *p) != own.end()) continue;
        if (anyOverlap(*p, localNets)) continue;
        plan.routesByPeer[peer.nodeKey].push_back(*p);
        plan.allRoutes.push_back(*p);
      }
    }
  }

  if (!prefs.exitNode.empty()) {
    const Peer* cand = findExitNode(prefs.exitNode, map.peers);
    if (selfIsExit) {
      plan.problem = kExitSelf;
    } else if (!cand) {
      plan.problem = fmt::format("exit node {} isn't in this vintrel", base::quote(prefs.exitNode));
    } else if (std::find(cand->routes.begin(), cand->routes.end(), kDefaultRoute) == cand->routes.end()) {
      plan.problem = fmt::format("{} isn't an approved exit node", cand->name);
    } else if (!cand->online) {
      plan.problem = fmt::format("exit node {} is offline", cand->name);
    } else {
      plan.exitKey = cand->nodeKey;
      plan.routesByPeer[cand->nodeKey].push_back(defaultRoute());
      for (const auto& h : halfRoutes()) plan.allRoutes.push_back(h);
    }
  }

  if (!plan.problem.empty()) {
    if (prefs.exitNodeStrict && !selfIsExit) {
      plan.blackhole = true;
      for (const auto& h : halfRoutes()) plan.allRoutes.push_back(h);
      plan.problem += kBlocked;
    } else {
      plan.problem += kDirect;
    }
  }
  return plan;
}

namespace {

bool names(const Peer& peer, std::string_view want) {
  if (want.ends_with('.')) want.remove_suffix(1);
  std::string search = lower(want);
  return lower(peer.name) == search || lower(peer.fqdn) == search || peer.ipv4 == search ||
         lower(peer.hostname) == search;
}

bool offersExit(const Peer& peer) {
  return std::find(peer.routes.begin(), peer.routes.end(), kDefaultRoute) != peer.routes.end();
}

}  // namespace

const Peer* findExitNode(std::string_view want, const std::vector<Peer>& peers) {
  for (const auto& peer : peers)
    if (names(peer, want)) return &peer;
  return nullptr;
}

base::Status checkExitNode(std::string_view want, const Peer& self, const std::vector<Peer>& peers) {
  const Peer* cand = findExitNode(want, peers);
  if (cand && offersExit(*cand)) return {};
  std::vector<std::string> onOffer;
  for (const auto& p : peers)
    if (offersExit(p)) onOffer.push_back(p.name);
  std::string offer =
      onOffer.empty()
          ? fmt::format("no machine offers one yet (`{} status` shows them with \"exit node\" under ROUTES once an "
                        "admin approves one)",
                        programName)
          : fmt::format("exit nodes on offer: {} (`{} status` shows them with \"exit node\" under ROUTES)",
                        fmt::join(onOffer, ", "), programName);
  if (cand)
    return base::failf("{} doesn't offer an exit node, or an admin hasn't approved it yet; {}", cand->name, offer);
  if (!self.name.empty() && names(self, want))
    return base::failf("{} is this machine: choose another one as its exit node; {}", self.name, offer);
  return base::failf("there's no machine {} in this vintrel; {}", base::quote(want), offer);
}

std::vector<netip::Addr> bypassAddrs(const std::vector<netip::Addr>& infra, const std::vector<netip::Prefix>& routed,
                                     const std::vector<netip::Prefix>& localNets) {
  // The routes' networks by length: a large map brings thousands of routes
  // and of peer addresses, too many to test each against each.
  std::map<int, std::vector<netip::Addr>> byBits;
  for (const auto& p : routed)
    if (p.addr.is4() && p.bits >= 0 && p.bits <= 32) byBits[p.bits].push_back(p.masked().addr);
  for (auto& [bits, nets] : byBits) std::sort(nets.begin(), nets.end());
  auto inTunnel = [&](const netip::Addr& a) {
    for (const auto& [bits, nets] : byBits)
      if (std::binary_search(nets.begin(), nets.end(), netip::Prefix{a, bits}.masked().addr)) return true;
    return false;
  };
  std::vector<netip::Addr> out;
  for (const auto& a : infra) {
    if (!a.is4() || meshRange().contains(a)) continue;
    bool local = std::any_of(localNets.begin(), localNets.end(),
                             [&](const netip::Prefix& n) { return n.masked().contains(a); });
    if (local) continue;
    if (inTunnel(a)) out.push_back(a);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vintrel::client
