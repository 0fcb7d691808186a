// The development relay server: carries packets between nodes that present
// tickets issued for them, over TLS (or plain TCP on loopback), with the UDP
// side path. It can be told to misbehave so tests can see how nodes cope.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace vintrel::devserver {

using NodeKey = std::array<uint8_t, 32>;

// Tickets tied to machines: "<64 hex digits of the node key>.<64 hex digits
// of HMAC-SHA256(secret, node key)>".
std::string makeRelayTicket(std::string_view secret, const NodeKey& node);
std::optional<NodeKey> checkRelayTicket(std::string_view secret, std::string_view ticket);

struct RelayOptions {
  // "ip:port"; port 0 picks one. The UDP side path listens on the same
  // address and port number.
  std::string listen = "127.0.0.1:0";
  // PEM files; without them the relay speaks plain TCP, which it allows only
  // on a loopback address.
  std::string certFile, keyFile;
  // Returns the node key a ticket was issued for, or nothing to refuse it.
  std::function<std::optional<NodeKey>(std::string_view ticket)> checkTicket;
  // Offer the UDP side path in the welcome.
  bool offerUDP = true;
  base::Logger log;
  // Time for the keep-alives; tests replace it. Null: the real clock.
  base::Clock* clock = nullptr;
};

// Ways to misbehave, switchable at any time.
struct RelayFaults {
  std::atomic<bool> refuseUpgrade{false};     // answer 503 instead of 101
  std::atomic<bool> dropAfterWelcome{false};  // close right after the welcome
  std::atomic<bool> withholdAcks{false};      // never acknowledge a relay bind
  std::atomic<bool> malformedFrames{false};   // send a short recv frame after the welcome
};

class RelayServer {
 public:
  static base::Result<std::unique_ptr<RelayServer>> start(RelayOptions opts);
  ~RelayServer();

  uint16_t port() const;
  // The URL nodes dial: https://<listen address>:<port>, or http on loopback.
  std::string url() const;
  RelayFaults& faults();
  // Node keys connected now.
  size_t clients() const;
  // Writes raw bytes to the stream of the client with this node key.
  bool sendRaw(const NodeKey& node, std::string_view bytes);
  // Drops every client connection.
  void dropAll();
  // Upgrade requests on /relay so far, refused ones too.
  uint64_t dials() const;
  // Connections welcomed so far.
  uint64_t welcomed() const;
  // Packets carried so far (stream, side path).
  std::pair<uint64_t, uint64_t> carried() const;

  struct Impl;

 private:
  explicit RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vintrel::devserver
