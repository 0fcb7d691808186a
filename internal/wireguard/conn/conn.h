// The datagram transport under the WireGuard device. The device opens it,
// runs one task per receive function, and sends batches of datagrams to one
// endpoint at a time. The plain UDP transport (udp_linux.cpp) and the magic
// socket implement it.
//
// Hot-path contract: nothing here allocates per datagram. Receive functions
// fill buffers, sizes and endpoint slots that the caller owns and reuses;
// endpoints are long-lived objects that the transport hands out again for
// the same source (a shared pointer copy, no allocation).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"

namespace vintrel::wireguard::conn {

// Where datagrams of a peer go. The device keeps the last one a peer was
// heard from (roaming) and never looks inside beyond these operations.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The destination as text: "ip:port" (IPv6 in brackets), or whatever the
  // transport's parseEndpoint accepts (a peer key for the magic socket).
  virtual std::string dstToString() const = 0;
  // The destination as bytes; the cookie mechanism binds cookies to them.
  virtual std::string dstToBytes() const = 0;
  virtual netip::Addr dstIP() const = 0;
  // Forgets a sticky source address, if the transport keeps one.
  virtual void clearSrc() = 0;
  virtual std::string srcToString() const { return {}; }
  virtual netip::Addr srcIP() const { return {}; }
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Reads up to bufs.size() datagrams: datagram i goes into bufs[i] (cut to
// the buffer's length), its length into sizes[i] and its source into eps[i].
// Blocks for the first datagram only. Returns the number filled; after the
// transport was closed it returns base::ErrClosed.
using ReceiveFunc = std::function<base::Result<size_t>(
    std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps)>;

// Waits until a receive would find something, or until the steady clock
// reaches `until` (time_point::max(): no limit); false once closed.
using WaitFunc = std::function<bool(std::chrono::steady_clock::time_point until)>;
inline constexpr auto kWaitForever = std::chrono::steady_clock::time_point::max();

struct Opened {
  std::vector<ReceiveFunc> receivers;  // one task each
  // Optional, one per receiver: the same receive without waiting (0 when
  // nothing is ready) and the wait it leaves out. With them, several
  // threads may share a receiver, one at a time.
  std::vector<ReceiveFunc> tryReceivers;
  std::vector<WaitFunc> waiters;
  uint16_t port = 0;  // the port really bound
};

class Bind {
 public:
  virtual ~Bind() = default;

  // Opens the transport on `port` (0: any). A second open without a close
  // in between fails.
  virtual base::Result<Opened> open(uint16_t port) = 0;
  // Ends the receive functions of the last open (they return ErrClosed)
  // and allows a new open. A transport may keep its sockets until those
  // functions are dropped.
  virtual base::Status close() = 0;
  // Sets the firewall mark of outgoing datagrams (0: none).
  virtual base::Status setMark(uint32_t mark) = 0;
  // The most datagrams one receive call fills or one send is given.
  virtual size_t batchSize() const = 0;
  // Turns the text of a configured endpoint into an endpoint.
  virtual base::Result<EndpointPtr> parseEndpoint(std::string_view text) = 0;
  // Sends every datagram of `bufs`, in order, to `ep`. The first failure
  // stops the batch and is returned.
  virtual base::Status send(std::span<const std::span<const uint8_t>> bufs, Endpoint& ep) = 0;
};

}  // namespace vintrel::wireguard::conn
