// vintrel-magicsock-wg: test tooling, not part of the product. Runs our
// WireGuard device on a TUN interface over one magic socket, configured from
// a JSON file, and prints the path status every second, so the end-to-end
// tests can ping and measure through real tunnels while paths change.
//
//   vintrel-magicsock-wg CONFIG
//
// CONFIG: {"port": 41641, "privateKey": "<64 hex>", "discoKey": "<base64>",
//          "tun": "vtest0",
//          "peers": [{"publicKey": "<64 hex>", "discoKey": "<base64>",
//                     "endpoints": ["ip:port", ...], "allowedIPs": ["100.64.0.2/32"]}],
//          "stun": ["host:port", ...], "relay": {"url": "...", "ticket": "..."}}
// The file is read again when it changes (peers, STUN and relay).
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "magicsock/magicsock.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/linux.h"

using namespace std::chrono_literals;
namespace ms = vintrel::magicsock;
namespace b = vintrel::base;
namespace json = vintrel::base::json;
namespace wg = vintrel::wireguard;

namespace {

std::atomic<bool> stop{false};

void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<std::array<uint8_t, 32>> parseHex(const std::string& s) {
  if (s.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < 32; ++i) {
    unsigned v;
    if (std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1) return std::nullopt;
    k[i] = uint8_t(v);
  }
  return k;
}

struct Peer {
  ms::PeerConfig pc;
  std::string publicHex;
  std::vector<std::string> allowed;
};

struct Config {
  uint16_t port = 0;
  std::string privateHex;
  ms::Key nodeKey;
  vintrel::disco::Key discoKey;
  std::string tun;
  std::vector<Peer> peers;
  std::vector<std::string> stun;
  std::string relayURL, relayTicket;
};

b::Result<Config> readConfig(const std::string& path) {
  std::ifstream f(path);
  if (!f) return b::failf("can't read {}", path);
  std::stringstream ss;
  ss << f.rdbuf();
  VASSIGN(auto v, json::parse(ss.str()));
  Config c;
  c.port = uint16_t(json::intOr(v, "port", 0));
  c.privateHex = json::stringOr(v, "privateKey");
  auto priv = parseHex(c.privateHex);
  if (!priv) return b::failf("config: privateKey must be 64 hex digits");
  // The node key is the WireGuard public key: X25519 of the private key.
  c.nodeKey.b = vintrel::disco::Key(*priv).Public().b;
  VASSIGN(c.discoKey, vintrel::disco::ParsePrivate(json::stringOr(v, "discoKey")));
  c.tun = json::stringOr(v, "tun", "vtest0");
  if (auto* peers = json::getArray(v, "peers")) {
    for (const auto& p : *peers) {
      Peer pe;
      pe.publicHex = json::stringOr(p, "publicKey");
      auto k = parseHex(pe.publicHex);
      if (!k) return b::failf("config: a peer's publicKey must be 64 hex digits");
      pe.pc.key.b = *k;
      if (auto dk = vintrel::disco::ParsePublic(json::stringOr(p, "discoKey"))) pe.pc.DiscoKey = *dk;
      for (const auto& e : json::getStrings(p, "endpoints").value_or(std::vector<std::string>{}))
        if (auto ap = vintrel::netip::AddrPort::parse(e)) pe.pc.Endpoints.push_back(*ap);
      pe.allowed = json::getStrings(p, "allowedIPs").value_or(std::vector<std::string>{});
      c.peers.push_back(std::move(pe));
    }
  }
  c.stun = json::getStrings(v, "stun").value_or(std::vector<std::string>{});
  if (auto* r = json::getObject(v, "relay")) {
    c.relayURL = json::stringOr(*r, "url");
    c.relayTicket = json::stringOr(*r, "ticket");
  }
  return c;
}

int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
}

// Peers first on the magic socket, then on the device, as the engine does.
b::Status apply(ms::Conn& c, wg::device::Device& dev, const Config& cf) {
  std::vector<ms::PeerConfig> pcs;
  for (const auto& p : cf.peers) pcs.push_back(p.pc);
  c.SetPeers(pcs);
  std::string set = "replace_peers=true\n";
  for (const auto& p : cf.peers) {
    set += "public_key=" + p.publicHex + "\n";
    set += "endpoint=" + p.pc.key.hex() + "\n";
    set += "replace_allowed_ips=true\n";
    for (const auto& a : p.allowed) set += "allowed_ip=" + a + "\n";
  }
  VTRY(dev.ipcSet(set));
  c.SetSTUNServers(cf.stun);
  c.SetRelay(cf.relayURL, cf.relayTicket);
  return {};
}

int run(const std::string& path) {
  auto cfg = readConfig(path);
  if (!cfg) {
    std::fprintf(stderr, "vintrel-magicsock-wg: %s\n", cfg.error().what());
    return 1;
  }
  ms::Options o;
  o.Port = cfg->port;
  o.NodeKey = cfg->nodeKey;
  o.DiscoKey = cfg->discoKey;
  o.Logf = b::Logger([](std::string_view s) { say("log: " + std::string(s)); });
  auto created = ms::Conn::New(std::move(o));
  if (!created) {
    std::fprintf(stderr, "vintrel-magicsock-wg: %s\n", created.error().what());
    return 1;
  }
  std::shared_ptr<ms::Conn> conn = std::move(*created);
  auto tunDev = wg::tun::createTUN(cfg->tun, 1280);
  if (!tunDev) {
    std::fprintf(stderr, "vintrel-magicsock-wg: %s\n", tunDev.error().what());
    return 1;
  }
  wg::device::Logger dlog;
  dlog.errorf = b::Logger([](std::string_view s) { say("wireguard: " + std::string(s)); });
  auto dev = std::make_unique<wg::device::Device>(*tunDev, conn, dlog);
  if (auto r = dev->ipcSet("private_key=" + cfg->privateHex + "\n"); !r) {
    std::fprintf(stderr, "vintrel-magicsock-wg: %s\n", r.error().what());
    return 1;
  }
  if (auto r = apply(*conn, *dev, *cfg); !r) {
    std::fprintf(stderr, "vintrel-magicsock-wg: %s\n", r.error().what());
    return 1;
  }
  if (auto r = dev->up(); !r) {
    std::fprintf(stderr, "vintrel-magicsock-wg: %s\n", r.error().what());
    return 1;
  }
  say(fmt::format("up on {} port {}", cfg->tun, conn->Port()));

  int64_t mtime = mtimeOf(path);
  while (!stop) {
    std::this_thread::sleep_for(1s);
    if (auto m = mtimeOf(path); m != mtime) {
      mtime = m;
      if (auto nc = readConfig(path)) {
        if (auto r = apply(*conn, *dev, *nc); r) say("config reloaded");
      }
    }
    json::Value st = json::Value::object();
    json::Value ps = json::Value::array();
    for (const auto& s : conn->PeerStatus()) {
      json::Value p = json::Value::object();
      p["key"] = s.key.String();
      p["path"] = s.Path;
      p["endpoint"] = s.Endpoint.valid() ? s.Endpoint.string() : "";
      p["latencyMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(s.Latency).count();
      ps.push_back(p);
    }
    st["peers"] = ps;
    auto rs = conn->RelayStatus();
    st["relay"] =
        json::Value{{"url", rs.URL}, {"connected", rs.connected}, {"error", rs.err}, {"udp", conn->RelayUDP()}};
    json::Value eps = json::Value::array();
    for (const auto& e : conn->Endpoints()) eps.push_back(e.string());
    st["endpoints"] = eps;
    say("status " + json::compact(st));
  }
  dev->close();
  conn->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { stop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (argc != 2) {
    std::fprintf(stderr, "usage: vintrel-magicsock-wg CONFIG\n");
    return 2;
  }
  return run(argv[1]);
}
