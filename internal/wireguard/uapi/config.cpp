#include "wireguard/uapi/config.h"

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace vintrel::wireguard::uapi {
namespace {

base::Error invalid(std::string msg) { return base::Error(std::move(msg)).attach(Errno(EINVAL)); }

template <class T>
std::optional<T> parseUint(std::string_view s, T max) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}

// "true" is the only value these switches take.
base::Status needTrue(std::string_view key, std::string_view value) {
  if (value == "true") return {};
  return base::fail(invalid(fmt::format("{}: invalid value {:?}; the only accepted value is \"true\"", key, value)));
}

}  // namespace

int errnoOf(const base::Error& e) {
  if (auto* d = e.as<Errno>()) return d->err;
  return EINVAL;
}

std::string keyHex(const noise::Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < 32; i++) {
    s[2 * i] = kDigits[k[i] >> 4];
    s[2 * i + 1] = kDigits[k[i] & 15];
  }
  return s;
}

std::optional<noise::Key> parseKeyHex(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  noise::Key k;
  for (size_t i = 0; i < 32; i++) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

base::Result<DeviceConfig> parseSet(std::string_view text) {
  DeviceConfig cfg;
  PeerConfig* peer = nullptr;
  size_t lineNo = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    lineNo++;
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return base::fail(invalid(fmt::format("line {}: {:?} is not a key=value line", lineNo, line.substr(0, 40))));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = parseKeyHex(value);
      if (!k) return base::fail(invalid(fmt::format("public_key: invalid key {:?}; give 64 hexadecimal digits", value)));
      cfg.peers.emplace_back();
      peer = &cfg.peers.back();
      peer->publicKey = *k;
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        auto k = parseKeyHex(value);
        if (!k) return base::fail(invalid("private_key: invalid key; give 64 hexadecimal digits"));
        cfg.privateKey = *k;
      } else if (key == "listen_port") {
        auto v = parseUint<uint16_t>(value, 65535);
        if (!v) return base::fail(invalid(fmt::format("listen_port: invalid port {:?}; give 0 to 65535", value)));
        cfg.listenPort = *v;
      } else if (key == "fwmark") {
        auto v = parseUint<uint32_t>(value, UINT32_MAX);
        if (!v) return base::fail(invalid(fmt::format("fwmark: invalid mark {:?}; give a 32-bit number, 0 for none", value)));
        cfg.fwmark = *v;
      } else if (key == "replace_peers") {
        VTRY(needTrue(key, value));
        cfg.replacePeers = true;
      } else {
        return base::fail(invalid(fmt::format("unknown device key {:?}", key)));
      }
      continue;
    }
    if (key == "remove") {
      VTRY(needTrue(key, value));
      peer->remove = true;
    } else if (key == "update_only") {
      VTRY(needTrue(key, value));
      peer->updateOnly = true;
    } else if (key == "preshared_key") {
      auto k = parseKeyHex(value);
      if (!k) return base::fail(invalid("preshared_key: invalid key; give 64 hexadecimal digits"));
      peer->presharedKey = *k;
    } else if (key == "endpoint") {
      if (value.empty()) return base::fail(invalid("endpoint: empty value; give an address with a port"));
      peer->endpoint = std::string(value);
    } else if (key == "persistent_keepalive_interval") {
      auto v = parseUint<uint16_t>(value, 65535);
      if (!v)
        return base::fail(invalid(fmt::format(
            "persistent_keepalive_interval: invalid value {:?}; give seconds from 0 (off) to 65535", value)));
      peer->persistentKeepalive = *v;
    } else if (key == "replace_allowed_ips") {
      VTRY(needTrue(key, value));
      peer->replaceAllowedIPs = true;
    } else if (key == "allowed_ip") {
      auto p = netip::Prefix::parse(value);
      if (!p || value.find('/') == std::string_view::npos)
        return base::fail(invalid(fmt::format("allowed_ip: invalid prefix {:?}; give an address and a length, like 10.0.0.0/24", value)));
      peer->allowedIPs.push_back(*p);
    } else if (key == "protocol_version") {
      if (value != "1")
        return base::fail(invalid(fmt::format("protocol_version: unsupported version {:?}; only 1 is known", value)));
    } else {
      return base::fail(invalid(fmt::format("unknown peer key {:?}", key)));
    }
  }
  return cfg;
}

std::string formatSet(const DeviceConfig& cfg) {
  std::string out;
  auto line = [&](std::string_view k, auto&& v) { fmt::format_to(std::back_inserter(out), "{}={}\n", k, v); };
  if (cfg.privateKey) line("private_key", keyHex(*cfg.privateKey));
  if (cfg.listenPort) line("listen_port", *cfg.listenPort);
  if (cfg.fwmark) line("fwmark", *cfg.fwmark);
  if (cfg.replacePeers) line("replace_peers", "true");
  for (const auto& p : cfg.peers) {
    line("public_key", keyHex(p.publicKey));
    if (p.remove) line("remove", "true");
    if (p.updateOnly) line("update_only", "true");
    if (p.presharedKey) line("preshared_key", keyHex(*p.presharedKey));
    if (p.endpoint) line("endpoint", *p.endpoint);
    if (p.persistentKeepalive) line("persistent_keepalive_interval", *p.persistentKeepalive);
    if (p.replaceAllowedIPs) line("replace_allowed_ips", "true");
    for (const auto& a : p.allowedIPs) line("allowed_ip", a.string());
  }
  return out;
}

std::string formatGet(const DeviceStatus& st) {
  std::string out;
  auto line = [&](std::string_view k, auto&& v) { fmt::format_to(std::back_inserter(out), "{}={}\n", k, v); };
  if (st.privateKey) line("private_key", keyHex(*st.privateKey));
  if (st.listenPort) line("listen_port", st.listenPort);
  if (st.fwmark) line("fwmark", st.fwmark);
  for (const auto& p : st.peers) {
    line("public_key", keyHex(p.publicKey));
    line("preshared_key", keyHex(p.presharedKey));
    line("protocol_version", 1);
    if (!p.endpoint.empty()) line("endpoint", p.endpoint);
    line("last_handshake_time_sec", p.lastHandshakeSec);
    line("last_handshake_time_nsec", p.lastHandshakeNsec);
    line("tx_bytes", p.txBytes);
    line("rx_bytes", p.rxBytes);
    line("persistent_keepalive_interval", p.persistentKeepalive);
    for (const auto& a : p.allowedIPs) line("allowed_ip", a.string());
  }
  return out;
}

}  // namespace vintrel::wireguard::uapi
