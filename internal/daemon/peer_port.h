// TCP 41115 on the mesh address: one listener, two owners.
//
// The service listens there while the node is connected, bound to the
// tunnel's interface (and the node's mesh-only input rule drops packets for
// the mesh address that come any other way). File drops ("POST /drop/v0")
// and clipboard copies ("POST /clip/v0") are the service's own. The desktop
// app's remote-desktop host answers on the same port, TLS and plain HTTP
// for its own paths, so the service decides per connection:
//
// - it accepts, and looks at the first bytes without taking them
//   (MSG_PEEK): a TLS record (first byte 0x16) or a request line for a path
//   that isn't the service's belongs to the app, anything else to the
//   service's HTTP server. One thread does this for every connection
//   (http::Sorter), and nothing it hands a connection to waits, so what
//   any number of peers send costs the port a fixed number of threads;
// - it hands the app's connections over the Unix socket at which the app
//   registered (desktopHandoff: the connection's own descriptor, passed with
//   SCM_RIGHTS), so the app reads the request from its first byte and the
//   peer's address is the connection's own;
// - while no app is registered, a plain HTTP request gets "503 remote
//   desktop isn't available: the Velmora app isn't running on <name>" (or,
//   while the person at the screen holds the app back, that they haven't
//   allowed it to take connections), and a TLS connection is closed. So
//   does one refused for want of a place to look at it, with its own
//   sentence: refusals are answered, not reset.
//
// Nothing is read from a connection before it is handed over, so the
// hand-over carries only the descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "http/server.h"

namespace vintrel::daemon {

using namespace std::chrono_literals;

inline constexpr uint16_t kPeerPort = 41115;
// The first line of a request must come within this.
inline constexpr auto kPeerHeaderWait = 10s;
// Connections still being looked at. When they are all taken, a new one
// takes the place of the oldest of the source holding the most (if that
// source holds at least two more than the new one's), so any number of
// sources share them evenly and a newcomer always gets in; else it is
// answered at once. One whose first line is already there when it comes
// takes none.
inline constexpr size_t kPeerMaxSniffing = 32;
// Of those, from one source address: a peer that opens many and says
// little can't take the port from the others, while a browser's six
// parallel connections and its WebSocket still fit.
inline constexpr size_t kPeerMaxSniffingPerSource = 8;
// Of those, from machines of other users all together (they are refused
// once their request line shows what they want): the owner's machines
// always keep the rest.
inline constexpr size_t kPeerMaxSniffingOthers = 8;
// A request line longer than this isn't the service's.
inline constexpr size_t kPeerSniffBytes = 4096;

// Whose a connection is, from its first bytes.
enum class portOwner { undecided, service, app };
portOwner whoseConnection(std::string_view firstBytes);

// A whole "503 Service Unavailable" answer that says why, closing the
// connection.
std::string unavailableAnswer(std::string_view why);
// The 503 sentences for a remote-desktop request that no app takes: none
// is registered, or the one registered isn't taking connections.
std::string noAppText(const std::string& machine);
std::string appBusyText(const std::string& machine);
// Answers a connection with "503 Service Unavailable" and why (a TLS one
// is closed: it can't be answered in words), takes in what the client
// sent, and shuts the connection down. The descriptor stays the caller's.
void answerUnavailable(int fd, std::string_view why);

class peerPort {
 public:
  struct Options {
    std::string addr;    // "100.64.0.1:41115"
    std::string device;  // the interface to take connections through; "" any
    // Serves the service's connections.
    std::shared_ptr<http::Server> server;
    // Gives a connection, from source (its address), to the desktop app;
    // false (the descriptor still ours) when no app takes it.
    std::function<bool(int fd, const std::string& source)> handOff;
    // This machine's name, for the answer while the app isn't there.
    std::function<std::string()> machineName;
    // Whether the person at the screen holds the app back
    // (desktopHandoff::heldBack); unset: never.
    std::function<bool()> appHeldBack;
    // Whether the source address is one of the owner's machines (the
    // network map's user); unset: every source counts as the owner's.
    std::function<bool(const std::string& ip)> own;
    base::Logger log;
  };

  // Listens and serves until close().
  static base::Result<std::unique_ptr<peerPort>> listen(Options o);
  ~peerPort();
  peerPort(const peerPort&) = delete;
  peerPort& operator=(const peerPort&) = delete;

  uint16_t port() const { return port_; }
  // Stops taking connections and closes those still being looked at; the
  // server keeps those it was given.
  void close();

 private:
  struct impl;
  explicit peerPort(std::shared_ptr<impl> i, uint16_t port) : impl_(std::move(i)), port_(port) {}
  std::shared_ptr<impl> impl_;
  uint16_t port_;
};

}  // namespace vintrel::daemon
