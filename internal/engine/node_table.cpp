#include "engine/node_table.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace vintrel::engine {

namespace json = base::json;

namespace {

constexpr auto kNftTimeout = std::chrono::seconds(10);
constexpr char kNft[] = "/usr/sbin/nft";

// The rules each part's chains hold when they are as written.
constexpr size_t kMeshOnlyRules = 3;
constexpr size_t kServedNatRules = 1;
size_t servedForwardRules(size_t served) { return served + 2; }

base::Status runNft(const std::string& script) {
  if (::access(kNft, X_OK) != 0)
    return base::failf("nftables isn't installed (expected {}): install it (sudo apt install nftables)", kNft);
  base::Command c{.program = kNft, .args = {"-f", "-"}, .input = script, .timeout = kNftTimeout};
  auto r = base::run(base::Context::background(), c);
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<std::string> listTable() {
  base::Command c{.program = kNft, .args = {"-j", "list", "table", "inet", kNodeTable}, .timeout = kNftTimeout};
  return base::run(base::Context::background(), c);
}

// Interface names go into the scripts between double quotes: only names
// the kernel itself would take, and no quote among them.
base::Status checkIface(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 15 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
  if (ok) return {};
  return base::failf("interface name {} can't go into a firewall rule", base::quote(name));
}

// Makes sure the chain exists, then empties or deletes it: a script that
// neither fails on an absent chain nor leaves one behind.
std::string chainStart(std::string_view chain, std::string_view spec, bool keep) {
  std::string s = fmt::format("add table inet {}\n", kNodeTable);
  s += fmt::format("add chain inet {} {} {{ {} }}\n", kNodeTable, chain, spec);
  s += fmt::format("{} chain inet {} {}\n", keep ? "flush" : "delete", kNodeTable, chain);
  return s;
}

constexpr char kInputSpec[] = "type filter hook input priority filter; policy accept;";
constexpr char kForwardSpec[] = "type filter hook forward priority filter; policy accept;";
constexpr char kNatSpec[] = "type nat hook postrouting priority srcnat; policy accept;";

}  // namespace

std::string meshOnlyChain(const std::string& iface) { return kMeshOnlyChain + iface; }
std::string peerPortMeter(const std::string& iface) { return kPeerPortMeter + iface; }

std::string meshOnlyRules(const std::string& iface, const std::vector<netip::Addr>& addrs) {
  std::string chain = meshOnlyChain(iface);
  std::string meter = peerPortMeter(iface);
  std::string s = chainStart(chain, kInputSpec, !addrs.empty());
  // Entries go a minute after a source's last new connection.
  s += fmt::format("add set inet {} {} {{ type ipv4_addr; size 65536; flags dynamic,timeout; timeout 1m; }}\n",
                   kNodeTable, meter);
  // After the chain's rules that use it are gone.
  if (addrs.empty()) return s + fmt::format("delete set inet {} {}\n", kNodeTable, meter);
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(a.string());
  // The machine's own traffic to these addresses comes over lo.
  s += fmt::format("add rule inet {} {} iifname != {{ \"lo\", \"{}\" }} ip daddr {{ {} }} drop\n", kNodeTable, chain,
                   iface, fmt::join(texts, ", "));
  s += fmt::format(
      "add rule inet {} {} ip daddr {{ {} }} tcp dport {} ct state new update @{} {{ ip saddr limit rate over "
      "{}/second burst {} packets }} drop\n",
      kNodeTable, chain, fmt::join(texts, ", "), kMeteredPort, meter, kPeerPortRate, kPeerPortBurst);
  // Changes no verdict; it keeps connection tracking on from the node's
  // start. Tracking that began only with a later firewall (lockdown) would
  // pick up the node's relay and coordination links mid-stream and take
  // their next incoming segment for a new connection, which that firewall
  // drops.
  s += fmt::format("add rule inet {} {} ct state established,related accept\n", kNodeTable, chain);
  return s;
}

std::string servedRules(const std::string& iface, const std::vector<netip::Prefix>& served) {
  bool keep = !served.empty();
  std::string s = chainStart(kServedForwardChain, kForwardSpec, keep);
  s += chainStart(kServedNatChain, kNatSpec, keep);
  if (!keep) return s;
  std::string fwd = fmt::format("add rule inet {} {} iifname \"{}\"", kNodeTable, kServedForwardChain, iface);
  // Never the mesh, loopback, link-local, multicast or broadcast.
  s += fmt::format("{} ip daddr {{ 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 }} drop\n",
                   fwd);
  for (const auto& p : served) s += fmt::format("{} ip saddr 100.64.0.0/10 ip daddr {} accept\n", fwd, p.masked().string());
  s += fmt::format("{} drop\n", fwd);
  s += fmt::format("add rule inet {} {} iifname \"{}\" oifname != \"{}\" ip saddr 100.64.0.0/10 masquerade\n",
                   kNodeTable, kServedNatChain, iface, iface);
  return s;
}

std::map<std::string, size_t> parseTableChains(std::string_view text) {
  std::map<std::string, size_t> out;
  auto doc = json::parse(text);
  if (!doc) return out;
  const json::Value* items = json::getArray(*doc, "nftables");
  if (!items) return out;
  auto ours = [](const json::Value& o) {
    return json::stringOr(o, "family") == "inet" && json::stringOr(o, "table") == kNodeTable;
  };
  for (const auto& it : *items) {
    if (const json::Value* c = json::getObject(it, "chain"); c && ours(*c)) out.try_emplace(json::stringOr(*c, "name"), 0);
  }
  for (const auto& it : *items) {
    const json::Value* r = json::getObject(it, "rule");
    if (!r || !ours(*r)) continue;
    if (auto c = out.find(json::stringOr(*r, "chain")); c != out.end()) c->second++;
  }
  return out;
}

nodeTable::nodeTable(std::string iface, base::Logger logf)
    : iface_(std::move(iface)), logf_(std::move(logf)), problems_(logf_) {}

nodeTable::~nodeTable() { watch_.reset(); }

base::Status nodeTable::write(const std::string& script) {
  VTRY(checkIface(iface_));
  return (nft ? nft : runNft)(script);
}

base::Status nodeTable::setMeshOnly(std::vector<netip::Addr> addrs) {
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  std::lock_guard l(mu_);
  if (meshOnly_ == addrs) return {};
  meshOnly_.reset();
  VTRY(write(meshOnlyRules(iface_, addrs)));
  meshOnly_ = std::move(addrs);
  return {};
}

void nodeTable::keepMeshOnly(std::vector<netip::Addr> addrs) {
  if (auto r = setMeshOnly(std::move(addrs)); !r) {
    problems_("firewall: can't keep other networks off the mesh addresses: {}", r.error());
    return;
  }
  problems_.reset();
}

base::Status nodeTable::setServed(std::vector<netip::Prefix> served) {
  std::lock_guard l(mu_);
  if (served_ == served) return {};
  served_.reset();
  VTRY(write(servedRules(iface_, served)));
  served_ = std::move(served);
  return {};
}

base::Status nodeTable::close() {
  watch_.reset();
  std::lock_guard l(mu_);
  meshOnly_.reset();
  served_.reset();
  VTRY(write(meshOnlyRules(iface_, {}) + servedRules(iface_, {})));
  meshOnly_.emplace();
  served_.emplace();
  return {};
}

base::Result<bool> nodeTable::repair() {
  std::lock_guard l(mu_);
  bool wantMesh = meshOnly_ && !meshOnly_->empty();
  bool wantServed = served_ && !served_->empty();
  if (!wantMesh && !wantServed) return false;
  // An absent table has none of the chains.
  auto listed = (list ? list : listTable)();
  auto chains = listed ? parseTableChains(*listed) : std::map<std::string, size_t>{};
  auto holds = [&](const std::string& chain, size_t rules) {
    auto it = chains.find(chain);
    return it != chains.end() && it->second == rules;
  };
  std::string script;
  if (wantMesh && !holds(meshOnlyChain(iface_), kMeshOnlyRules)) script += meshOnlyRules(iface_, *meshOnly_);
  if (wantServed &&
      !(holds(kServedForwardChain, servedForwardRules(served_->size())) && holds(kServedNatChain, kServedNatRules)))
    script += servedRules(iface_, *served_);
  if (script.empty()) return false;
  VTRY(write(script));
  return true;
}

void nodeTable::watch() {
  if (watch_) return;
  auto w = watchTable(kNodeTable, [this] { changed(); });
  if (!w) {
    logf_("firewall: can't watch table inet {}; rules removed by others come back only with a change: {}", kNodeTable,
          w.error());
    return;
  }
  watch_ = std::move(*w);
}

void nodeTable::changed() {
  auto r = repair();
  if (!r)
    logf_("firewall: can't put back the rules of table inet {}: {}", kNodeTable, r.error());
  else if (*r)
    logf_("firewall: put back the rules of table inet {} that were removed", kNodeTable);
}

}  // namespace vintrel::engine
