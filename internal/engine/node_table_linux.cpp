// Changes to the node's table, from nftables' netlink messages: the
// deletion of the table, of a chain in it or of a rule in it.
// glibc's netinet/in.h before the kernel's headers, which then leave its
// definitions alone.
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>

#include <thread>

#include "base/fd.h"
#include "engine/node_table.h"
#include "sys/netlink_linux.h"

namespace vintrel::engine {

namespace {

// Whether a message deletes something of the inet table named table.
bool deletesFrom(const nlmsghdr& h, const std::string& table) {
  if (NFNL_SUBSYS_ID(h.nlmsg_type) != NFNL_SUBSYS_NFTABLES) return false;
  if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) return false;
  const auto* g = static_cast<const nfgenmsg*>(NLMSG_DATA(&h));
  if (g->nfgen_family != NFPROTO_INET) return false;
  // The table's name is the first attribute of all three.
  static_assert(NFTA_TABLE_NAME == NFTA_CHAIN_TABLE && NFTA_CHAIN_TABLE == NFTA_RULE_TABLE);
  switch (NFNL_MSG_TYPE(h.nlmsg_type)) {
    case NFT_MSG_DELTABLE:
    case NFT_MSG_DELCHAIN:
    case NFT_MSG_DELRULE:
      return sys::NetlinkAttrs::of<nfgenmsg>(h).string(NFTA_TABLE_NAME) == table;
  }
  return false;
}

class nftWatch final : public tableWatch {
 public:
  nftWatch(sys::NetlinkSocket s, std::string table, std::function<void()> changed)
      : sock_(std::move(s)), table_(std::move(table)), changed_(std::move(changed)) {}
  ~nftWatch() override {
    wake_.set();
    if (task_.joinable()) task_.join();
  }
  bool start() {
    if (!wake_.open()) return false;
    task_ = std::jthread([this] { loop(); });
    return true;
  }

 private:
  void loop() {
    bool pending = false;
    for (;;) {
      pollfd fds[2] = {{sock_.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      int timeout = pending ? static_cast<int>(kNodeTableSettle.count()) : -1;
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (n == 0) {
        pending = false;
        changed_();
        continue;
      }
      auto st = sock_.receive([&](const nlmsghdr& h) { pending = pending || deletesFrom(h, table_); });
      if (!st) {
        // Messages were lost: any of them may have been ours.
        auto* e = st.error().as<base::SysErrno>();
        if (!e || e->err != ENOBUFS) return;
        pending = true;
      }
    }
  }

  sys::NetlinkSocket sock_;
  std::string table_;
  std::function<void()> changed_;
  base::EventFd wake_;
  std::jthread task_;
};

}  // namespace

base::Result<std::unique_ptr<tableWatch>> watchTable(const std::string& table, std::function<void()> changed) {
  VASSIGN(auto s, sys::NetlinkSocket::open(1u << (NFNLGRP_NFTABLES - 1), NETLINK_NETFILTER));
  auto w = std::make_unique<nftWatch>(std::move(s), table, std::move(changed));
  if (!w->start()) return base::fail(base::sysError("eventfd", errno));
  return std::unique_ptr<tableWatch>(std::move(w));
}

}  // namespace vintrel::engine
