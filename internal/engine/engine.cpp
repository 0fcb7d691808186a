#include "engine/engine.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "client/json_file.h"
#include "engine/listening.h"
#include "engine/packet_filter.h"
#include "netstack/forwarding.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/linux.h"

namespace vintrel::engine {

const netip::Prefix& serviceRange() {
  static const netip::Prefix p = *netip::Prefix::parse("100.100.0.0/16");
  return p;
}

base::Result<std::string> b64Hex(std::string_view text) {
  auto b = base::base64Decode(text);
  if (!b || b->size() != 32) return base::failf("bad key");
  return base::hexEncode(*b);
}

base::Result<netip::Addr> portMapGateway() {
  VASSIGN(auto gw, defaultGateway());
  return gw.addr;
}

// --- direct-path hints ---

std::shared_ptr<sprayHints> loadSprayHints(const std::string& stateDir) {
  auto h = std::make_shared<sprayHints>();
  if (stateDir.empty()) return h;
  h->path = client::joinPath(stateDir, kSprayHintsFile);
  auto text = base::readFile(h->path);
  if (!text) return h;
  auto v = base::json::parse(*text);
  if (!v || !v->is_array()) return h;
  for (const auto& e : *v)
    if (e.is_string()) h->keys.push_back(e.template get<std::string>());
  return h;
}

std::vector<magicsock::Key> sprayHints::peers() {
  std::lock_guard l(mu);
  std::vector<magicsock::Key> out;
  for (const auto& k : keys) {
    auto b = base::hexDecode(k);
    if (!b || b->size() != 32) continue;
    magicsock::Key key;
    std::copy(b->begin(), b->end(), key.b.begin());
    out.push_back(key);
  }
  return out;
}

void sprayHints::worked(const magicsock::Key& k) {
  std::string hex = base::hexEncode(k.b);
  std::lock_guard l(mu);
  if (std::find(keys.begin(), keys.end(), hex) != keys.end()) return;
  keys.push_back(hex);
  if (keys.size() > static_cast<size_t>(kMaxSprayHints)) keys.erase(keys.begin(), keys.end() - kMaxSprayHints);
  if (path.empty()) return;
  base::json::Value v = base::json::Value::array();
  for (const auto& s : keys) v.push_back(s);
  (void)client::writeFileAtomic(path, base::json::compact(v));
}

// --- WireGuard counters ---

std::map<std::string, wgPeerStats> parseWGStats(std::string_view text) {
  std::map<std::string, wgPeerStats> out;
  std::string key;
  wgPeerStats cur;
  int64_t sec = 0, nsec = 0;
  auto flush = [&] {
    if (key.empty()) return;
    if (sec > 0)
      cur.handshake = base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::seconds(sec) +
                                                                                       std::chrono::nanoseconds(nsec)));
    out[key] = cur;
  };
  auto number = [](std::string_view v) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && p == v.data() + v.size() ? n : 0;
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") {
      flush();
      key = std::string(v);
      cur = {};
      sec = nsec = 0;
    } else if (k == "rx_bytes") {
      cur.rx = number(v);
    } else if (k == "tx_bytes") {
      cur.tx = number(v);
    } else if (k == "last_handshake_time_sec") {
      sec = static_cast<int64_t>(number(v));
    } else if (k == "last_handshake_time_nsec") {
      nsec = static_cast<int64_t>(number(v));
    }
  }
  flush();
  return out;
}

namespace {

// The connector's hand-off to forwarding: the current forwarding router of
// the process, which is this engine's while it runs.
appForwarding routerForwarding() {
  return {.enable = netstack::enableForwarding, .add = netstack::addForwarding, .stop = netstack::stopForwarding};
}

namespace wgtun = wireguard::tun;

// The device is destroyed when closed, so that the TUN's file closes and
// the kernel drops the adapter at once; reports may still ask afterwards.
class realDevice final : public wgDevice {
 public:
  explicit realDevice(std::unique_ptr<wireguard::device::Device> d) : d_(std::move(d)) {}
  base::Status ipcSet(std::string_view text) override {
    std::lock_guard l(mu_);
    if (!d_) return base::failf("device is closed");
    return d_->ipcSet(text);
  }
  base::Status set(const wireguard::uapi::DeviceConfig& cfg) override {
    std::lock_guard l(mu_);
    if (!d_) return base::failf("device is closed");
    return d_->set(cfg);
  }
  base::Result<std::string> ipcGet() override {
    std::lock_guard l(mu_);
    if (!d_) return base::failf("device is closed");
    return d_->ipcGet();
  }
  void close() override {
    std::lock_guard l(mu_);
    if (!d_) return;
    d_->close();
    d_.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<wireguard::device::Device> d_;
};

class realTransport final : public peerTransport {
 public:
  explicit realTransport(std::shared_ptr<magicsock::Conn> c) : c_(std::move(c)) {}
  void SetPeers(const std::vector<magicsock::PeerConfig>& peers) override { c_->SetPeers(peers); }
  void SetSTUNServers(const std::vector<std::string>& servers) override { c_->SetSTUNServers(servers); }
  void SetRelay(const std::string& url, const std::string& ticket) override { c_->SetRelay(url, ticket); }
  void SetIPv6(bool on) override { c_->SetIPv6(on); }
  std::vector<netip::AddrPort> Endpoints() override { return c_->Endpoints(); }
  base::Signal& EndpointsChanged() override { return c_->EndpointsChanged(); }
  magicsock::Mapping PortMapping() override { return c_->PortMapping(); }
  std::vector<magicsock::PeerStatus> PeerStatus() override { return c_->PeerStatus(); }
  magicsock::RelayStatus RelayStatus() override { return c_->RelayStatus(); }
  bool RelayUDP() override { return c_->RelayUDP(); }
  void Close() override { (void)c_->Close(); }

 private:
  std::shared_ptr<magicsock::Conn> c_;
};

}  // namespace

// --- the engine ---

engine::engine(std::string iface, base::Logger logf, std::string stateDir, std::shared_ptr<wgDevice> dev,
               std::shared_ptr<peerTransport> ms, packetChain chain)
    : iface(std::move(iface)),
      logf(std::move(logf)),
      stateDir(std::move(stateDir)),
      dev(std::move(dev)),
      ms(std::move(ms)),
      portMap(std::move(chain.portMap)),
      filter(std::move(chain.filter)),
      router(std::move(chain.router)),
      routeSrv(router ? &router->routes() : nullptr),
      notify(std::make_shared<base::Signal>()),
      conn(std::make_unique<connector>(this->iface, this->logf, notify, routerForwarding(), clock,
                                       appConnectorTimes)),
      names(this->iface, this->logf),
      prox(std::make_unique<proxies>(this->logf, portMap)) {
  std::tie(ctx_, done_) = base::withCancel(base::Context::background());
  names.stateDir = this->stateDir;
  // The connector's lookups go straight to the nameservers: the OS's
  // resolver may be this node's own, which would hand app names back to
  // the connector.
  conn->lookupHost = [this](const base::Context& ctx, const std::string& name) {
    return names.lookupUpstream(ctx, name);
  };
  auto net = hostNet();
  if (auto l = net->linkState(this->iface)) tunIndex_ = l->ifindex;
  auto w = net->watchLinks([this](const linkStatus& c) { linkChanged(c); });
  if (w)
    watch_ = std::move(*w);
  else
    this->logf("routes: {}; direct routes lost in a network change come back only with the next map", w.error());
  // Read once the watch runs, so no change falls in between.
  if (auto l = net->linkState(this->iface); l && l->up) tunUp_ = true;
  endpointTask_ = std::jthread([this] { endpointTask(ctx_); });
  repairTask_ = std::jthread([this] { repairTask(ctx_); });
}

engine::~engine() { close(false); }

void engine::endpointTask(const base::Context& ctx) {
  while (ms->EndpointsChanged().wait(ctx)) notify->notify();
}

void engine::repairTask(const base::Context& ctx) {
  while (repairKick_.wait(ctx)) {
    if (!base::sleepFor(ctx, kBypassRepairDelay)) return;
    repairKick_.tryTake();
    repairBypass();
  }
}

void engine::linkChanged(const linkStatus& c) {
  repairKick_.notify();
  if (c.ifindex == 0 || c.ifindex != tunIndex_.load()) return;
  // Events come in order, so down after up is someone else's doing; down
  // before it is how the adapter was made.
  if (c.up) {
    tunUp_ = true;
    return;
  }
  if (!c.removed && !tunUp_.load()) return;
  // A deletion sets the link down first; by the time the kernel answers
  // this question the deletion is done.
  bool gone = c.removed;
  if (!gone) {
    auto now = hostNet()->linkState(iface);
    gone = !now || now->ifindex != c.ifindex;
  }
  std::string why = fmt::format("the tunnel interface {} was {}", iface, gone ? "deleted" : "set down");
  {
    std::lock_guard l(lostMu_);
    if (!lost_.empty()) return;
    lost_ = std::move(why);
  }
  notify->notify();
}

std::string engine::lost() {
  std::lock_guard l(lostMu_);
  return lost_;
}

void engine::repairBypass() {
  auto r = repairBypassRoutes();
  std::string line;
  if (!r)
    line = fmt::format("routes: can't put back the direct routes of the tunnel's own traffic ({})", r.error());
  else if (*r > 0)
    line = fmt::format("routes: put back {} direct route(s) that a network change removed", *r);
  if (!line.empty()) logf.line(line);
}

void engine::close(bool) {
  std::call_once(closeOnce_, [this] {
    done_();
    // The proxies stop, and with the adapter gone their connections could
    // carry nothing more: they are cut.
    prox.reset();
    conn->close();
    watch_.reset();
    if (endpointTask_.joinable()) endpointTask_.join();
    if (repairTask_.joinable()) repairTask_.join();
    if (lan) lan->Close();
    (void)setBypassRoutes({}, bypass);
    bypass.clear();
    if (ipv6Blocked) {
      (void)blockIPv6(iface, false);
      ipv6Blocked = false;
    }
    names.close();
    if (table) {
      if (auto r = table->close(); !r) logf("firewall: {}", r.error());
    }
    // Closes the TUN chain down to the adapter; the kernel drops the
    // adapter's addresses and routes with it once the last layer goes.
    if (!served.empty() && routeSrv) routeSrv->close();
    served.clear();
    dev->close();
    filter.reset();
    router.reset();
    portMap.reset();
    ms->Close();
  });
}

std::map<std::string, wgPeerStats> engine::wgStats() {
  auto text = dev->ipcGet();
  if (!text) return {};
  return parseWGStats(*text);
}

std::vector<client::PeerConn> engine::conns() {
  auto stats = wgStats();
  std::vector<client::PeerConn> out;
  for (const auto& s : ms->PeerStatus()) {
    client::PeerConn c;
    c.nodeKey = base::base64Encode(s.key.b);
    c.path = s.Path;
    if (s.Endpoint.addr.valid()) c.endpoint = s.Endpoint.string();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(s.Latency).count();
    if (us > 0) c.latencyMs = static_cast<double>(us) / 1000.0;
    if (auto it = stats.find(s.key.hex()); it != stats.end()) {
      c.lastHandshake = it->second.handshake;
      c.rxBytes = it->second.rx;
      c.txBytes = it->second.tx;
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const client::PeerConn& a, const client::PeerConn& b) { return a.nodeKey < b.nodeKey; });
  return out;
}

std::vector<std::string> engine::endpoints(const client::State&) {
  std::vector<std::string> out;
  for (const auto& e : ms->Endpoints()) out.push_back(e.string());
  return out;
}

std::string engine::portMapping() {
  auto m = ms->PortMapping();
  if (m.Protocol.empty()) return {};
  return m.Protocol + ", " + m.External.string();
}

std::optional<client::RelayStatus> engine::relayStatus() {
  auto r = ms->RelayStatus();
  if (r.URL.empty()) return std::nullopt;
  client::RelayStatus s;
  s.url = r.URL;
  s.connected = r.connected;
  s.error = r.err;
  s.udp = r.connected && ms->RelayUDP();
  return s;
}

std::string engine::routingProblem() {
  std::shared_lock l(routesMu);
  return routeProblem;
}

std::optional<client::FlowReport> engine::takeFlows() {
  if (!filter) return std::nullopt;
  auto p = filter->takeFlows();
  if (!p) return std::nullopt;
  return flowReport(*p);
}

std::optional<std::vector<client::Listening>> engine::listening() {
  auto now = std::chrono::steady_clock::now();
  if (lastListenAt != base::SteadyTime{} && now - lastListenAt < kListenDiscoveryPeriod) return std::nullopt;
  auto l = discoverListening(addr ? std::optional(addr->addr) : std::nullopt);
  lastListenAt = std::chrono::steady_clock::now();
  return l;
}

std::string engine::lanGames() {
  if (!lan) return {};
  auto st = lan->Status();
  if (!st.problem.empty()) return "not working: " + st.problem;
  if (st.peers == 0) return {};
  return fmt::format("this machine's broadcasts go to {} machines ({} so far)", st.peers, st.carried);
}

std::optional<client::AppAddrs> engine::appAddrs() { return conn->report(); }
bool engine::appsChanged() { return conn->changed(); }

// --- building ---

base::Result<std::shared_ptr<engine>> newEngine(const std::string& stateDir, const disco::Key& discoKey,
                                                base::Logger logf, const client::State& st) {
  std::string name = st.interface.empty() ? client::kDefaultInterface : st.interface;
  auto net = hostNet();

  // An interface of that name (a system tunnel, or what a crashed run left)
  // goes first, and so does one of the former name.
  std::vector<std::string> old = {name};
  if (name != client::kFormerDefaultInterface) old.push_back(client::kFormerDefaultInterface);
  for (const auto& o : old) {
    auto kind = net->linkKind(o);
    if (!kind || !*kind) continue;
    logf("removing the old tunnel interface {}", o);
    if (auto r = net->deleteLink(o); !r) logf("remove {}: {}", o, r.error());
  }

  // Direct routes of a run that ended without cleaning up.
  if (auto n = removeLeftoverBypassRoutes(); !n)
    logf("routes: can't look for direct routes an earlier run left: {}", n.error());
  else if (*n > 0)
    logf("routes: removed {} direct route(s) an earlier run left behind", *n);

  auto tun = wgtun::createTUN(name, kTunnelMTU);
  if (!tun) return base::fail(tun.error().withMessage(fmt::format("create TUN {}: {}", name, tun.error())));
  std::string iface = name;
  if (auto n = (*tun)->name(); n && !n->empty()) iface = *n;

  // The chain from the TUN up: port mapping, forwarding, filter.
  packetChain chain;
  chain.portMap = std::make_shared<filter::portMapTUN>(*tun);
  chain.router = std::make_shared<netstack::netstackRouter>(chain.portMap);
  chain.filter = std::make_shared<filter::filterTUN>(chain.router);
  std::shared_ptr<wgtun::Device> tdev = chain.filter;

  magicsock::Key nodeKey;
  if (auto b = base::base64Decode(st.publicKey); b && b->size() == 32) std::copy(b->begin(), b->end(), nodeKey.b.begin());

  auto hints = loadSprayHints(stateDir);
  magicsock::Options o;
  o.Port = static_cast<uint16_t>(st.listenPort & 0xffff);
  o.NodeKey = nodeKey;
  o.DiscoKey = discoKey;
  o.Logf = logf;
  o.Gateway = portMapGateway;
  o.SprayPeers = hints->peers();
  o.OnSprayWorked = [hints](const magicsock::Key& k) { hints->worked(k); };
  auto conn = magicsock::Conn::New(std::move(o));
  if (!conn) {
    (void)tdev->close();
    return base::fail(conn.error());
  }
  std::shared_ptr<magicsock::Conn> msConn = std::move(*conn);

  wireguard::device::Logger dlog;
  dlog.errorf = logf.withPrefix("wireguard: ");
  auto device = std::make_unique<wireguard::device::Device>(tdev, msConn, dlog);
  auto* rawDevice = device.get();
  auto e = std::make_shared<engine>(iface, logf, stateDir, std::make_shared<realDevice>(std::move(device)),
                                    std::make_shared<realTransport>(msConn), std::move(chain));
  e->lan = std::make_unique<lancast::Forwarder>(logf);
  e->table = std::make_unique<nodeTable>(iface, logf);
  e->table->watch();

  auto hex = b64Hex(st.privateKey);
  base::Status ok = hex ? e->dev->ipcSet("private_key=" + *hex + "\n") : base::Status(base::fail(hex.error()));
  if (ok) ok = rawDevice->up();
  if (!ok) {
    e->close(false);
    return base::fail(ok.error());
  }
  return e;
}

}  // namespace vintrel::engine
