// Watches the kernel's link, address and IPv4 route changes and reports
// them on a task of its own.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "sys/netlink_linux.h"

namespace vintrel::sys {

struct LinkEvent {
  enum Kind {
    LinkChanged,   // a link appeared, changed flags or went away
    AddressChanged,
    RouteAdded,
    RouteDeleted,
    Overflow,      // events were lost: assume anything changed
  };
  Kind kind = LinkChanged;
  int ifindex = 0;
  bool up = false;       // LinkChanged: the link is up and running
  bool adminUp = false;  // LinkChanged: set up (IFF_UP), carrier or not
  bool removed = false;  // LinkChanged: the link went away
  IPPrefix dst;          // Route*: the route's destination
  uint32_t table = 0;    // Route*: the route's table
};

class LinkMonitor {
 public:
  using Handler = std::function<void(const LinkEvent&)>;

  // Starts watching; the handler runs on the monitor's task, one event at
  // a time, and must not block for long.
  static base::Result<std::unique_ptr<LinkMonitor>> start(Handler h);
  // Stops the task and waits for it.
  ~LinkMonitor();
  LinkMonitor(const LinkMonitor&) = delete;
  LinkMonitor& operator=(const LinkMonitor&) = delete;

 private:
  LinkMonitor(NetlinkSocket s, Handler h);
  void loop();

  NetlinkSocket sock_;
  base::EventFd wake_;  // ends the loop
  Handler handler_;
  std::jthread task_;
};

}  // namespace vintrel::sys
