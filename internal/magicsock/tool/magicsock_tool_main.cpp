// vintrel-magicsock-test: test tooling, not part of the product. Runs one
// magic socket from a JSON file (peers, STUN servers, relay), sends a small
// numbered datagram to every peer several times a second through the
// datagram transport, and prints what arrives and the path status, so the
// end-to-end tests can watch paths between namespaces.
//
//   vintrel-magicsock-test genkey          prints a disco key pair as JSON
//   vintrel-magicsock-test run CONFIG      runs until SIGTERM; re-reads
//                                          CONFIG when it changes
//
// CONFIG: {"port": 41641, "nodeKey": "<64 hex>", "discoKey": "<base64>",
//          "peers": [{"nodeKey": "<64 hex>", "discoKey": "<base64>",
//                     "endpoints": ["ip:port", ...]}],
//          "stun": ["host:port", ...], "relay": {"url": "...", "ticket": "..."},
//          "sendEvery": 200}
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "magicsock/tool/tool_util.h"

using namespace std::chrono_literals;
using namespace vintrel::magicsock::tool;
namespace ms = vintrel::magicsock;
namespace b = vintrel::base;
namespace wg = vintrel::wireguard::conn;

namespace {

constexpr char kProg[] = "vintrel-magicsock-test";

struct Config {
  uint16_t port = 0;
  ms::Key nodeKey;
  vintrel::disco::Key discoKey;
  std::vector<ms::PeerConfig> peers;
  Servers servers;
  int sendEveryMs = 200;
};

b::Result<Config> readConfig(const std::string& path) {
  VASSIGN(auto v, readJSONFile(path));
  Config c;
  c.port = uint16_t(json::intOr(v, "port", 0));
  auto nk = parseHexKey(json::stringOr(v, "nodeKey"));
  if (!nk) return b::failf("config: nodeKey must be 64 hex digits");
  c.nodeKey.b = *nk;
  VASSIGN(c.discoKey, vintrel::disco::ParsePrivate(json::stringOr(v, "discoKey")));
  if (auto* peers = json::getArray(v, "peers")) {
    for (const auto& p : *peers) {
      VASSIGN(auto pc, readPeer(p, "nodeKey"));
      c.peers.push_back(std::move(pc));
    }
  }
  c.servers = Servers::read(v);
  c.sendEveryMs = int(json::intOr(v, "sendEvery", 200));
  return c;
}

int run(const std::string& path) {
  auto cfg = readConfig(path);
  if (!cfg) return die(kProg, cfg.error());
  auto conn = newConn(cfg->port, cfg->nodeKey, cfg->discoKey);
  if (!conn) return die(kProg, conn.error());
  auto& c = **conn;
  auto opened = c.open(0);
  say(fmt::format("listening on port {}", opened->port));

  std::mutex mu;
  std::map<std::string, uint64_t> received;  // peer hex -> datagrams
  std::map<std::string, uint64_t> lastSeq;
  uint64_t gaps = 0;

  auto apply = [&](const Config& cf) {
    c.SetPeers(cf.peers);
    cf.servers.apply(c);
  };
  apply(*cfg);
  std::vector<ms::PeerConfig> peers = cfg->peers;

  std::jthread reader([&, rf = opened->receivers[0]] {
    std::vector<std::vector<uint8_t>> store(16, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(16);
    std::vector<wg::EndpointPtr> eps(16);
    for (;;) {
      auto n = rf(bufs, sizes, eps);
      if (!n) return;
      std::lock_guard l(mu);
      for (size_t i = 0; i < *n; ++i) {
        std::string from = eps[i]->dstToString();
        received[from]++;
        uint64_t seq = 0;
        if (sizes[i] >= 8) std::memcpy(&seq, store[i].data(), 8);
        if (lastSeq.count(from) && seq > lastSeq[from] + 1) gaps += seq - lastSeq[from] - 1;
        lastSeq[from] = std::max(lastSeq[from], seq);
      }
    }
  });

  uint64_t seq = 0;
  int64_t mtime = mtimeOf(path);
  auto nextStatus = std::chrono::steady_clock::now();
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(cfg->sendEveryMs));
    ++seq;
    std::vector<uint8_t> d(64, 0);
    std::memcpy(d.data(), &seq, 8);
    std::span<const uint8_t> one[1] = {d};
    for (const auto& p : peers) {
      auto ep = c.parseEndpoint(p.key.hex());
      if (ep) (void)c.send(one, **ep);
    }
    if (auto m = mtimeOf(path); m != mtime) {
      mtime = m;
      if (auto nc = readConfig(path)) {
        apply(*nc);
        peers = nc->peers;
        say("config reloaded");
      }
    }
    if (std::chrono::steady_clock::now() < nextStatus) continue;
    nextStatus += 1s;
    json::Value st = status(c, [&](const ms::PeerStatus& s, json::Value& p) {
      std::lock_guard l(mu);
      p["received"] = received[s.key.hex()];
    });
    {
      std::lock_guard l(mu);
      st["gaps"] = gaps;
    }
    say("status " + json::compact(st));
  }
  c.close();
  reader.join();
  c.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  stopOnSignals();
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "genkey") {
    auto k = vintrel::disco::GenerateKey();
    if (!k) return 1;
    say(fmt::format("{{\"discoKey\":\"{}\",\"discoPublic\":\"{}\"}}", k->String(), k->Public().String()));
    return 0;
  }
  if (cmd == "run" && argc == 3) return run(argv[2]);
  std::fprintf(stderr, "usage: vintrel-magicsock-test genkey | run CONFIG\n");
  return 2;
}
