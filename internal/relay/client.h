// The relay client: one live connection to a relay server, through which
// packets travel to peers that have no direct path, with the optional UDP
// side path for small packets.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "relay/frame.h"

namespace vintrel::relay {

struct Frame {
  NodeKey Src{};
  std::vector<uint8_t> Packet;
  bool PeerGone = false;
};

struct DialOptions {
  // Time for the 90 s read deadline, the bind loop and the side path's
  // freshness; tests replace it.
  base::Clock* clock = &base::systemClock();
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends a packet to the peer with node key dst: small packets by the side
  // path while it is alive, others on the stream.
  base::Status Send(const NodeKey& dst, std::span<const uint8_t> pkt);
  // The next frame; once the connection failed, the queued frames and then
  // the error that failed it.
  base::Result<Frame> Recv();
  base::Status KeepAlive();
  base::Status RenewTicket(std::string_view ticket);
  // Whether the side path is alive (acknowledged less than 16 s ago).
  bool UDP() const;
  // Fails the connection with ErrClosed.
  void Close();

  struct Impl;

 private:
  friend base::Result<std::shared_ptr<Conn>> Dial(const base::Context&, std::string_view, std::string_view,
                                                  DialOptions);
  explicit Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  std::vector<std::jthread> tasks_;
};

// Dials the relay at url ("https://host[:port]"; plain "http" only for a
// relay on this machine), upgrades to the relay protocol and presents the
// ticket.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, std::string_view url, std::string_view ticket,
                                         DialOptions opts = {});

struct RelayURL {
  bool tls = false;
  std::string host;      // without brackets
  uint16_t port = 0;
  std::string hostPort;  // the host as written in the URL, with its port if it had one
};
base::Result<RelayURL> parseURL(std::string_view url);

}  // namespace vintrel::relay
