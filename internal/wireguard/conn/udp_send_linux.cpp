#include "wireguard/conn/udp_send.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace vintrel::wireguard::conn {
namespace {

constexpr int kRoomWaitMs = 100;  // one wait for room in a full send buffer

// The end of the run that starts at i: datagrams of the first one's size,
// then at most one shorter to close it, within the kernel's limits. An
// empty datagram goes alone: as the tail of a run it would vanish, and a
// run of them has no segment size.
size_t runEnd(std::span<const std::span<const uint8_t>> bufs, size_t i) {
  size_t seg = bufs[i].size(), total = seg, j = i + 1;
  if (seg == 0) return j;
  auto fits = [&](size_t len) { return j - i < kMaxGSOSegments && total + len <= kMaxGSOBytes; };
  while (j < bufs.size() && bufs[j].size() == seg && fits(seg)) {
    total += seg;
    ++j;
  }
  if (j < bufs.size() && bufs[j].size() < seg && bufs[j].size() > 0 && fits(bufs[j].size())) ++j;
  return j;
}

bool isFull(int e, const SendPolicy& p) { return e == EAGAIN || (e == ENOBUFS && p.noBufsIsFull); }

bool cannotSegment(int e, const SendPolicy& p) {
  return e == EIO || (p.invalidIsNoSegment && (e == EINVAL || e == EOPNOTSUPP));
}

// After a full buffer: whether to try the same message again.
bool tryAgain(int fd, const SendPolicy& p, const SendOps& ops) {
  if (p.closed && p.closed->load(std::memory_order_relaxed)) return false;
  bool ready = ops.waitWritable(fd);
  return ready || !p.dropFailed;
}

}  // namespace

SendPlan planSend(std::span<const std::span<const uint8_t>> bufs, const sockaddr* to, socklen_t toLen, bool segment,
                  SendScratch& s) {
  bufs = bufs.first(std::min(bufs.size(), kSendBatch));
  SendPlan plan;
  while (plan.datagrams < bufs.size()) {
    size_t start = plan.datagrams, end = segment ? runEnd(bufs, start) : start + 1;
    for (size_t k = start; k < end; ++k) s.iov[k] = {const_cast<uint8_t*>(bufs[k].data()), bufs[k].size()};
    mmsghdr& m = s.msgs[plan.messages];
    m = {};
    m.msg_hdr.msg_name = const_cast<sockaddr*>(to);
    m.msg_hdr.msg_namelen = toLen;
    m.msg_hdr.msg_iov = &s.iov[start];
    m.msg_hdr.msg_iovlen = end - start;
    if (end - start > 1) setSegmentSize(m.msg_hdr, s.ctrl[plan.messages], static_cast<uint16_t>(bufs[start].size()));
    plan.messages++;
    plan.datagrams = end;
  }
  return plan;
}

const SendOps& systemSendOps() {
  static const SendOps ops{
      [](int fd, mmsghdr* msgs, unsigned n) { return ::sendmmsg(fd, msgs, n, MSG_DONTWAIT); },
      [](int fd) {
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, kRoomWaitMs) > 0;
      },
  };
  return ops;
}

base::Status sendBatch(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr* to, socklen_t toLen,
                       std::atomic<bool>& segment, const SendPolicy& p, const SendOps& ops) {
  SendScratch s;
  size_t i = 0;
  while (i < bufs.size()) {
    bool seg = segment.load(std::memory_order_relaxed);
    SendPlan plan = planSend(bufs.subspan(i), to, toLen, seg, s);
    size_t done = 0;
    while (done < plan.messages) {
      int r = ops.sendmmsg(fd, s.msgs + done, static_cast<unsigned>(plan.messages - done));
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      int e = r < 0 ? errno : 0;
      if (e == EINTR || (isFull(e, p) && tryAgain(fd, p, ops))) continue;
      if (seg && cannotSegment(e, p)) {
        segment.store(false);
        break;
      }
      if (!p.dropFailed) return base::fail(base::sysError("udp: send", e));
      done++;  // a path that can't be written to shows through missing answers
    }
    // Sent (or dropped) whole; else the plan goes again, plainly, from the
    // first datagram of the message the device refused.
    i += done == plan.messages ? plan.datagrams : static_cast<size_t>(s.msgs[done].msg_hdr.msg_iov - s.iov);
  }
  return {};
}

}  // namespace vintrel::wireguard::conn
