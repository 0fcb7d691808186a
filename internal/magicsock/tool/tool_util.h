// What the magic socket's test programs share: whole output lines, the
// stop signal, the JSON configuration file and the status line.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "magicsock/magicsock.h"

namespace vintrel::magicsock::tool {

namespace json = base::json;

// Set by SIGTERM or SIGINT once stopOnSignals ran.
inline std::atomic<bool> stop{false};

inline void stopOnSignals() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { stop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// One line on standard output, whole even when threads print at once.
inline void say(std::string_view line) {
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Prints "<prog>: <error>" on standard error; the exit status 1.
inline int die(const char* prog, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", prog, e.what());
  return 1;
}

// A magic socket whose log lines go out as "log: <line>".
inline base::Result<std::unique_ptr<Conn>> newConn(uint16_t port, const Key& nodeKey, const disco::Key& discoKey) {
  Options o;
  o.Port = port;
  o.NodeKey = nodeKey;
  o.DiscoKey = discoKey;
  o.Logf = base::Logger([](std::string_view s) { say("log: " + std::string(s)); });
  return Conn::New(std::move(o));
}

// A key written as 64 hexadecimal digits.
inline std::optional<std::array<uint8_t, 32>> parseHexKey(std::string_view s) {
  auto b = base::hexDecode(s);
  if (!b || b->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

inline base::Result<json::Value> readJSONFile(const std::string& path) {
  VASSIGN(auto text, base::readFile(path));
  return json::parse(text);
}

// The file's modification time in nanoseconds; 0 when it can't be read.
inline int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
}

// A peer of the configuration: its key (64 hexadecimal digits under
// keyName), disco key and endpoints.
inline base::Result<PeerConfig> readPeer(const json::Value& p, std::string_view keyName) {
  PeerConfig pc;
  auto k = parseHexKey(json::stringOr(p, keyName));
  if (!k) return base::failf("config: a peer's {} must be 64 hex digits", keyName);
  pc.key.b = *k;
  if (auto dk = disco::ParsePublic(json::stringOr(p, "discoKey"))) pc.DiscoKey = *dk;
  for (const auto& e : json::getStrings(p, "endpoints").value_or(std::vector<std::string>{}))
    if (auto ap = netip::AddrPort::parse(e)) pc.Endpoints.push_back(*ap);
  return pc;
}

// The STUN servers and the relay of the configuration.
struct Servers {
  std::vector<std::string> stun;
  std::string relayURL, relayTicket;

  static Servers read(const json::Value& v) {
    Servers s;
    s.stun = json::getStrings(v, "stun").value_or(std::vector<std::string>{});
    if (auto* r = json::getObject(v, "relay")) {
      s.relayURL = json::stringOr(*r, "url");
      s.relayTicket = json::stringOr(*r, "ticket");
    }
    return s;
  }
  void apply(Conn& c) const {
    c.SetSTUNServers(stun);
    c.SetRelay(relayURL, relayTicket);
  }
};

// The status object: each peer's path, endpoint and latency (plus what
// perPeer adds), the relay and this node's endpoints.
inline json::Value status(Conn& c, const std::function<void(const PeerStatus&, json::Value&)>& perPeer = {}) {
  json::Value st = json::Value::object();
  json::Value ps = json::Value::array();
  for (const auto& s : c.PeerStatus()) {
    json::Value p = json::Value::object();
    p["key"] = s.key.String();
    p["path"] = s.Path;
    p["endpoint"] = s.Endpoint.valid() ? s.Endpoint.string() : "";
    p["latencyMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(s.Latency).count();
    if (perPeer) perPeer(s, p);
    ps.push_back(p);
  }
  st["peers"] = ps;
  auto rs = c.RelayStatus();
  st["relay"] = json::Value{{"url", rs.URL}, {"connected", rs.connected}, {"error", rs.err}, {"udp", c.RelayUDP()}};
  json::Value eps = json::Value::array();
  for (const auto& e : c.Endpoints()) eps.push_back(e.string());
  st["endpoints"] = eps;
  return st;
}

}  // namespace vintrel::magicsock::tool
