// Sending a batch of datagrams to one destination, shared by the plain
// transport and the magic socket: a planner that groups the batch into
// messages (with segmentation offload, a run of equal-sized datagrams, the
// last may be shorter, goes as one message) in scratch the sender owns, and
// one send loop whose reaction to a full buffer or a failed message the
// sender picks.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"
#include "wireguard/conn/udp_socket.h"

namespace vintrel::wireguard::conn {

// The kernel's limits on one segmented message.
inline constexpr size_t kMaxGSOSegments = 64;
inline constexpr size_t kMaxGSOBytes = 65000;
// Messages, and datagrams, that one plan holds.
inline constexpr size_t kSendBatch = 128;

// Room for one planned batch. A sender keeps it on its stack, so that a
// send allocates nothing.
struct SendScratch {
  mmsghdr msgs[kSendBatch];
  iovec iov[kSendBatch];
  alignas(cmsghdr) char ctrl[kSendBatch][kSegmentControlLen];
};

struct SendPlan {
  size_t datagrams = 0;  // taken from the front of the batch
  size_t messages = 0;   // in SendScratch::msgs
};

// Fills s with messages to `to` for the first datagrams of bufs (at most
// kSendBatch of them), straight from the callers' buffers; with segment,
// each run of equal-sized datagrams becomes one message.
SendPlan planSend(std::span<const std::span<const uint8_t>> bufs, const sockaddr* to, socklen_t toLen, bool segment,
                  SendScratch& s);

// What the two transports do differently when a message does not go.
struct SendPolicy {
  // ENOBUFS, like EAGAIN, is a full send buffer to wait out.
  bool noBufsIsFull = false;
  // EINVAL and EOPNOTSUPP, like EIO, mean the route's device cannot segment.
  bool invalidIsNoSegment = false;
  // Best effort: a message that fails, or whose buffer is still full after
  // one wait, is dropped and the rest goes on. Otherwise a full buffer is
  // waited out however long it lasts, and any other error ends the send
  // and is reported.
  bool dropFailed = false;
  // Once set, a full buffer is no longer waited for.
  const std::atomic<bool>* closed = nullptr;
};

// The system calls of a send; tests put fakes in.
struct SendOps {
  // sendmmsg without waiting: messages sent, or -1 with errno.
  std::function<int(int fd, mmsghdr* msgs, unsigned n)> sendmmsg;
  // Waits a little for fd to take more; whether it will.
  std::function<bool(int fd)> waitWritable;
};
const SendOps& systemSendOps();

// Sends every datagram of bufs to `to` on fd, in runs while `segment` holds.
// When the device cannot segment, `segment` is cleared for good and the
// rest, from the message that failed, goes plainly.
base::Status sendBatch(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr* to, socklen_t toLen,
                       std::atomic<bool>& segment, const SendPolicy& p, const SendOps& ops = systemSendOps());

}  // namespace vintrel::wireguard::conn
