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
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "magicsock/magicsock.h"

using namespace std::chrono_literals;
namespace ms = vintrel::magicsock;
namespace b = vintrel::base;
namespace json = vintrel::base::json;
namespace wg = vintrel::wireguard::conn;

namespace {

std::atomic<bool> stop{false};
std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard l(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<ms::Key> parseHexKey(const std::string& s) {
  if (s.size() != 64) return std::nullopt;
  ms::Key k;
  for (size_t i = 0; i < 32; ++i) {
    unsigned v;
    if (std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1) return std::nullopt;
    k.b[i] = uint8_t(v);
  }
  return k;
}

struct Config {
  uint16_t port = 0;
  ms::Key nodeKey;
  vintrel::disco::Key discoKey;
  std::vector<ms::PeerConfig> peers;
  std::vector<std::string> stun;
  std::string relayURL, relayTicket;
  int sendEveryMs = 200;
};

b::Result<Config> readConfig(const std::string& path) {
  std::ifstream f(path);
  if (!f) return b::failf("can't read {}", path);
  std::stringstream ss;
  ss << f.rdbuf();
  VASSIGN(auto v, json::parse(ss.str()));
  Config c;
  c.port = uint16_t(json::intOr(v, "port", 0));
  auto nk = parseHexKey(json::stringOr(v, "nodeKey"));
  if (!nk) return b::failf("config: nodeKey must be 64 hex digits");
  c.nodeKey = *nk;
  VASSIGN(c.discoKey, vintrel::disco::ParsePrivate(json::stringOr(v, "discoKey")));
  if (auto* peers = json::getArray(v, "peers")) {
    for (const auto& p : *peers) {
      ms::PeerConfig pc;
      auto k = parseHexKey(json::stringOr(p, "nodeKey"));
      if (!k) return b::failf("config: a peer's nodeKey must be 64 hex digits");
      pc.key = *k;
      if (auto dk = vintrel::disco::ParsePublic(json::stringOr(p, "discoKey"))) pc.DiscoKey = *dk;
      for (const auto& e : json::getStrings(p, "endpoints").value_or(std::vector<std::string>{}))
        if (auto ap = vintrel::netip::AddrPort::parse(e)) pc.Endpoints.push_back(*ap);
      c.peers.push_back(std::move(pc));
    }
  }
  c.stun = json::getStrings(v, "stun").value_or(std::vector<std::string>{});
  if (auto* r = json::getObject(v, "relay")) {
    c.relayURL = json::stringOr(*r, "url");
    c.relayTicket = json::stringOr(*r, "ticket");
  }
  c.sendEveryMs = int(json::intOr(v, "sendEvery", 200));
  return c;
}

time_t mtimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
}

int run(const std::string& path) {
  auto cfg = readConfig(path);
  if (!cfg) {
    std::fprintf(stderr, "vintrel-magicsock-test: %s\n", cfg.error().what());
    return 1;
  }
  ms::Options o;
  o.Port = cfg->port;
  o.NodeKey = cfg->nodeKey;
  o.DiscoKey = cfg->discoKey;
  o.Logf = b::Logger([](std::string_view s) { say("log: " + std::string(s)); });
  auto conn = ms::Conn::New(std::move(o));
  if (!conn) {
    std::fprintf(stderr, "vintrel-magicsock-test: %s\n", conn.error().what());
    return 1;
  }
  auto& c = **conn;
  auto opened = c.open(0);
  say(fmt::format("listening on port {}", opened->port));

  std::mutex mu;
  std::map<std::string, uint64_t> received;  // peer hex -> datagrams
  std::map<std::string, uint64_t> lastSeq;
  uint64_t gaps = 0;

  auto apply = [&](const Config& cf) {
    c.SetPeers(cf.peers);
    c.SetSTUNServers(cf.stun);
    c.SetRelay(cf.relayURL, cf.relayTicket);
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
  time_t mtime = mtimeOf(path);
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
    json::Value st = json::Value::object();
    json::Value ps = json::Value::array();
    for (const auto& s : c.PeerStatus()) {
      json::Value p = json::Value::object();
      p["key"] = s.key.String();
      p["path"] = s.Path;
      p["endpoint"] = s.Endpoint.valid() ? s.Endpoint.string() : "";
      p["latencyMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(s.Latency).count();
      std::lock_guard l(mu);
      p["received"] = received[s.key.hex()];
      ps.push_back(p);
    }
    st["peers"] = ps;
    auto rs = c.RelayStatus();
    st["relay"] = json::Value{{"url", rs.URL}, {"connected", rs.connected}, {"error", rs.err}, {"udp", c.RelayUDP()}};
    json::Value eps = json::Value::array();
    for (const auto& e : c.Endpoints()) eps.push_back(e.string());
    st["endpoints"] = eps;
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
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { stop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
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
