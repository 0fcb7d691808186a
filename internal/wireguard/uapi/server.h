// The control socket of the configuration protocol:
// /var/run/wireguard/<interface>.sock, one "get=1" or "set=1" operation
// after another on each connection, as the `wg` tool speaks it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"

namespace vintrel::wireguard::uapi {

inline constexpr char kSocketDir[] = "/var/run/wireguard";

struct Handler {
  std::function<base::Status(std::string_view)> set;
  std::function<base::Result<std::string>()> get;
};

class Server {
 public:
  // Listens on <dir>/<iface>.sock; refuses when another process serves it.
  static base::Result<std::unique_ptr<Server>> listen(const std::string& iface, Handler h, base::Logger log,
                                                      const std::string& dir = kSocketDir);
  ~Server();
  // Stops accepting, waits for the serving task and removes the socket.
  void close();
  const std::string& path() const { return path_; }

  // Runs one operation stream on an accepted connection (for tests).
  static void serveConnection(int fd, const Handler& h);

 private:
  Server() = default;
  void loop();
  int fd_ = -1;
  base::EventFd wake_;
  std::string path_;
  Handler h_;
  base::Logger log_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace vintrel::wireguard::uapi
