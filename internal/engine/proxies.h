// Hosted-service proxies: one TCP listener per approved service port on the
// service's virtual address, at a port the system picks; the port-map
// wrapper turns the service port into that port in the tunnel's packets.
// Each accepted connection is copied to and from the entry's target.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "filter/port_map.h"
#include "netip/netip.h"

namespace vintrel::engine {

inline constexpr int kServeListenAttempts = 40;
inline constexpr auto kServeListenPause = std::chrono::milliseconds(250);
inline constexpr auto kServeDialTimeout = std::chrono::seconds(10);
// A listener that broke is opened again after this pause.
inline constexpr auto kServeRelisten = std::chrono::seconds(1);
// Accept errors that pass (out of files, memory) are waited out this long.
inline constexpr auto kServeAcceptPause = std::chrono::milliseconds(200);
// Connections carried at once by all proxies, and by them for one peer;
// more are refused (closed at once). Each takes two threads, two
// descriptors and two 32 KiB copy buffers: 256 stay within half of the
// default limit of 1,024 descriptors, with 512 threads. 64 for one peer is
// ten times what a browser opens to one host, and four peers at that
// bound still fit.
inline constexpr int kServeMaxConns = 256;
inline constexpr int kServeMaxConnsPerPeer = 64;

// One wanted proxy.
struct proxySpec {
  netip::AddrPort listen;  // the virtual address and the service port
  std::string target;
  // "100.100.3.7:443→127.0.0.1:8080"
  std::string key() const;
};

// The open connections of all proxies, so that the last owner can cut
// them and wait for their tasks.
class connections;

// Accepts one connection on a listener (accept4); tests replace it.
extern std::function<int(int listener)> acceptConnection;
// Starts a thread of a proxy; throws std::system_error when the system
// gives none (a thread or memory limit). Tests replace it.
extern std::function<std::thread(std::function<void()>)> startThread;

class proxies {
 public:
  // `ports` may be null (tests without a packet chain).
  proxies(base::Logger logf, std::shared_ptr<filter::portMapTUN> ports);
  // Stops every proxy, cuts the open connections and waits for their tasks.
  ~proxies();

  // Starts the wanted proxies that don't run (or whose listener could not
  // be opened) and stops the ones no longer wanted.
  void set(const std::vector<proxySpec>& want);

  // The port a running proxy listens on; 0 when it doesn't (tests).
  uint16_t listenPort(const std::string& key);
  // The keys of the proxies started and not stopped.
  std::vector<std::string> keys();

  // Tests shorten the pause between listen attempts and lower the bounds.
  base::Duration listenPause = kServeListenPause;
  int maxConns = kServeMaxConns;
  int maxConnsPerPeer = kServeMaxConnsPerPeer;

 private:
  struct proxy {
    base::CancelFn cancel;
    std::thread task;
    std::atomic<bool> failed{false};  // no listener could be opened
    std::atomic<uint16_t> port{0};
  };
  void serve(const base::Context& ctx, proxySpec want, proxy& p);
  // Hands an accepted connection to a task of its own, or refuses it;
  // refusing: whether the last one was refused (logged once until one is
  // taken again).
  void take(int conn, const proxySpec& want, bool& refusing);

  base::Logger logf_;
  std::shared_ptr<filter::portMapTUN> ports_;
  std::shared_ptr<connections> conns_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<proxy>> run_;
};

}  // namespace vintrel::engine
