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
#include <thread>

#include "magicsock/tool/tool_util.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/linux.h"

using namespace std::chrono_literals;
using namespace vintrel::magicsock::tool;
namespace ms = vintrel::magicsock;
namespace b = vintrel::base;
namespace wg = vintrel::wireguard;

namespace {

constexpr char kProg[] = "vintrel-magicsock-wg";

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
  Servers servers;
};

b::Result<Config> readConfig(const std::string& path) {
  VASSIGN(auto v, readJSONFile(path));
  Config c;
  c.port = uint16_t(json::intOr(v, "port", 0));
  c.privateHex = json::stringOr(v, "privateKey");
  auto priv = parseHexKey(c.privateHex);
  if (!priv) return b::failf("config: privateKey must be 64 hex digits");
  // The node key is the WireGuard public key: X25519 of the private key.
  c.nodeKey.b = vintrel::disco::Key(*priv).Public().b;
  VASSIGN(c.discoKey, vintrel::disco::ParsePrivate(json::stringOr(v, "discoKey")));
  c.tun = json::stringOr(v, "tun", "vtest0");
  if (auto* peers = json::getArray(v, "peers")) {
    for (const auto& p : *peers) {
      Peer pe;
      VASSIGN(pe.pc, readPeer(p, "publicKey"));
      pe.publicHex = json::stringOr(p, "publicKey");
      pe.allowed = json::getStrings(p, "allowedIPs").value_or(std::vector<std::string>{});
      c.peers.push_back(std::move(pe));
    }
  }
  c.servers = Servers::read(v);
  return c;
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
  cf.servers.apply(c);
  return {};
}

int run(const std::string& path) {
  auto cfg = readConfig(path);
  if (!cfg) return die(kProg, cfg.error());
  auto created = newConn(cfg->port, cfg->nodeKey, cfg->discoKey);
  if (!created) return die(kProg, created.error());
  std::shared_ptr<ms::Conn> conn = std::move(*created);
  auto tunDev = wg::tun::createTUN(cfg->tun, 1280);
  if (!tunDev) return die(kProg, tunDev.error());
  wg::device::Logger dlog;
  dlog.errorf = b::Logger([](std::string_view s) { say("wireguard: " + std::string(s)); });
  auto dev = std::make_unique<wg::device::Device>(*tunDev, conn, dlog);
  if (auto r = dev->ipcSet("private_key=" + cfg->privateHex + "\n"); !r) return die(kProg, r.error());
  if (auto r = apply(*conn, *dev, *cfg); !r) return die(kProg, r.error());
  if (auto r = dev->up(); !r) return die(kProg, r.error());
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
    say("status " + json::compact(status(*conn)));
  }
  dev->close();
  conn->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  stopOnSignals();
  if (argc != 2) {
    std::fprintf(stderr, "usage: vintrel-magicsock-wg CONFIG\n");
    return 2;
  }
  return run(argv[1]);
}
