// The packet device under the WireGuard device: IP packets towards the
// peers are read from it, packets from the peers are written to it. Wrappers
// (port mapping, forwarding, packet filter) stack on this interface.
//
// Packets move in batches. Every buffer has `offset` bytes of head room
// before the packet: the device fills it with its own header in place, and a
// TUN with offloads may use it for its virtio header (kMinOffset at least).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/sync.h"

namespace vintrel::wireguard::tun {

// Events a device reports, as bits.
enum Event : uint32_t {
  kEventUp = 1,
  kEventDown = 2,
  kEventMTUUpdate = 4,
};

// Head room a caller leaves before each packet; enough for a virtio header.
inline constexpr size_t kMinOffset = 16;
// The largest packet a read may return (one IP packet).
inline constexpr size_t kMaxPacket = 65535;
inline constexpr auto kWaitForever = std::chrono::steady_clock::time_point::max();

class Device {
 public:
  virtual ~Device() = default;

  // Reads up to bufs.size() packets: packet i is written at bufs[i][offset..]
  // and its length into sizes[i]. Blocks for the first packet only. One
  // kernel read may yield several packets (segmentation offload). Returns
  // the number of packets, or base::ErrClosed after close().
  virtual base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    size_t offset) = 0;
  // Devices that can be polled: tryRead reads like read but returns 0 when
  // nothing is ready instead of waiting, and waitReadable waits until a
  // read would find something (base::ErrClosed after close()), or until the
  // steady clock reaches `until` where the device can tell time (the caller
  // then finds nothing to read; kWaitForever: no limit). Callers that use
  // them read from several threads, one at a time.
  virtual bool pollable() const { return false; }
  virtual base::Result<size_t> tryRead(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) {
    return size_t{0};
  }
  virtual base::Status waitReadable(std::chrono::steady_clock::time_point until) {
    (void)until;
    return {};
  }
  // Writes the packets bufs[i][offset..]; the head room may be overwritten.
  // Returns how many were written.
  virtual base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  // The most packets one read returns; callers size their batches to it.
  virtual size_t batchSize() const = 0;
  virtual base::Result<int> mtu() = 0;
  virtual base::Result<std::string> name() = 0;
  // Up, down and MTU changes, as Event bits; closed by close().
  virtual base::Queue<uint32_t>& events() = 0;
  // Closes the device and every device it wraps; wakes blocked reads.
  virtual base::Status close() = 0;
};

}  // namespace vintrel::wireguard::tun
