// The Linux UDP socket pieces that the plain transport and the magic socket
// share: opening a socket on a port, socket buffers, and segmentation
// offload on send (UDP_SEGMENT) and receive (UDP_GRO).
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "base/error.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vintrel::wireguard::conn {

// A non-blocking UDP socket on port (0: any) of every address of one
// family; an IPv6 socket is IPv6-only.
base::Result<int> listenUDP(bool v6, uint16_t port);
// The port fd is bound to.
uint16_t boundPort(int fd);
// Send and receive buffers of `bytes`: past the system's limits as root,
// else what the limits allow.
void setSocketBuffers(int fd, int bytes);
// Whether the kernel sends a run of datagrams given as one message.
bool canSegment(int fd);
// Asks the kernel to coalesce received datagrams of a flow; whether it does.
bool enableGRO(int fd);

// Control-message room for one segment size, sent or received.
inline constexpr size_t kSegmentControlLen = CMSG_SPACE(sizeof(int));
// Makes h one run of datagrams of seg bytes each (the last may be
// shorter); ctrl (kSegmentControlLen bytes, aligned for cmsghdr) holds the
// control message.
void setSegmentSize(msghdr& h, char* ctrl, uint16_t seg);
// Makes m a receive of one datagram (or, with ctrl, one coalesced run)
// into iov's buffer, with room for the source address in from; ctrl
// (kSegmentControlLen bytes, aligned for cmsghdr) takes the segment size.
inline void prepareReceive(mmsghdr& m, iovec& iov, sockaddr_storage& from, char* ctrl = nullptr) {
  m = {};
  m.msg_hdr.msg_name = &from;
  m.msg_hdr.msg_namelen = sizeof from;
  m.msg_hdr.msg_iov = &iov;
  m.msg_hdr.msg_iovlen = 1;
  if (ctrl) {
    m.msg_hdr.msg_control = ctrl;
    m.msg_hdr.msg_controllen = kSegmentControlLen;
  }
}
// The size of the datagrams coalesced in a received message of len bytes
// (len itself when the kernel coalesced none).
size_t segmentSize(msghdr& h, size_t len);

}  // namespace vintrel::wireguard::conn
