#include "sys/sockdiag_linux.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vintrel::sys {

namespace {

// Closes the descriptor on every path.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<uint32_t> parseIPv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return base::failf("{} is not an IPv4 address", text);
  return ntohl(a.s_addr);
}

base::Result<TCPSocketInfo> findTCPSocket(TCPEnd local, TCPEnd remote) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::fail(base::sysError("sock_diag socket", errno));
  fdCloser closer{fd};
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, no dump
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  msg.req.id.idiag_src[0] = htonl(local.addr);
  msg.req.id.idiag_dst[0] = htonl(remote.addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return base::fail(base::sysError("sock_diag request", errno));

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("sock_diag answer", errno));
    }
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    int len = static_cast<int>(n);
    for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        int err = -e->error;
        if (err == 0) continue;
        if (err == ENOENT) return base::fail(ErrNoSuchSocket);
        return base::fail(base::sysError("sock_diag", err));
      }
      if (h->nlmsg_type == NLMSG_DONE) return base::fail(ErrNoSuchSocket);
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        // The kernel looked the socket up by its addresses; make sure it is
        // the one asked for before trusting it.
        if (ntohs(d->id.idiag_sport) != local.port || ntohs(d->id.idiag_dport) != remote.port ||
            ntohl(d->id.idiag_src[0]) != local.addr || ntohl(d->id.idiag_dst[0]) != remote.addr)
          return base::fail(ErrNoSuchSocket);
        return TCPSocketInfo{.inode = d->idiag_inode, .uid = d->idiag_uid};
      }
    }
  }
}

}  // namespace vintrel::sys
