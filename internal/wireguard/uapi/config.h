// The text configuration protocol of the device ("set=1" and "get=1"
// operations): what a set text asks for, and what a get text reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"
#include "wireguard/noise/crypto.h"

namespace vintrel::wireguard::uapi {

// Protocol errors carry the errno the control socket reports.
struct Errno : base::ErrorDetail {
  explicit Errno(int e) : err(e) {}
  int err;
};
// The errno of a failed operation (EINVAL when none was attached).
int errnoOf(const base::Error& e);

struct PeerConfig {
  noise::Key publicKey{};
  bool remove = false;
  bool updateOnly = false;
  std::optional<noise::Key> presharedKey;
  std::optional<std::string> endpoint;  // handed to the transport as is
  std::optional<uint16_t> persistentKeepalive;
  bool replaceAllowedIPs = false;
  std::vector<netip::Prefix> allowedIPs;
};

struct DeviceConfig {
  std::optional<noise::Key> privateKey;  // all zeros: no key
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
  bool replacePeers = false;
  std::vector<PeerConfig> peers;
};

// Reads the lines of a set operation (without "set=1" and the empty line
// that ends it). Errors never contain key material.
base::Result<DeviceConfig> parseSet(std::string_view text);
// The lines of a set operation that parseSet reads back as cfg.
std::string formatSet(const DeviceConfig& cfg);

struct PeerStatus {
  noise::Key publicKey{};
  noise::Key presharedKey{};
  std::string endpoint;  // empty: none
  int64_t lastHandshakeSec = 0;
  int64_t lastHandshakeNsec = 0;
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  uint16_t persistentKeepalive = 0;
  std::vector<netip::Prefix> allowedIPs;
};

struct DeviceStatus {
  std::optional<noise::Key> privateKey;
  uint16_t listenPort = 0;
  uint32_t fwmark = 0;
  std::vector<PeerStatus> peers;
};

// The lines of a get reply, without the closing "errno=0".
std::string formatGet(const DeviceStatus& st);

std::string keyHex(const noise::Key& k);
// 64 hexadecimal digits, either case.
std::optional<noise::Key> parseKeyHex(std::string_view s);

}  // namespace vintrel::wireguard::uapi
